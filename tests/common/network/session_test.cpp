/*
 * Runs network::Session end to end against a loopback peer, covering the form of requests on the
 * wire, the thread that gets the answer, retries, what a reused connection carries over, and when
 * sessions and callbacks are destroyed. The usual path is to install a handler on the peer's
 * router, send through the fixture, and compare both the response and the requests the peer
 * recorded. Where a loop counts requests, it clears the peer's record first. The lifetime tests
 * hold a thread or an answer back with promises and gates, and drain the thread queues before they
 * look at what is left.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/log/log.h"
#include "common/base/thread/asio_thread.h"
#include "platform/message_loop/message_loop.h"
#include "peers/taliq/answer_gate.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/wizard_end.h"

namespace taliq {
namespace {

using network::Request;
using network::Session;
using peer::Answer;
using test::Outcome;

class SessionTest : public test::SessionFixture {
protected:
    // Runs what the network thread has queued, twice: a task may queue another.
    static void DrainNetworkThread() {
        for (int round = 0; round < 2; ++round) {
            std::promise<void> drained;
            NetworkThread()->Post([&] { drained.set_value(); });
            drained.get_future().wait();
        }
    }
};

// Sockets of this process connected to 127.0.0.1:`port` (the client ends; the
// peer's own ends are connected to the clients' ports).
int ConnectionsTo(std::uint16_t port) {
    int count = 0;
    std::error_code error;
    // Reads the process's descriptors from /proc, so this works on Linux. With the error_code
    // overload a directory that cannot be opened yields no entries, and the count is then 0.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = 0;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        // getpeername fails for files, pipes and unconnected sockets, the listing's own descriptor
        // included, so those are passed over. The family is checked before the port because the
        // address can be read as a sockaddr_in only for AF_INET; port and address are both in
        // network byte order, hence the conversions.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            address.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            ++count;
        }
    }
    return count;
}

// The body alone chooses the method: no body with a caller's length of "0" is still a GET, while
// "abc" is a POST whether or not the caller gave a length. All cases share one session, so later
// ones also show that nothing is left over from a body of another size.
TEST_F(SessionTest, BodyDecidesGetOrPostWithOneContentLengthAndHeadersInNameOrder) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/cgi-bin/echo", [](const peer::RecordedRequest& request) {
        return Answer::Ok("got " + request.body, {{"Error-Code", "0"}});
    });
    struct Case {
        std::string body;
        std::string caller_content_length;  // "" means none
        std::string method;
    };
    const std::vector<Case> cases = {
        {"", "", "GET"},
        {"", "0", "GET"},
        {"abc", "3", "POST"},
        {"abc", "", "POST"},
        // A caller's wrong length never reaches the wire.
        {"abcdef", "99", "POST"},
        {std::string(300000, 'x'), "300000", "POST"},
    };
    auto session = MakeSession();
    for (const Case& c : cases) {
        peer.router().ClearRequests();
        auto request = MakeRequest(Url(peer, "/cgi-bin/echo?inputf=pb&outputf=pb"));
        request->body = c.body;
        // These go in out of name order, so the order check further down tells sorting from
        // insertion order.
        request->headers.emplace("vid", "42");
        request->headers.emplace("Content-Type", "application/x-protobuf");
        request->headers.emplace("skey", "k");
        // libcurl takes a header line "Blank:" as an order to leave that header out, so an empty
        // value reaches the wire only if it is passed in libcurl's separate form for empty
        // headers.
        request->headers.emplace("Blank", "");
        if (!c.caller_content_length.empty()) {
            request->headers.emplace("Content-Length", c.caller_content_length);
        }
        Outcome outcome = Send(session, request);
        SCOPED_TRACE(c.method + " body size " + std::to_string(c.body.size()));
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->curl_code, 0);
        EXPECT_EQ(outcome.response->http_status, 200);
        EXPECT_EQ(outcome.response->body, "got " + c.body);
        EXPECT_EQ(outcome.response->headers.count("Error-Code"), 1u);
        EXPECT_TRUE(outcome.completion_on_sending_thread);

        auto requests = peer.router().Requests();
        // The record was cleared at the top of the loop, so one entry means there was neither a
        // retry nor a duplicate.
        ASSERT_EQ(requests.size(), 1u);
        const auto& seen = requests[0];
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.query, "inputf=pb&outputf=pb");
        EXPECT_EQ(seen.body, c.body);
        // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back
        // for an interim answer; a count of zero rules that out for each body size here.
        EXPECT_EQ(seen.HeaderCount("Expect"), 0u);
        if (c.method == "POST") {
            EXPECT_EQ(seen.HeaderCount("Content-Length"), 1u);
            EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.body.size()));
            // A chunked transfer beside a Content-Length would describe the end of the body in two
            // ways.
            EXPECT_EQ(seen.HeaderCount("Transfer-Encoding"), 0u);
        } else {
            // A GET passes on the caller's "0", and has no length at all when the caller gave
            // none.
            EXPECT_EQ(seen.HeaderCount("Content-Length"),
                      c.caller_content_length.empty() ? 0u : 1u);
        }
        // An empty value goes on the wire too.
        EXPECT_EQ(seen.HeaderCount("Blank"), 1u);
        EXPECT_EQ(seen.Header("Blank"), "");
        // A caller's Content-Length keeps its place in name order; without one
        // libcurl writes its own after the caller's headers.
        std::vector<std::string> order;
        // Other headers, such as the Host that libcurl writes, are skipped, so only the relative
        // order of these four is compared.
        for (const auto& [name, value] : seen.headers) {
            if (name == "vid" || name == "Content-Type" || name == "skey" ||
                name == "Content-Length") {
                order.push_back(name);
            }
        }
        // For "abc" with a caller's "3" the result is Content-Length, Content-Type, skey, vid; for
        // "abc" without one it is Content-Type, skey, vid, Content-Length.
        std::vector<std::string> expected = {"Content-Type", "skey", "vid"};
        if (!c.caller_content_length.empty()) {
            expected.insert(expected.begin(), "Content-Length");
        } else if (c.method == "POST") {
            expected.push_back("Content-Length");
        }
        EXPECT_EQ(order, expected);
    }
}

// The last owner of a session may let go of it on any thread, while its timer
// and socket handlers run on the network thread: the driver is torn down there.
TEST_F(SessionTest, ASessionReleasedElsewhereIsTornDownOnTheNetworkThread) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/a", [](const peer::RecordedRequest&) { return Answer::Ok("a"); });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto session = MakeSession();
        ASSERT_EQ(Send(session, MakeRequest(Url(peer, "/a"))).response->http_status, 200);
        DrainNetworkThread();
        // The reset below destroys the session only if this is the last reference. The drain gives
        // the network thread time to drop what it still held for the finished request.
        ASSERT_EQ(session.use_count(), 1);
        // The idle connection is kept for the next request.
        ASSERT_EQ(ConnectionsTo(peer.http_port()), 1);

        // The posted task blocks the network thread: entered reports that it is running, and gate
        // lets it go on. Until then, work posted to that thread waits behind it, which makes the
        // moment between release and teardown observable.
        std::promise<void> entered, gate;
        auto opened = gate.get_future().share();
        NetworkThread()->Post([&entered, opened] {
            entered.set_value();
            opened.wait();
        });
        entered.get_future().wait();
        // If letting go waited for the network thread, this line would never return, because the
        // gate is opened only afterwards.
        session.reset();
        // Released here, closed only once the network thread gets to it.
        EXPECT_EQ(ConnectionsTo(peer.http_port()), 1);
        gate.set_value();
        DrainNetworkThread();
        EXPECT_EQ(ConnectionsTo(peer.http_port()), 0);
    }

    // Released while the network thread is busy with another session's
    // transfers and timers (ThreadSanitizer finds a teardown on this thread).
    auto busy = MakeSession();
    auto all_done = std::make_shared<std::promise<void>>();
    auto busy_finished = all_done->get_future();
    LogicThread()->Post([busy, all_done, url = Url(peer, "/a")] {
        // A plain int is enough: the completions run one after another on the logic thread that
        // sent the requests. The twentieth brings it to 0 and sets the promise.
        auto left = std::make_shared<int>(20);
        for (int i = 0; i < 20; ++i) {
            busy->Send(MakeRequest(url), [left, all_done](const std::shared_ptr<network::Response>&) {
                if (--*left == 0) {
                    all_done->set_value();
                }
            });
        }
    });
    // Each of these sessions is let go on the test thread at the end of its round, while the
    // network thread may still be serving the busy one.
    for (int round = 0; round < 20; ++round) {
        auto session = MakeSession();
        EXPECT_EQ(Send(session, MakeRequest(Url(peer, "/a"))).response->http_status, 200);
    }
    EXPECT_EQ(busy_finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // A transfer with a low-speed limit leaves libcurl's one-second speed check
    // waiting on the timer after it ended; the session is let go after that
    // wait has run on the network thread, with nothing in between that orders
    // the two threads. The wait is libcurl's own period, and the outcome does
    // not depend on it: a teardown here is what ThreadSanitizer reports.
    auto session = MakeSession();
    auto request = MakeRequest(Url(peer, "/a"));
    request->low_speed_time = 1;
    EXPECT_EQ(Send(session, request).response->http_status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    session.reset();
    DrainNetworkThread();
}

// The owner lets go while its one request is on the wire: the answer still
// reaches the sender, and the session then goes on the network thread with
// its connection, from the end of the driver's call that finished the request.
TEST_F(SessionTest, ASessionLetGoWhileItsRequestRunsAnswersAndThenGoes) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    std::mutex mutex;
    std::shared_ptr<peer::AnswerGate> gate;
    peer.router().SetHandler("/late", [&](const peer::RecordedRequest&) {
        Answer answer = Answer::Ok("late");
        // The handler reads the pointer on the peer's behalf while this thread puts in a new gate
        // each round, so both sides take the mutex.
        std::lock_guard lock(mutex);
        answer.gate = gate;
        return answer;
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard lock(mutex);
            gate = std::make_shared<peer::AnswerGate>();
        }
        auto session = MakeSession();
        // A weak pointer watches the session without owning it; a shared copy would keep it alive
        // and defeat the checks below.
        const std::weak_ptr<Session> session_left = session;
        std::promise<std::string> answered;
        // The task holds a copy of the session, but the callback captures only the promise. After
        // the task is gone and the owner has let go, what keeps the session alive is therefore its
        // own hold for the running request.
        LogicThread()->Post([session, &answered, url = Url(peer, "/late")] {
            session->Send(MakeRequest(url), [&answered](const std::shared_ptr<network::Response>& r) {
                answered.set_value(std::to_string(r->http_status) + " " + r->body);
            });
        });
        // Once one answer waits at the gate, the request has reached the peer, so the owner lets
        // go in the middle of the exchange and not before it.
        ASSERT_TRUE(gate->WaitUntilWaiting(1, std::chrono::seconds(20)));
        // The sending task and its copy are gone once the logic thread ran
        // something after it.
        std::promise<void> logic_drained;
        LogicThread()->Post([&] { logic_drained.set_value(); });
        logic_drained.get_future().wait();
        session.reset();
        EXPECT_FALSE(session_left.expired()) << "its request holds it";

        gate->Open();
        // Fetching the future after the gate has opened loses nothing, since the promise keeps a
        // value that was set earlier.
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(answer.get(), "200 late");
        // The answer reaches the logic thread while the network thread may still be inside the
        // call that delivered it; the session's end can be checked only after that call is over.
        DrainNetworkThread();
        EXPECT_TRUE(session_left.expired());
        EXPECT_EQ(ConnectionsTo(peer.http_port()), 0);
    }
}

// An owner held by its own request's callback, the request stalled at a peer
// that never answers: once the network thread is stopped, joined and released,
// nothing keeps the owner or the session alive.
TEST_F(SessionTest, AStalledRequestHoldsNothingOnceItsNetworkThreadIsReleased) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/hold", [](const peer::RecordedRequest&) { return Answer::Hold(); });
    // The test stops this thread for good, so it uses one of its own; the shared network thread
    // has to go on serving the other tests.
    auto network_thread = std::make_shared<base::AsioThread>("stalled-network");
    network_thread->Start();
    // The callback below closes a ring: the owner holds the session, the session's pending request
    // holds the callback, and the callback holds the owner. Since no answer comes, the ring opens
    // only when the pending request is dropped.
    struct Owner {
        std::shared_ptr<Session> session;
    };
    auto owner = std::make_shared<Owner>();
    network::NetworkSettings settings;
    owner->session = std::make_shared<Session>(
        network_thread, std::shared_ptr<network::NetworkObserver>(), settings);
    const std::weak_ptr<Owner> owner_left = owner;
    const std::weak_ptr<Session> session_left = owner->session;
    // The 60-second limit is well beyond the 20-second wait below, so the request's own time-out
    // does not end it first and blur the result.
    owner->session->Send(MakeRequest(Url(peer, "/hold"), 60000),
                         [owner](const std::shared_ptr<network::Response>&) {});
    // In flight (the outcome is the same while it is still queued).
    ASSERT_TRUE(peer.router().WaitForRequests(1, std::chrono::seconds(20)));
    owner.reset();
    EXPECT_FALSE(owner_left.expired()) << "its request holds it while the thread runs";

    // The order matters: Stop ends the loop, Join waits until the thread has left it, and only
    // then does Release drop what was still pending, with no thread running that could be using
    // it.
    network_thread->Stop();
    network_thread->Join();
    network_thread->Release();
    EXPECT_TRUE(owner_left.expired());
    EXPECT_TRUE(session_left.expired());
}

// A request of the same shape as a finished one runs on its configured
// connection; nothing of the earlier request or its failure may reach it.
TEST_F(SessionTest, AReusedConnectionCarriesNothingOfTheRequestBefore) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    const std::string path = "/cgi-bin/same";
    // Echoes the body behind a fixed word, so an answer shows both which handler gave it and which
    // body arrived.
    auto fine = [](const peer::RecordedRequest& request) {
        return Answer::Ok("fine:" + request.body, {{"X-Fine", "1"}});
    };
    peer.router().SetHandler(path, fine);
    auto session = MakeSession();
    auto make = [&](const std::string& body, std::int32_t total_timeout_ms,
                    std::uint32_t retry_count) {
        // A connect limit of 0 and fixed headers keep the requests alike; they differ in body,
        // total time-out and starting retry count only.
        auto request = MakeRequest(Url(peer, path), 0);
        // Each body passed in is four bytes long ("warm", "AAAA", "BBBB"), so the fixed length of
        // 4 is right and a body left over from another request would differ in content, not in
        // size.
        request->headers = {{"Content-Length", "4"},
                            {"Content-Type", "application/x-protobuf"},
                            {"skey", ""},
                            {"vid", "7"}};
        request->body = body;
        request->total_timeout_ms = total_timeout_ms;
        request->retry_count = retry_count;
        return request;
    };
    Answer broken = Answer::Status(500, "broken");
    broken.headers = {{"X-Broken", "1"}, {"Error-Code", "-2"}};
    Answer slow = Answer::Ok("slow");
    slow.delay = std::chrono::milliseconds(600);
    struct Case {
        std::string name;
        Answer failing;
        std::int32_t total_timeout_ms;
        std::int32_t curl_code;
        std::int32_t http_status;
    };
    const std::vector<Case> cases = {
        // The next request has no time-out: the earlier one's must not stay.
        {"time-out", Answer::Hold(), 300, CURLE_OPERATION_TIMEDOUT, 0},
        {"reset connection", Answer::Close(), 0, CURLE_GOT_NOTHING, 0},
        {"status 500", broken, 0, CURLE_OK, 500},
    };
    // Sets up the configured connection that the failing requests, and those after them, are to
    // find ready.
    Send(session, make("warm", 0, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every attempt fails: libcurl itself tries a reused connection that
        // closes once more on a new one.
        peer.router().SetHandler(path, [&c](const peer::RecordedRequest&) { return c.failing; });
        // A request that starts at kMaxRetries has no retry left in the session, so its first
        // failure is final.
        Outcome failed = Send(session, make("AAAA", c.total_timeout_ms, Session::kMaxRetries));
        peer.router().SetHandler(path, fine);
        ASSERT_TRUE(failed.response);
        EXPECT_EQ(failed.response->curl_code, c.curl_code);
        EXPECT_EQ(failed.response->http_status, c.http_status);

        // Read after the failed request, which may have raised the counter itself, so the rise of
        // one checked below belongs to the next request.
        std::uint64_t reused = session->reused_connections();
        peer.router().ClearRequests();
        // Only the time-out case needs the slow answer: its 600 ms outlast the failed request's
        // limit of 300 ms, so a limit left in place would end the next request too. The other
        // cases have no limit that could linger.
        if (c.total_timeout_ms != 0) {
            peer.router().Enqueue(path, slow);
        }
        Outcome next = Send(session, make("BBBB", 0, 0));
        EXPECT_EQ(session->reused_connections(), reused + 1);
        ASSERT_TRUE(next.response);
        EXPECT_EQ(next.response->curl_code, 0);
        EXPECT_EQ(next.response->http_status, 200);
        EXPECT_EQ(next.response->body, c.total_timeout_ms != 0 ? "slow" : "fine:BBBB");
        // Neither name is in the answers given at this point, so finding one would mean that
        // headers of the failed response were kept.
        EXPECT_EQ(next.response->headers.count("X-Broken"), 0u);
        EXPECT_EQ(next.response->headers.count("Error-Code"), 0u);
        auto requests = peer.router().Requests();
        ASSERT_EQ(requests.size(), 1u);
        const peer::RecordedRequest& seen = requests[0];
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body, "BBBB");
        EXPECT_EQ(seen.HeaderCount("Content-Length"), 1u);
        EXPECT_EQ(seen.Header("Content-Length"), "4");
        // The value of skey is empty, so this also checks that an empty header survives the reuse.
        EXPECT_EQ(seen.HeaderCount("skey"), 1u);
        EXPECT_EQ(seen.Header("vid"), "7");
        EXPECT_EQ(seen.HeaderCount("Expect"), 0u);
    }
}

// The URL is parsed once per connection and kept with it; what goes on the
// wire, and what is refused, must be what libcurl makes of the text itself,
// on the first request and on the one that reuses the connection.
TEST_F(SessionTest, AUrlReachesThePeerAsLibcurlReadsItsTextAlsoOnAReusedConnection) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    const std::string path = "/cgi-bin/url";
    peer.router().SetHandler(path, [](const peer::RecordedRequest&) { return Answer::Ok("url"); });
    const std::string port = std::to_string(peer.http_port());
    struct Case {
        std::string name;
        std::string url;
        std::int32_t curl_code;
        std::string query;  // what the peer sees, when it sees the request
    };
    // A query is passed on as written, so "b=%2F" keeps its escape. "/cgi-bin/x/../url" is
    // shortened to "/cgi-bin/url" before sending, and a fragment stays with the client. The two
    // malformed texts are refused without a request reaching the peer.
    const std::vector<Case> cases = {
        {"path and query", "http://127.0.0.1:" + port + path + "?a=1&b=%2F", CURLE_OK, "a=1&b=%2F"},
        {"no scheme", "127.0.0.1:" + port + path + "?guessed", CURLE_OK, "guessed"},
        {"dot segments", "http://127.0.0.1:" + port + "/cgi-bin/x/../url", CURLE_OK, ""},
        {"fragment", "http://127.0.0.1:" + port + path + "#kept-home", CURLE_OK, ""},
        {"blank in the path", "http://127.0.0.1:" + port + "/cgi-bin/u rl", CURLE_URL_MALFORMAT,
         ""},
        {"unclosed address", "http://[::1" + path, CURLE_URL_MALFORMAT, ""},
    };
    auto session = MakeSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.router().ClearRequests();
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt == 0 ? "fresh" : "reused");
            std::uint64_t reused = session->reused_connections();
            Outcome outcome = Send(session, MakeRequest(c.url));
            // The first attempt with each text is expected not to count as reuse, and the second
            // to count once. This holds for the refused URLs as well, where no socket is opened,
            // so the number is about the session's kept connections and not about TCP connections.
            EXPECT_EQ(session->reused_connections(), reused + (attempt == 0 ? 0 : 1));
            ASSERT_TRUE(outcome.response);
            EXPECT_EQ(outcome.response->curl_code, c.curl_code);
            EXPECT_EQ(outcome.response->body, c.curl_code == CURLE_OK ? "url" : "");
        }
        auto requests = peer.router().Requests();
        // Two entries are one for each attempt with an accepted URL; the loop below then holds the
        // fresh and the reused request to the same path and query.
        ASSERT_EQ(requests.size(), c.curl_code == CURLE_OK ? 2u : 0u);
        for (const peer::RecordedRequest& seen : requests) {
            EXPECT_EQ(seen.path, path);
            EXPECT_EQ(seen.query, c.query);
        }
    }
}

// The ids belong to the session and not to the sending thread: the logic thread gets 1, the main
// thread 2, and the logic thread then gets 3.
TEST_F(SessionTest, RequestIdsCountFromOneOnEveryThreadAndAnswersGoBackToTheSender) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/ok", [](const peer::RecordedRequest&) { return Answer::Ok("ok"); });
    auto session = MakeSession();
    Outcome first = Send(session, MakeRequest(Url(peer, "/ok")));
    EXPECT_EQ(first.id, 1u);

    // From the main thread (the UIThread): the answer arrives in its loop.
    std::shared_ptr<network::Response> response;
    std::uint64_t id =
        session->Send(MakeRequest(Url(peer, "/ok")),
                      [&](const std::shared_ptr<network::Response>& r) { response = r; });
    EXPECT_EQ(id, 2u);
    // The completion can run only while this thread turns its message loop, so a plain wait would
    // block it for ever. The loop ends as soon as the answer is in, after at most 600 turns of 100
    // ms, about 60 seconds. The response needs no lock because callback and loop share a thread.
    for (int i = 0; i < 600 && !response; ++i) {
        platform::MessageLoop::Current()->RunPending(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
    EXPECT_EQ(Send(session, MakeRequest(Url(peer, "/ok"))).id, 3u);
}

// The session itself sends again after a transport failure, up to a retry count of 3. An HTTP
// error status is a complete answer and is handed on at once.
TEST_F(SessionTest, TransportFailuresAreRetriedThreeTimesAndOthersNever) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/close",
                             [](const peer::RecordedRequest&) { return Answer::Close(); });
    peer.router().SetHandler("/hold", [](const peer::RecordedRequest&) { return Answer::Hold(); });
    peer.router().SetHandler(
        "/fail", [](const peer::RecordedRequest&) { return Answer::Status(500, "no"); });
    struct Case {
        std::string path;
        std::uint32_t start_retry_count;
        std::int32_t curl_code;
        std::int32_t http_status;
        std::size_t attempts;
        std::uint32_t final_retry_count;
    };
    // For the failing transports the attempts are one plus the retries left: from 0 that is 4,
    // from 2 it is 2, and from 3 it is 1, each ending at a count of 3. The status 500 case makes
    // one attempt and leaves the count at 0.
    const std::vector<Case> cases = {
        {"/close", 0, CURLE_GOT_NOTHING, 0, 4, 3}, {"/close", 3, CURLE_GOT_NOTHING, 0, 1, 3},
        {"/close", 2, CURLE_GOT_NOTHING, 0, 2, 3}, {"/hold", 0, CURLE_OPERATION_TIMEDOUT, 0, 4, 3},
        {"/fail", 0, CURLE_OK, 500, 1, 0},
    };
    auto session = MakeSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " from retry count " + std::to_string(c.start_retry_count));
        peer.router().ClearRequests();
        // The limit applies to each attempt, so the held path takes about four times 400 ms, 1.6
        // seconds in all, before its answer arrives.
        auto request = MakeRequest(Url(peer, c.path), 400);
        request->retry_count = c.start_retry_count;
        Outcome outcome = Send(session, request);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->curl_code, c.curl_code);
        EXPECT_EQ(outcome.response->http_status, c.http_status);
        EXPECT_EQ(peer.router().Requests().size(), c.attempts);
        // The session counts in the caller's own request object, so an object sent again starts
        // with the retries it has already used.
        EXPECT_EQ(request->retry_count, c.final_retry_count);
    }
}

TEST_F(SessionTest, FourRefusedConnectionsGiveOneResponseAfterThreeRetries) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.SetRefusing(true);
    auto session = MakeSession();
    int completions = 0;
    auto request = MakeRequest(Url(peer, "/x"), 1000);
    Outcome outcome = Send(session, request);
    ASSERT_TRUE(outcome.response);
    ++completions;
    EXPECT_EQ(outcome.response->curl_code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(outcome.response->http_status, 0);
    // A count of 3 stands for four connection attempts, all of them covered by the single
    // completion that Send waited for.
    EXPECT_EQ(request->retry_count, 3u);
    // A later request still completes (and so would a stray second completion
    // have been seen by now on the same thread).
    peer.SetRefusing(false);
    peer.router().SetHandler("/x", [](const peer::RecordedRequest&) { return Answer::Ok("up"); });
    // A second completion of the first request would set its promise again, which throws
    // std::future_error on the logic thread that this request also passes through.
    EXPECT_EQ(Send(session, MakeRequest(Url(peer, "/x"))).response->body, "up");
    EXPECT_EQ(completions, 1);
}

TEST_F(SessionTest, ARefusingPeerKeepsItsPortsFromEveryOtherSocket) {
    // An outage test refuses for many seconds; an outgoing connection of
    // anything else on the machine could otherwise take the closed port as
    // its own and leave the peer unable to listen again.
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/x", [](const peer::RecordedRequest&) { return Answer::Ok("up"); });
    peer.SetRefusing(true);
    const auto try_port = [&](bool connect) { return test::TryLoopbackPort(peer.http_port(), connect); };
    // EADDRINUSE shows that the port is still taken, and ECONNREFUSED that nothing listens on it.
    // On Linux a TCP socket that is bound but not listening gives both.
    EXPECT_EQ(try_port(false), EADDRINUSE);
    EXPECT_EQ(try_port(true), ECONNREFUSED);
    auto session = MakeSession();
    EXPECT_EQ(Send(session, MakeRequest(Url(peer, "/x"), 1000)).response->curl_code,
              CURLE_COULDNT_CONNECT);

    // Opening up again must work on the same port, since the URLs built from http_port() before
    // and after the outage have to reach the same peer.
    peer.SetRefusing(false);
    EXPECT_EQ(Send(session, MakeRequest(Url(peer, "/x"))).response->body, "up");
    // Twice over: a second outage holds the ports again.
    peer.SetRefusing(true);
    EXPECT_EQ(try_port(false), EADDRINUSE);
    peer.SetRefusing(false);
    EXPECT_EQ(Send(session, MakeRequest(Url(peer, "/x"))).response->body, "up");
}

TEST_F(SessionTest, StreamedBodyArrivesInPiecesOnTheSenderBeforeTheCompletion) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    std::string body;
    // 50000 bytes of repeating digits, compared as a whole below, so a lost, repeated or cut
    // stretch shows up.
    for (int i = 0; i < 50000; ++i) {
        body += std::to_string(i % 10);
    }
    peer.router().SetHandler("/big",
                             [&](const peer::RecordedRequest&) { return Answer::Ok(body); });
    auto session = MakeSession();
    Outcome outcome = Send(session, MakeRequest(Url(peer, "/big")), true);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->curl_code, 0);
    // With a data callback the body goes to the caller piece by piece and is not collected in the
    // response as well.
    EXPECT_TRUE(outcome.response->body.empty());
    EXPECT_TRUE(outcome.pieces_on_sending_thread);
    std::string joined;
    for (const auto& piece : outcome.pieces) {
        joined += piece;
    }
    // Only the joined text is compared, as the number and size of the pieces can vary from run to
    // run. Send copies the outcome at the completion, so a piece delivered later could be missing
    // here.
    EXPECT_EQ(joined, body);
}

TEST_F(SessionTest, AnAnswerKeptByItsCallerHoldsNothingOfTheCallbacks) {
    // A caller that keeps the answer in an object its callbacks hold: once the
    // completion has run, the callbacks and what they hold must go, or the
    // two would keep each other for ever.
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/kept",
                             [](const peer::RecordedRequest&) { return Answer::Ok("kept"); });
    auto session = MakeSession();
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "collected");
        struct Caller {
            std::shared_ptr<network::Response> answer;
            std::string pieces;
        };
        auto caller = std::make_shared<Caller>();
        // Expires only when the task, the completion and, in the streamed case, the data callback
        // have all let go of the caller.
        std::weak_ptr<Caller> watched = caller;
        std::promise<void> done;
        // The caller is copied into the task while the rest is taken by reference, so the test has
        // to wait for the completion before those locals end.
        LogicThread()->Post([&, caller] {
            auto completion = [caller, &done](const std::shared_ptr<network::Response>& r) {
                caller->answer = r;
                done.set_value();
            };
            auto request = MakeRequest(Url(peer, "/kept"));
            if (stream) {
                session->SendWithDataCallback(
                    request, [caller](const std::string& piece) { caller->pieces += piece; },
                    completion);
            } else {
                session->Send(request, completion);
            }
        });
        // The task has its own copy, so it does not matter whether it has run yet. From here on a
        // surviving caller can only be held by the task, the callbacks or something they reach.
        caller.reset();
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // The callbacks are let go in the task that ran the completion.
        std::promise<void> after;
        LogicThread()->Post([&] { after.set_value(); });
        after.get_future().wait();
        EXPECT_TRUE(watched.expired());
    }
}

TEST_F(SessionTest, NoRetryOnceStreamedDataWasDelivered) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    Answer stall = Answer::Ok(std::string(100, 'd'));
    // The answer stops after 10 of its 100 bytes, so the client has received data but can end only
    // by its time-out.
    stall.stall_after_body_bytes = 10;
    peer.router().SetHandler("/stall", [&](const peer::RecordedRequest&) { return stall; });
    auto session = MakeSession();
    auto request = MakeRequest(Url(peer, "/stall"), 500);
    Outcome outcome = Send(session, request, true);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->curl_code, CURLE_OPERATION_TIMEDOUT);
    // A second attempt would start the body again and hand the first 10 bytes to the callback
    // twice, so the time-out is passed on at once: no retry, and one request at the peer.
    EXPECT_EQ(request->retry_count, 0u);
    EXPECT_EQ(peer.router().Requests().size(), 1u);
    std::string joined;
    for (const auto& piece : outcome.pieces) {
        joined += piece;
    }
    EXPECT_EQ(joined, std::string(10, 'd'));

    // Without a data callback nothing reached the caller yet, so it is retried.
    peer.router().ClearRequests();
    auto collected = MakeRequest(Url(peer, "/stall"), 300);
    Outcome retried = Send(session, collected);
    EXPECT_EQ(retried.response->curl_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(collected->retry_count, 3u);
    // The first attempt plus three retries; the record was cleared before this request, so the
    // streamed one is not among them.
    EXPECT_EQ(peer.router().Requests().size(), 4u);
}

TEST_F(SessionTest, HttpsIsVerifiedAgainstTheCheckedCaFileOnly) {
    peer::TaliqPeer peer;
    peer.router().SetHandler("/cgi-bin/tq_login", [](const peer::RecordedRequest& request) {
        return Answer::Ok(request.tls ? "tls" : "plain");
    });
    std::filesystem::path bundle = ca_dir_ / "cacert.pem";
    peer.certificates().WriteCaBundle(bundle);
    const std::string url = "https://cgi.taliq.com/cgi-bin/tq_login?inputf=pb&outputf=pb";
    // This is libcurl's form HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT. The socket goes to the
    // local peer, while the certificate is still checked against the host name in the URL.
    const std::string connect_to =
        "cgi.taliq.com:443:127.0.0.1:" + std::to_string(peer.https_port());

    struct Case {
        std::string expected_md5;
        bool trusted;
    };
    // The bundle is the same in both cases and only the expected digest differs, so the outcome
    // depends on the digest check and not on the certificate.
    const std::vector<Case> cases = {
        {test::Md5Hex(test::ReadFile(bundle)), true},
        {"0123456789abcdef0123456789abcdef", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_md5);
        // The capture has to exist before the session does, because the digest is checked and its
        // message logged while the session is being constructed.
        test::LogCapture log;
        network::NetworkSettings settings;
        settings.ca_file = bundle;
        settings.expected_ca_md5 = c.expected_md5;
        settings.connect_to = {connect_to};
        auto session = MakeSession(nullptr, &settings);
        // An empty path shows that the session did not take up the file whose digest was wrong.
        EXPECT_EQ(session->ca_file_path().empty(), !c.trusted);
        Outcome outcome = Send(session, MakeRequest(url));
        ASSERT_TRUE(outcome.response);
        auto texts = log.Texts();
        // The message has to appear exactly once, so for the wrong digest a repeated entry fails
        // the test just as a missing one does.
        bool logged =
            std::count(texts.begin(), texts.end(), "Certificate file md5 incorrect.") == 1;
        if (c.trusted) {
            EXPECT_EQ(outcome.response->curl_code, 0);
            EXPECT_EQ(outcome.response->ssl_verify_result, 0);
            EXPECT_EQ(outcome.response->body, "tls");
            EXPECT_FALSE(logged);
            // HTTP/1.1 only: libcurl would otherwise offer h2 first.
            EXPECT_EQ(peer.router().Requests().back().alpn_offered,
                      std::vector<std::string>{"http/1.1"});
        } else {
            // Verification stays on; the peer's CA is not among the system's.
            EXPECT_EQ(outcome.response->curl_code, CURLE_PEER_FAILED_VERIFICATION);
            EXPECT_TRUE(logged);
        }
    }
}

// No request is sent here: the empty path and the log entry both come from constructing the
// session.
TEST_F(SessionTest, MissingCaFileIsLoggedAsIncorrect) {
    test::LogCapture log;
    network::NetworkSettings settings;
    settings.ca_file = ca_dir_ / "absent.pem";
    settings.expected_ca_md5 = test::Md5Hex("");
    // The digest of no bytes must not make a missing file pass.
    auto session = MakeSession(nullptr, &settings);
    EXPECT_TRUE(session->ca_file_path().empty());
    auto texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Certificate file md5 incorrect."), 1);
}

TEST_F(SessionTest, UploadFileIsPostedAsTheFormPartFileWithItsName) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/cgi-bin/tq_upload_kf_clientkey",
                             [](const peer::RecordedRequest&) { return Answer::Ok(); });
    std::string content;
    // 5000 bytes run through all 256 values many times, zero bytes and line breaks included, so
    // handling the file as text would change the content.
    for (int i = 0; i < 5000; ++i) {
        content += static_cast<char>(i % 256);
    }
    std::filesystem::path file = ca_dir_ / "users.dat";
    test::WriteFile(file, content);
    auto session = MakeSession();
    // The file decides the form of the request: a body set beside it is dropped, and the same
    // multipart POST is expected with and without one.
    for (const std::string& body : {std::string(), std::string("ignored body")}) {
        peer.router().ClearRequests();
        auto request = MakeRequest(Url(peer, "/cgi-bin/tq_upload_kf_clientkey?type=2"));
        request->upload_file = file.string();
        request->body = body;
        Outcome outcome = Send(session, request);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->http_status, 200);
        auto requests = peer.router().Requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& seen = requests[0];
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.HeaderCount("Content-Length"), 1u);
        EXPECT_EQ(seen.HeaderCount("Expect"), 0u);
        // rfind with position 0 tests for a prefix; the full value also carries the boundary,
        // which is not known in advance. FindMultipartPart below takes that value to split the
        // body.
        EXPECT_EQ(seen.Header("Content-Type").rfind("multipart/form-data", 0), 0u);
        std::string file_name, part;
        ASSERT_TRUE(peer::FindMultipartPart(seen.Header("Content-Type"), seen.body, "file",
                                            &file_name, &part));
        // The request names the file by its full path, but only the last part of it is sent.
        EXPECT_EQ(file_name, "users.dat");
        EXPECT_EQ(part, content);
    }
}

// Easy handles are reused from one request to the next: nothing a request set
// may reach the wire of a later one.
TEST_F(SessionTest, ALaterRequestCarriesNothingOfAnEarlierOne) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/echo", [](const peer::RecordedRequest& request) {
        return Answer::Ok("got " + request.body);
    });
    std::filesystem::path file = ca_dir_ / "part.dat";
    test::WriteFile(file, "part content");
    auto session = MakeSession();
    struct Case {
        std::string body;
        std::string upload_file;
        bool custom_header;
        std::string method;
    };
    // The order is the point: a body and then a form upload are each followed by a bare GET, so a
    // body, form, method or header left on the handle would show in the next request. The last
    // POST checks that a plain body still works after an upload.
    const std::vector<Case> cases = {
        {"first body", "", true, "POST"},  {"", "", false, "GET"},
        {"", file.string(), true, "POST"}, {"", "", false, "GET"},
        {"last body", "", false, "POST"},
    };
    for (const Case& c : cases) {
        peer.router().ClearRequests();
        auto request = MakeRequest(Url(peer, "/echo"));
        request->body = c.body;
        request->upload_file = c.upload_file;
        if (c.custom_header) {
            request->headers.emplace("X-Earlier", "1");
            request->low_speed_time = 30;
        }
        Outcome outcome = Send(session, request);
        SCOPED_TRACE(c.method + " '" + c.body + "' " + c.upload_file);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->http_status, 200);
        auto requests = peer.router().Requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& seen = requests[0];
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.HeaderCount("X-Earlier"), c.custom_header ? 1u : 0u);
        // An upload has a multipart body with a boundary of its own, so only the other requests
        // are compared byte for byte.
        if (c.upload_file.empty()) {
            EXPECT_EQ(seen.body, c.body);
            EXPECT_EQ(outcome.response->body, "got " + c.body);
            // The count is checked before the value is read. libcurl may give a plain POST a
            // content type of its own, so only a multipart type is ruled out.
            EXPECT_EQ(seen.HeaderCount("Content-Type") != 0 &&
                          seen.Header("Content-Type").rfind("multipart/", 0) == 0,
                      false);
        }
    }
}

// Answers travel to their senders in batches: each still arrives exactly once,
// on its own sender's thread.
TEST_F(SessionTest, ManyRequestsFromTwoThreadsAnswerEachOnceOnItsSender) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler(
        "/n", [](const peer::RecordedRequest& request) { return Answer::Ok(request.query); });
    auto session = MakeSession();
    // Static, so the completion lambda can use it without capturing it.
    static constexpr std::size_t kPerThread = 60;
    // The callbacks write bodies and all_on_thread on the sender's own thread; the test thread
    // reads them only after done and the flush below.
    struct Sender {
        std::shared_ptr<base::Thread> thread;
        std::vector<std::string> bodies;  // in completion order
        bool all_on_thread = true;
        std::promise<void> done;
    };
    auto threads = base::ThreadManager::Instance();
    std::vector<std::shared_ptr<Sender>> senders;
    for (const auto& thread : {threads->logic_thread, threads->send_file_thread}) {
        auto sender = std::make_shared<Sender>();
        sender->thread = thread;
        senders.push_back(sender);
    }
    for (const auto& sender : senders) {
        sender->thread->Post([&, sender] {
            for (std::size_t i = 0; i < kPerThread; ++i) {
                // The peer answers with the query, so the bodies are "0" to "59" for each sender.
                // Both senders use the same numbers, which is why duplicates are looked for within
                // one sender and not across the two.
                auto request = MakeRequest(Url(peer, "/n?" + std::to_string(i)));
                session->Send(request, [sender](const std::shared_ptr<network::Response>& r) {
                    sender->all_on_thread &= platform::CurrentThreadId() == sender->thread->id();
                    sender->bodies.push_back(r->body);
                    if (sender->bodies.size() == kPerThread) {
                        sender->done.set_value();
                    }
                });
            }
        });
    }
    for (const auto& sender : senders) {
        ASSERT_EQ(sender->done.get_future().wait_for(std::chrono::seconds(60)),
                  std::future_status::ready);
    }
    // Let any surplus answer arrive before counting.
    for (const auto& sender : senders) {
        std::promise<void> flushed;
        // The marker takes the way an answer takes, first through the network thread and then to
        // the sender's, so answers already queued on that way arrive ahead of it.
        NetworkThread()->Post([&] { sender->thread->Post([&] { flushed.set_value(); }); });
        flushed.get_future().wait();
        EXPECT_TRUE(sender->all_on_thread);
        std::vector<std::string> sorted = sender->bodies;
        // Sorting brings equal texts together for adjacent_find; that "10" sorts before "2" does
        // not matter. Sixty bodies without a duplicate mean that each request was answered once.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        EXPECT_EQ(sender->bodies.size(), kPerThread);
    }
}

TEST_F(SessionTest, ProxyIsUsedOnlyWhenAskedAndNeverTakenFromTheEnvironment) {
    peer::PeerOptions options = peer::PeerOptions::Plain();
    options.forward_proxy = true;
    options.proxy_user_name = "proxy-user";
    // The "@" also separates the credentials from the host in a proxy URL, so this password shows
    // that the credentials reach the proxy unbroken.
    options.proxy_password = "proxy@pass";
    peer::TaliqPeer peer(options);
    peer.router().SetHandler("/via", [](const peer::RecordedRequest& request) {
        // Proxy credentials are meant for the proxy alone; the peer answers "leaked" if they were
        // passed on to it.
        return Answer::Ok(request.Header("Proxy-Authorization").empty() ? "clean" : "leaked");
    });
    // SetUp makes a new proxy record for each test, so this setting does not carry over to the
    // next one.
    base::ProxyConfig::Instance()->Set("127.0.0.1", peer.proxy_port(), "proxy-user", "proxy@pass");
    auto session = MakeSession();

    auto proxied = MakeRequest(Url(peer, "/via"));
    proxied->use_proxy = true;
    Outcome outcome = Send(session, proxied);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->http_status, 200);
    EXPECT_EQ(outcome.response->body, "clean");
    auto seen = peer.ProxiedRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].authorized);
    // A plain HTTP request sent by way of a proxy names the whole URL as its target, not just the
    // path.
    EXPECT_EQ(seen[0].target, Url(peer, "/via"));

    // Without the flag the request goes straight, even with a proxy in the
    // environment.
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(peer.proxy_port())).c_str(), 1);
    // libcurl reads http_proxy from the environment when it is given no proxy setting. The
    // variable is set around this one request and removed before the checks, so other tests do not
    // see it.
    Outcome direct = Send(session, MakeRequest(Url(peer, "/via")));
    ::unsetenv("http_proxy");
    EXPECT_EQ(direct.response->http_status, 200);
    // The proxy's count stays at the first request while the peer has seen both, so the second one
    // went straight to it.
    EXPECT_EQ(peer.ProxiedRequests().size(), 1u);
    EXPECT_EQ(peer.router().Requests().size(), 2u);
}

TEST_F(SessionTest, OnlyHttpAndHttpsAreSpoken) {
    auto session = MakeSession();
    // Depending on its build, libcurl can speak these schemes too. The first URL names a local
    // file, so an empty body also shows that nothing was read from it.
    for (const std::string url :
         {"file:///etc/hostname", "ftp://127.0.0.1/", "dict://127.0.0.1/"}) {
        auto request = MakeRequest(url);
        Outcome outcome = Send(session, request);
        ASSERT_TRUE(outcome.response) << url;
        EXPECT_EQ(outcome.response->curl_code, CURLE_UNSUPPORTED_PROTOCOL) << url;
        EXPECT_TRUE(outcome.response->body.empty()) << url;
        // An unsupported scheme would fail the same way each time, so it is not among the failures
        // that are retried.
        EXPECT_EQ(request->retry_count, 0u) << url;
    }
}

TEST_F(SessionTest, NetworkChangesAreAnnouncedOnlyWhenTheStateChanges) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/ok", [](const peer::RecordedRequest&) { return Answer::Ok(); });
    peer.router().SetHandler("/500",
                             [](const peer::RecordedRequest&) { return Answer::Status(500); });
    auto observer = std::make_shared<test::RecordingObserver>();
    auto session = MakeSession(observer);
    auto silent = MakeSession();
    auto state = network::NetworkState::Instance();

    struct Step {
        const char* what;
        std::shared_ptr<Session> session;
        bool refusing;
        std::string path;
        std::vector<std::int32_t> announced;  // all messages so far
        bool failing;
        bool connected;
    };
    // A failure announces 8 and a recovery 9, and repeats announce nothing. A status 500 counts as
    // recovery because an answer came back at all. The session without an observer changes the
    // failure state but leaves the connected state as it was, so the observed session still finds
    // a change to announce afterwards: after the silent failure the list grows by 8, and after the
    // silent recovery by 9.
    const std::vector<Step> steps = {
        {"working", session, false, "/ok", {}, false, true},
        {"first failure", session, true, "/ok", {8}, true, false},
        {"second failure", session, true, "/ok", {8}, true, false},
        {"recovery by status 500", session, false, "/500", {8, 9}, false, true},
        {"failure without observer", silent, true, "/ok", {8, 9}, true, true},
        {"failure seen by the observer's session", session, true, "/ok", {8, 9, 8}, true, false},
        {"recovery without observer", silent, false, "/ok", {8, 9, 8}, false, false},
        {"recovery announced", session, false, "/ok", {8, 9, 8, 9}, false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        peer.SetRefusing(step.refusing);
        // A refused request makes several attempts, yet the list may grow by one message at most
        // for the whole request.
        Send(step.session, MakeRequest(Url(peer, step.path), 1000));
        // The list is read as soon as Send returns, so the session has to announce a change before
        // the completion reaches the sender.
        EXPECT_EQ(observer->Ids(), step.announced);
        EXPECT_EQ(state->HasFailure(), step.failing);
        EXPECT_EQ(state->IsConnected(), step.connected);
    }

    // Another port still failing keeps the failure although 443 works.
    state->SetPortState(8080, true);
    // The last step left the state connected. The failure set by hand for port 8080 therefore
    // makes even this successful request announce 8.
    Send(session, MakeRequest(Url(peer, "/ok")));
    EXPECT_EQ(observer->Ids(), (std::vector<std::int32_t>{8, 9, 8, 9, 8}));
}

}  // namespace
}  // namespace taliq

namespace taliq {
namespace {

using test::WizardEnd;

TEST_F(SessionTest, NetworkErrorAndSuccessReachTheWizardOnceEachOverTheChannel) {
    WizardEnd wizard;
    // This end is passed to the session as its observer, so what the session announces goes out
    // over the interprocess channel to the wizard's end.
    auto service_end = std::make_shared<base::InterprocessMessageSource>(
        base::kInterprocessChannelName, true, LogicThread());
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/ok", [](const peer::RecordedRequest&) { return Answer::Ok(); });
    network::NetworkSettings settings;
    // An MD5 digest in hex cannot read "-", so no CA file is accepted; the requests here are plain
    // HTTP and need none.
    settings.expected_ca_md5 = "-";
    auto session = std::make_shared<Session>(NetworkThread(), service_end, settings);

    // Works, refused, refused, works, works: the state changes twice, so one error and one success
    // are expected from five requests.
    for (bool refusing : {false, true, true, false, false}) {
        peer.SetRefusing(refusing);
        Outcome outcome = Send(session, MakeRequest(Url(peer, "/ok"), 1000));
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->curl_code, refusing ? CURLE_COULDNT_CONNECT : CURLE_OK);
    }
    // The channel keeps order: once this arrives, everything sent before it has.
    constexpr std::int32_t kSentinel = 99;
    // Without an end marker the test could not tell "no more messages" from "not arrived yet". The
    // marker also stands last in the expected list, so a surplus message ahead of it fails the
    // comparison.
    service_end->Send(kSentinel, 0);
    EXPECT_EQ(wizard.IdsUntil(kSentinel),
              (std::vector<std::int32_t>{base::NetworkError, base::NetworkSuccess, kSentinel}));
    session.reset();
}

}  // namespace
}  // namespace taliq
