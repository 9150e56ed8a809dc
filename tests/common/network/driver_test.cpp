#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "common/network/asio_socket_manager.h"
#include "common/network/asio_timer.h"
#include "common/network/curlion/connection.h"
#include "common/network/curlion/connection_manager.h"
#include "common/network/curlion/recycling_map.h"
#include "peers/taliq/http_peer.h"

namespace taliq {
namespace {

using curlion::Connection;
using curlion::HttpConnection;

TEST(ConnectionBody, IsServedInPiecesAndRewoundBySeek) {
    auto connection = std::make_shared<Connection>();
    connection->SetRequestBody("0123456789");
    char buffer[4];
    std::vector<std::size_t> pieces;
    std::string served;
    for (int i = 0; i < 4; ++i) {
        std::size_t n = connection->ReadBody(buffer, sizeof(buffer));
        pieces.push_back(n);
        served.append(buffer, n);
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{4, 4, 2, 0}));
    EXPECT_EQ(served, "0123456789");

    struct SeekCase {
        int whence;
        curl_off_t offset;
        int expected;
        std::string next;  // what a read of 4 bytes then gives
    };
    const std::vector<SeekCase> cases = {
        {SEEK_SET, 0, CURL_SEEKFUNC_OK, "0123"},
        {SEEK_CUR, -2, CURL_SEEKFUNC_OK, "2345"},  // back from position 4
        {SEEK_SET, 11, CURL_SEEKFUNC_FAIL, "6789"},
        {SEEK_SET, 10, CURL_SEEKFUNC_OK, ""},
        {SEEK_END, 0, CURL_SEEKFUNC_FAIL, ""},
    };
    for (const SeekCase& c : cases) {
        EXPECT_EQ(connection->SeekBody(c.whence, c.offset), c.expected)
            << "whence " << c.whence << " offset " << c.offset;
        std::size_t n = connection->ReadBody(buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer, n), c.next)
            << "whence " << c.whence << " offset " << c.offset;
    }

    connection->ResetResponse();
    EXPECT_EQ(connection->ReadBody(buffer, sizeof(buffer)), 4u);
    EXPECT_EQ(connection->GetResult(), Connection::kNotFinished);
}

TEST(HttpConnectionHeaders, NameRunsToTheFirstColonAndTheValueIsTrimmed) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nError-Code: 5\r\nX: a: b\r\n\r\n", {{"Error-Code", "5"}, {"X", "a"}}},
        {"HTTP/1.1 200 OK\r\nSet: 1\r\nSet: 2\r\nOther:3\r\n\r\n",
         {{"Other", "3"}, {"Set", "1"}, {"Set", "2"}}},
        // No blank after the colon is valid HTTP and must not hide a failure.
        {"HTTP/1.1 200 OK\r\nError-Code:-2\r\n\r\n", {{"Error-Code", "-2"}}},
        {"HTTP/1.1 200 OK\r\nError-Code: \t -2 \t\r\nA:\r\nB:   \r\n\r\n",
         {{"A", ""}, {"B", ""}, {"Error-Code", "-2"}}},
        {"HTTP/1.1 200 OK\r\nUrl: http://x:80/\r\n\r\n", {{"Url", "http://x:80/"}}},
        // No name: an empty one, or a folded continuation of the line before.
        {"HTTP/1.1 200 OK\r\n: x\r\n folded: y\r\n\tT: z\r\n\r\n", {}},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: \r\n\r\n", {{"A", ""}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        auto parsed = HttpConnection::ParseHeaders(c.text);
        std::vector<std::pair<std::string, std::string>> entries(parsed.begin(), parsed.end());
        EXPECT_EQ(entries, c.expected) << c.text;
    }
}

TEST(AsioTimer, OnlyTheLatestStartCallsBackAndStopCallsNothing) {
    boost::asio::io_context io;
    network::AsioTimer timer(io);
    std::vector<int> calls;
    timer.Start(0, [&] { calls.push_back(1); });
    timer.Stop();
    io.run();
    EXPECT_TRUE(calls.empty());

    io.restart();
    auto later = std::make_unique<network::AsioTimer>(io);
    later->Start(60000, [&] { calls.push_back(2); });
    later->Start(1, [&] { calls.push_back(3); });
    while (calls.empty()) {
        io.run_one();
    }
    EXPECT_EQ(calls, std::vector<int>{3});
    // Destroying the timer ends its pending wait, so the loop runs dry.
    later.reset();
    io.run();
    EXPECT_EQ(calls, std::vector<int>{3});
}

TEST(AsioTimer, ATimeOutDueNowRunsOnceHoweverOftenItIsAskedForAndALaterOneReplacesIt) {
    boost::asio::io_context io;
    network::AsioTimer timer(io);
    std::vector<int> calls;
    // libcurl asks again for every transfer it is given before the loop turns.
    timer.Start(0, [&] { calls.push_back(1); });
    timer.Start(0, [&] { calls.push_back(2); });
    timer.Start(-1, [&] { calls.push_back(3); });
    io.run();
    EXPECT_EQ(calls, std::vector<int>{3});

    // A deadline set after a due-now one holds back the queued task.
    io.restart();
    calls.clear();
    timer.Start(0, [&] { calls.push_back(4); });
    timer.Start(60000, [&] { calls.push_back(5); });
    io.poll();
    EXPECT_TRUE(calls.empty());
    // And due now again after that runs once more.
    timer.Start(0, [&] { calls.push_back(6); });
    io.poll();
    EXPECT_EQ(calls, std::vector<int>{6});
    timer.Stop();
}

TEST(RecyclingMap, ErasedValuesGoAtOnceAndTheirNodesCarryNothingIntoLaterEntries) {
    curlion::RecyclingMap<int, std::shared_ptr<int>> map;
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> watched = first;
    map.Insert(3, std::move(first));
    map.Insert(1, std::make_shared<int>(10));
    EXPECT_TRUE(map.Erase(3));
    EXPECT_TRUE(watched.expired());  // not kept by the spare node
    EXPECT_FALSE(map.Erase(3));
    // The spare node takes a new key and value; an existing key is replaced.
    map.Insert(2, std::make_shared<int>(20));
    map.Insert(1, std::make_shared<int>(11));
    std::vector<std::pair<int, int>> seen;
    for (const auto& [key, value] : map) {
        seen.emplace_back(key, *value);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 11}, {2, 20}}));
    EXPECT_EQ(map.count(3), 0u);
}

// The loop's timer, with a record of every time-out libcurl asked it for.
class RecordingTimer : public curlion::Timer {
public:
    explicit RecordingTimer(boost::asio::io_context& io) : timer_(io) {}
    void Start(std::int32_t timeout_ms, const std::function<void()>& callback) override {
        starts.push_back(timeout_ms);
        timer_.Start(timeout_ms, callback);
    }
    void Stop() override { timer_.Stop(); }

    // Loop thread only.
    std::vector<std::int32_t> starts;

private:
    network::AsioTimer timer_;
};

// Runs a connection manager on a thread of its own, as the session does.
class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sockets_ = std::make_shared<network::AsioSocketManager>(io_);
        timer_ = std::make_shared<RecordingTimer>(io_);
        manager_ = std::make_shared<curlion::ConnectionManager>(sockets_, sockets_, timer_);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        RunOnLoop([this] {
            manager_.reset();
            sockets_.reset();
        });
        work_.reset();
        thread_.join();
    }

    template <typename F>
    void RunOnLoop(F task) {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::shared_ptr<HttpConnection> MakeConnection(const std::string& url) {
        auto connection = std::make_shared<HttpConnection>();
        curl_easy_setopt(connection->GetCurlHandle(), CURLOPT_URL, url.c_str());
        return connection;
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::shared_ptr<network::AsioSocketManager> sockets_;
    std::shared_ptr<RecordingTimer> timer_;
    std::shared_ptr<curlion::ConnectionManager> manager_;
    std::thread thread_;
    peer::TaliqPeer peer_{peer::PeerOptions::Plain()};
};

TEST_F(DriverFixture, RestartFromTheFinishedHookRunsAgainWithAFreshResponse) {
    int served = 0;
    peer_.router().SetHandler("/count", [&](const peer::RecordedRequest&) {
        return peer::Answer::Ok("answer " + std::to_string(++served));
    });
    auto connection =
        MakeConnection("http://127.0.0.1:" + std::to_string(peer_.http_port()) + "/count");
    std::promise<std::vector<std::string>> finished;
    std::vector<std::string> bodies;
    connection->SetFinishedHandler([&](const std::shared_ptr<Connection>& done) {
        bodies.push_back(std::to_string(done->GetResult()) + ":" + done->GetResponseBody());
        if (bodies.size() == 1) {
            // The finish was collected before the hook runs, so it may start again.
            manager_->StartConnection(done);
        } else {
            finished.set_value(bodies);
        }
    });
    RunOnLoop([&] {
        manager_->StartConnection(connection);
        // A second start while running does nothing.
        manager_->StartConnection(connection);
    });
    EXPECT_EQ(finished.get_future().get(), (std::vector<std::string>{"0:answer 1", "0:answer 2"}));
    EXPECT_EQ(served, 2);
}

TEST_F(DriverFixture, IPv6OnlyAddressCannotConnect) {
    // Open requests for IPv6 addresses are refused by the socket factory.
    auto connection = MakeConnection("http://[::1]:" + std::to_string(peer_.http_port()) + "/");
    std::promise<std::int32_t> result;
    connection->SetFinishedHandler(
        [&](const std::shared_ptr<Connection>& done) { result.set_value(done->GetResult()); });
    RunOnLoop([&] { manager_->StartConnection(connection); });
    EXPECT_EQ(result.get_future().get(), CURLE_COULDNT_CONNECT);
}

TEST_F(DriverFixture, ManyTransfersFinishEachExactlyOnceAndSocketsAreReleased) {
    peer_.router().SetHandler(
        "/x", [](const peer::RecordedRequest& request) { return peer::Answer::Ok(request.query); });
    constexpr int kCount = 40;
    std::vector<std::shared_ptr<HttpConnection>> connections;
    std::mutex mutex;
    std::map<std::string, int> finishes;
    std::promise<void> all_done;
    int done_count = 0;
    for (int i = 0; i < kCount; ++i) {
        auto connection = MakeConnection("http://127.0.0.1:" + std::to_string(peer_.http_port()) +
                                         "/x?" + std::to_string(i));
        connection->SetFinishedHandler([&, i](const std::shared_ptr<Connection>& done) {
            std::lock_guard lock(mutex);
            ++finishes[std::to_string(i) + "=" + done->GetResponseBody()];
            if (++done_count == kCount) {
                all_done.set_value();
            }
        });
        connections.push_back(connection);
    }
    RunOnLoop([&] {
        for (const auto& connection : connections) {
            manager_->StartConnection(connection);
        }
    });
    all_done.get_future().wait();
    ASSERT_EQ(finishes.size(), static_cast<std::size_t>(kCount));
    for (const auto& [key, count] : finishes) {
        EXPECT_EQ(count, 1) << key;
        EXPECT_EQ(key.substr(0, key.find('=')), key.substr(key.find('=') + 1));
    }
    RunOnLoop([&] {
        EXPECT_EQ(manager_->RunningCount(), 0u);
        manager_.reset();
        // Ending the multi handle closes every cached connection's socket.
        EXPECT_EQ(sockets_->OpenSocketCount(), 0u);
        EXPECT_EQ(sockets_->WatcherCount(), 0u);
    });
}

// A batch's transfers take their first step as the batch ends, not from a
// time-out task of the loop's; the call-end asked for by finished hooks runs
// once per call, after its hooks and never from inside another call; and the
// handler may let the manager go.
TEST_F(DriverFixture, ABatchStartsOnItsCallersStackAndACallEndFollowsEveryFinish) {
    peer_.router().SetHandler(
        "/x", [](const peer::RecordedRequest& request) { return peer::Answer::Ok(request.query); });
    constexpr int kCount = 3;
    // The first transfer is started again from its finished hook.
    constexpr int kFinishes = kCount + 1;
    // Loop thread only, up to the promise.
    std::vector<std::string> events;
    int finished = 0;
    bool in_hook = false;
    bool restarted = false;
    std::promise<void> released;
    std::weak_ptr<curlion::ConnectionManager> manager_left = manager_;
    manager_->SetCallEndHandler([&] {
        EXPECT_FALSE(in_hook);
        events.push_back("end");
        if (finished == kFinishes) {
            // The last reference: nothing of the manager is touched after this.
            manager_.reset();
            released.set_value();
        }
    });
    std::vector<std::shared_ptr<HttpConnection>> connections;
    for (int i = 0; i < kCount; ++i) {
        auto connection = MakeConnection("http://127.0.0.1:" + std::to_string(peer_.http_port()) +
                                         "/x?" + std::to_string(i));
        connection->SetFinishedHandler([&, i](const std::shared_ptr<Connection>& done) {
            in_hook = true;
            ++finished;
            events.push_back(std::to_string(i) + "=" + done->GetResponseBody());
            manager_->RunAtCallEnd();
            if (i == 0 && !restarted) {
                restarted = true;
                manager_->StartConnection(done);
            }
            in_hook = false;
        });
        connections.push_back(connection);
    }
    RunOnLoop([&] {
        std::size_t starts_before = timer_->starts.size();
        manager_->BeginBatch();
        for (const auto& connection : connections) {
            manager_->StartConnection(connection);
        }
        // libcurl asked for a time-out due now with each transfer: the batch
        // holds it for its end instead of handing it to the loop's timer.
        EXPECT_EQ(std::count(timer_->starts.begin() + static_cast<std::ptrdiff_t>(starts_before),
                             timer_->starts.end(), 0),
                  0);
        manager_->RunAtCallEnd();
        EXPECT_TRUE(events.empty()) << "no call-end inside the batch";
        manager_->EndBatch();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events.back(), "end");
        // Outside a call it runs at once, and only when asked for.
        manager_->RunAtCallEnd();
        EXPECT_EQ(events.size(), 2u);
    });
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    RunOnLoop([&] {
        EXPECT_TRUE(manager_left.expired());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "end");
        for (std::size_t i = 1; i < events.size(); ++i) {
            EXPECT_FALSE(events[i] == "end" && events[i - 1] == "end" && i >= 2)
                << "a call-end nobody asked for at " << i;
        }
        std::vector<std::string> answers;
        std::copy_if(events.begin(), events.end(), std::back_inserter(answers),
                     [](const std::string& event) { return event != "end"; });
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, (std::vector<std::string>{"0=0", "0=0", "1=1", "2=2"}));
    });
}

}  // namespace
}  // namespace taliq
