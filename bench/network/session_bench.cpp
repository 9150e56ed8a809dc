// Cost of a Session request against the Taliq test peer (keep-alive, small
// bodies, 1 and 32 requests in flight), beside two references measured in the
// same run:
//   bare      one libcurl multi loop on the calling thread (no hand-offs);
//   threaded  the same loop on a thread of its own, requests handed in through a
//             locked queue and curl_multi_wakeup, completions posted back to the
//             caller's thread with the answer (result, status, header fields,
//             body), which the caller checks there, as the session's callers
//             do: what a libcurl user writes for the session's contract, and
//             the fair reference for it;
//   parsed    the threaded reference with its URL handed to libcurl parsed
//             once (CURLOPT_CURLU), as the session hands it, where the
//             others have libcurl parse the URL text for every transfer
//             (callgrind counts only, for information).
// The three sides run interleaved, round after round; the figures are medians
// and quartiles over the rounds, with each side's CPU time and context switches
// per request (its own threads only). With --callgrind each side also runs a
// fixed request count under valgrind's callgrind and the instructions and
// allocations (calls of malloc, calloc, realloc, libcurl's included) per
// request are printed. The peer runs in a child process, so neither the figures
// nor the counts include it.
//
//   network_session_bench [--requests N] [--rounds N] [--in-flight N]
//                         [--only bare|threaded|parsed|session] [--pin CPU]
//                         [--callgrind [--callgrind-requests N]] [--send-once]
// --send-once marks the session's requests send-once, as the bridge sends its
// messages (the references are unchanged).
#include <curl/curl.h>
#include <curl/header.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Defined just when valgrind's header is found at build time. Without it RunCallgrindChild still
// runs its requests but marks no counted region, and main prints a notice in place of the counts.
#define TALIQ_HAVE_CALLGRIND 1
#endif

#include "common/base/thread/thread_manager.h"
#include "common/network/session.h"
#include "peers/taliq/http_peer.h"
#include "platform/threads/threads.h"

// The environment handed to posix_spawn in StartPeer, so that the peer child runs with the same
// variables as this process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using taliq::platform::ThreadId;

// The length is written out again as "200" in BenchHeaders and SessionSender. Change all three
// together, or the declared Content-Length no longer matches the bytes sent.
const std::string kBody(200, 'b');
// Served by the peer's handler and compared by all the sides. The peer is this same program
// started with --serve, so both ends agree on it without passing it along.
const std::string kAnswer(100, 'a');
// These are long because curl_easy_setopt is variadic and reads a long for the timeout options. An
// int would be passed with the wrong type.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kTotalTimeoutMs = 30000;
const char* const kSides[] = {"bare", "threaded", "session"};
// The session's requests are marked send-once (--send-once).
bool g_send_once = false;

// ---------------------------------------------------------------------------
// What the kernel counted for a set of threads.

struct Usage {
    double cpu_ns = 0;
    double switches = 0;
};

// Reads the kernel's running totals for threads of this process. They count from each thread's
// start, so one reading means nothing alone and Measure subtracts two. A thread whose files cannot
// be read adds zero.
Usage ReadUsage(const std::vector<ThreadId>& threads) {
    Usage usage;
    for (ThreadId tid : threads) {
        std::string task = "/proc/self/task/" + std::to_string(tid);
        std::ifstream schedstat(task + "/schedstat");
        double run_ns = 0;
        // The first field of schedstat is the time spent on a CPU in nanoseconds. The fields after
        // it are left unread.
        if (schedstat >> run_ns) {
            usage.cpu_ns += run_ns;
        }
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind with position 0 is a prefix test. Both kinds of switch are added up: a thread
            // with 150 voluntary and 7 nonvoluntary ones gives 157. atof skips the tab after the
            // colon.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                usage.switches += std::atof(line.c_str() + line.find(':') + 1);
            }
        }
    }
    return usage;
}

struct Run {
    double requests_per_second = 0;
    double cpu_us_per_request = 0;
    double switches_per_request = 0;
    int failures = 0;
};

// Takes usage outside the two clock readings, so parsing /proc does not lengthen the timed span.
// `total` must be above zero, as it divides all three figures. With 2000 requests in 0.1 s and
// 50,000,000 ns of CPU the result is 20000 requests/s and 25 us per request.
Run Measure(const std::vector<ThreadId>& threads, int total,
            const std::function<int()>& run /* returns failures */) {
    Usage before = ReadUsage(threads);
    Clock::time_point start = Clock::now();
    int failures = run();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Usage after = ReadUsage(threads);
    Run result;
    result.requests_per_second = total / seconds;
    result.cpu_us_per_request = (after.cpu_ns - before.cpu_ns) / 1000.0 / total;
    result.switches_per_request = (after.switches - before.switches) / total;
    result.failures = failures;
    return result;
}

// ---------------------------------------------------------------------------
// The bare loop: everything on the calling thread, one configured easy handle
// per slot, reused for every request.

size_t Collect(char* data, size_t size, size_t count, void* user) {
    // Appends, because libcurl may deliver one body in several pieces. The return value must equal
    // the bytes offered, otherwise libcurl ends the transfer with a write error.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The options the session sets that change what libcurl does per transfer.
void Configure(CURL* easy, const std::string& url, curl_slist* headers, std::string* answer) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer and does not copy the list, so the list must outlive the handles.
    // Both loops free it after their handles for that reason.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    // The handle keeps the address of the string, so the owner of `answer` must not move while the
    // handle is in use.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, answer);
    // An empty proxy string turns proxies off, including those named in environment variables,
    // which would otherwise put another hop into the measured path.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its timeouts, which a process with several threads
    // needs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
}

// The caller owns the returned list and frees it with curl_slist_free_all. "Expect:" with nothing
// after the colon removes that header, so that libcurl does not hold the body back to wait for a
// 100 answer.
curl_slist* BenchHeaders() {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Length: 200");
    headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
    return curl_slist_append(headers, "Expect:");
}

class BareLoop {
public:
    BareLoop(std::string url, int in_flight) : url_(std::move(url)), multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
        headers_ = BenchHeaders();
        // The vector is sized once, before the addresses of its slots and their strings are given
        // to libcurl. Resizing it later would leave the handles with dangling pointers.
        slots_.resize(static_cast<std::size_t>(in_flight));
        for (Slot& slot : slots_) {
            slot.easy = curl_easy_init();
            Configure(slot.easy, url_, headers_, &slot.answer);
            // libcurl does not copy the body given this way. kBody lives as long as the program
            // and is the same for every request, so setting it once per handle is enough.
            curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, kBody.data());
            curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(kBody.size()));
            // Lets Run find the slot again from the easy handle that a completion message names.
            curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
        }
    }
    ~BareLoop() {
        // The easy handles go before the multi handle, and the header list goes last because the
        // handles still point to it until then.
        for (Slot& slot : slots_) {
            curl_easy_cleanup(slot.easy);
        }
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }

    // Sends `total` requests and returns once all have completed. With 2000 requests and 32 slots,
    // 32 start at once and the other 1968 each start when an earlier one completes. The counters
    // are local while the connections stay with the multi handle, so a first call warms them up
    // for a second.
    int Run(int total) {
        int sent = 0;
        int done = 0;
        int failures = 0;
        for (Slot& slot : slots_) {
            if (sent < total) {
                Start(slot);
                ++sent;
            }
        }
        while (done < total) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            // One perform call can complete several transfers, so the messages are read until none
            // is left.
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                Slot* slot = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
                // The result is copied before the handle is removed, because removing it makes the
                // message invalid. The removal in turn must come before Start can add the same
                // handle again.
                CURLcode result = message->data.result;
                curl_multi_remove_handle(multi_, slot->easy);
                long status = 0;
                curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
                // A transport error, a status other than 200 and a wrong body count alike as one
                // failure. The request still counts as done, so failures cannot keep the loop from
                // ending.
                if (result != CURLE_OK || status != 200 || slot->answer != kAnswer) {
                    ++failures;
                }
                ++done;
                if (sent < total) {
                    Start(*slot);
                    ++sent;
                }
            }
            // After the last completion nothing is left to wake the poll, and waiting here could
            // add up to a second to the measured time.
            if (done < total) {
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            }
        }
        return failures;
    }

private:
    struct Slot {
        CURL* easy = nullptr;
        std::string answer;
    };
    void Start(Slot& slot) {
        // Collect appends, so text left from the slot's previous request would make the next
        // comparison fail.
        slot.answer.clear();
        curl_multi_add_handle(multi_, slot.easy);
    }

    std::string url_;
    CURLM* multi_;
    curl_slist* headers_ = nullptr;
    std::vector<Slot> slots_;
};

// ---------------------------------------------------------------------------
// The threaded reference: the bare loop on its own thread, the session's
// contract around it.

class ThreadedLoop {
public:
    // What the caller gets back, as the session's Response carries it.
    struct Answer {
        CURLcode result = CURLE_OK;
        long status = 0;
        // A multimap keeps a header field that occurs more than once in the answer, instead of
        // just one of its values.
        std::multimap<std::string, std::string> headers;
        std::string body;
    };
    using Done = std::function<void(const Answer&)>;

    // `parsed`: the handles get the URL parsed once instead of as text.
    ThreadedLoop(std::string url, bool parsed)
        : url_(std::move(url)), multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
        if (parsed) {
            // One parsed URL is shared by all the handles TakeSlot makes. It is filled before the
            // loop thread starts and freed after the handles are gone.
            parsed_url_ = curl_url();
            curl_url_set(parsed_url_, CURLUPART_URL, url_.c_str(), 0);
        }
        headers_ = BenchHeaders();
        std::promise<ThreadId> started;
        auto id = started.get_future();
        // Started in the constructor's body, once all the members exist and the multi handle, URL
        // and headers are set, because Loop uses them at once. The thread reports its kernel id
        // itself, as ReadUsage needs that id for its /proc path, and the constructor waits for it
        // so that tid() is valid from the start.
        thread_ = std::thread([this, &started] {
            started.set_value(taliq::platform::CurrentThreadId());
            Loop();
        });
        tid_ = id.get();
    }
    ~ThreadedLoop() {
        {
            // The flag is set under the lock that Loop reads it under, and the wakeup then ends a
            // poll that could otherwise last up to a second. The join comes before any cleanup,
            // since until then the loop thread owns the handles.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        // The free list holds all the slots just when no request is in flight. The loop must
        // therefore be destroyed after its requests have answered, which RunFromLogicThread waits
        // for.
        for (Slot* slot : free_) {
            curl_easy_cleanup(slot->easy);
            delete slot;
        }
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
        curl_url_cleanup(parsed_url_);
    }
    ThreadId tid() const { return tid_; }

    // Any thread; `done` runs on `caller`.
    void Send(std::string body, std::shared_ptr<taliq::base::Thread> caller, Done done) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(Job{std::move(body), std::move(caller), std::move(done)});
        }
        // Called after the lock is released, so the woken loop does not run straight into a held
        // mutex. curl_multi_wakeup is the call on a multi handle that libcurl allows from another
        // thread during a poll.
        curl_multi_wakeup(multi_);
    }

private:
    // The job owns the body for the whole transfer, because the easy handle has a bare pointer
    // into it. It also keeps the caller's thread object alive until the answer is posted.
    struct Job {
        std::string body;
        std::shared_ptr<taliq::base::Thread> caller;
        Done done;
    };
    // Allocated one by one on the heap, so its address and that of `answer` stay fixed while
    // libcurl holds them and while the free list grows.
    struct Slot {
        CURL* easy = nullptr;
        std::string answer;
        Job job;
    };

    // Each pass takes the queued jobs, starts them, lets libcurl work, posts the finished answers
    // and then waits. The easy handles are touched by this thread alone until it is joined.
    void Loop() {
        std::vector<Job> taken;
        for (;;) {
            {
                // The lock covers just the move out of the queue, so senders do not wait for
                // transfers or posts. The stop flag is looked at first, which means jobs still
                // queued at a stop are not started.
                std::lock_guard lock(mutex_);
                if (stop_) {
                    return;
                }
                // Moving the elements, rather than swapping the vectors, lets both keep their
                // capacity, so a steady load soon needs no new storage here.
                taken.assign(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
                queue_.clear();
            }
            for (Job& job : taken) {
                Slot* slot = TakeSlot();
                slot->job = std::move(job);
                slot->answer.clear();
                // The pointer is taken after the job has moved into the slot. A moved string can
                // have its characters at a new address, so taking it earlier could leave libcurl
                // with a stale one.
                curl_easy_setopt(slot->easy, CURLOPT_POSTFIELDS, slot->job.body.data());
                curl_easy_setopt(slot->easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(slot->job.body.size()));
                curl_multi_add_handle(multi_, slot->easy);
            }
            taken.clear();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                Slot* slot = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
                Answer answer;
                answer.result = message->data.result;
                curl_multi_remove_handle(multi_, slot->easy);
                curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &answer.status);
                curl_header* field = nullptr;
                // The walk starts from null, and -1 selects the last request made on the handle.
                // The returned field belongs to the handle, so name and value are copied into the
                // map before the next step.
                while ((field = curl_easy_nextheader(slot->easy, CURLH_HEADER, -1, field))) {
                    answer.headers.emplace(field->name, field->value);
                }
                answer.body = std::move(slot->answer);
                Job job = std::move(slot->job);
                // Answer and job have been moved out by now, so the slot can be used again at
                // once. The moved-from answer string is cleared when the next job takes the slot.
                free_.push_back(slot);
                // The callback is handed over to the caller's thread and does not run here, so
                // time spent in it does not hold up other transfers.
                job.caller->Post(
                    [done = std::move(job.done), answer = std::move(answer)] { done(answer); });
            }
            // A wakeup sent before this call is remembered and makes the poll return at once. A
            // job queued after the queue was emptied above therefore does not wait for the one
            // second limit.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // Prefers the slot released last and makes a new one when none is idle, so the number of slots
    // grows to the most requests that were in flight together and then stays there.
    Slot* TakeSlot() {
        if (!free_.empty()) {
            Slot* slot = free_.back();
            free_.pop_back();
            return slot;
        }
        auto* slot = new Slot;
        slot->easy = curl_easy_init();
        Configure(slot->easy, url_, headers_, &slot->answer);
        if (parsed_url_ != nullptr) {
            // Takes the place of the URL text that Configure has set, so transfers on this handle
            // skip the parsing.
            curl_easy_setopt(slot->easy, CURLOPT_CURLU, parsed_url_);
        }
        curl_easy_setopt(slot->easy, CURLOPT_PRIVATE, slot);
        return slot;
    }

    std::string url_;
    CURLM* multi_;
    CURLU* parsed_url_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::thread thread_;
    ThreadId tid_ = 0;
    std::mutex mutex_;
    std::vector<Job> queue_;
    bool stop_ = false;
    std::vector<Slot*> free_;  // loop thread only
};

// ---------------------------------------------------------------------------
// Callers on the logic thread: keep `in_flight` requests going until `total`
// have answered.

using SendOne = std::function<void(std::function<void(bool ok)>)>;

// Blocks the calling thread until all answers are in, so it must not be called on the logic
// thread, whose work it waits for. `total` must be at least 1, since the last answer is what ends
// the wait.
int RunFromLogicThread(int total, int in_flight, const SendOne& send) {
    auto logic = taliq::base::ThreadManager::Instance()->logic_thread;
    // The fields have no lock: the counters and `next` are used on the logic thread, so the sender
    // must deliver its answers there. The waiting thread reads `failures` once the promise has
    // been fulfilled.
    struct State {
        int sent = 0;
        int done = 0;
        int failures = 0;
        std::promise<void> finished;
        std::function<void()> next;
    };
    auto state = std::make_shared<State>();
    // `send` is captured by reference, which holds because this function does not return before
    // the last answer. `state` is captured by the function it stores, a cycle that the post at the
    // end breaks.
    state->next = [state, &send, total] {
        // Counted before sending so that the limit holds when answers come in. With a total of 3
        // and 2 in flight, two go out first, the first answer sends the third, the second sends
        // nothing and the third fulfils the promise.
        ++state->sent;
        send([state, total](bool ok) {
            state->failures += ok ? 0 : 1;
            if (++state->done == total) {
                state->finished.set_value();
            } else if (state->sent < total) {
                state->next();
            }
        });
    };
    auto finished = state->finished.get_future();
    logic->Post([state, total, in_flight] {
        // The second condition matters when fewer requests are wanted than may be in flight: 5
        // requests with 32 allowed start just 5.
        for (int i = 0; i < in_flight && i < total; ++i) {
            state->next();
        }
    });
    finished.wait();
    int failures = state->failures;
    // Clearing `next` releases the state's reference to itself, which would otherwise keep it
    // allocated. It is posted because the last answer's callback may still be running on the logic
    // thread.
    logic->Post([state] { state->next = nullptr; });
    return failures;
}

// Builds a new request object for every send, so that work is part of the session's measured cost.
// The answer passes the same three checks as on the other sides: transport result, status and
// body.
SendOne SessionSender(const std::shared_ptr<taliq::network::Session>& session,
                      const std::string& url) {
    return [session, url](std::function<void(bool)> done) {
        auto request = std::make_shared<taliq::network::Request>();
        request->url = url;
        request->body = kBody;
        request->headers.emplace("Content-Type", "application/x-protobuf");
        request->headers.emplace("Content-Length", "200");
        request->connect_timeout_ms = kConnectTimeoutMs;
        request->total_timeout_ms = kTotalTimeoutMs;
        request->send_once = g_send_once;
        session->Send(request, [done = std::move(done)](
                                   const std::shared_ptr<taliq::network::Response>& r) {
            done(r->curl_code == 0 && r->http_status == 200 && r->body == kAnswer);
        });
    };
}

// Keeps a reference to the loop, which must outlive the returned function. The body is copied for
// each send, as the session's requests also carry a copy of their own.
SendOne ThreadedSender(ThreadedLoop& loop) {
    return [&loop](std::function<void(bool)> done) {
        loop.Send(
            kBody, taliq::base::ThreadManager::Instance()->logic_thread,
            [done = std::move(done)](const ThreadedLoop::Answer& answer) {
                done(answer.result == CURLE_OK && answer.status == 200 && answer.body == kAnswer);
            });
    };
}

// ---------------------------------------------------------------------------
// The peer in a child process (this program with --serve).

struct PeerProcess {
    // A pid of -1 means there is no child to stop, and a port of 0 means the start failed. main
    // tests the port.
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// Starts this program again with --serve and learns the port from the first line the child prints
// to a pipe. A pipe or spawn failure and a child that ends without printing all come back as port
// 0.
PeerProcess StartPeer(const std::string& self) {
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {self, "--serve"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so that vector must stay unchanged until the
    // spawn. posix_spawn expects a null pointer at the end of the list.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    PeerProcess peer;
    if (posix_spawn(&peer.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        peer.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its own write end first. While it stayed open, the read below would
    // never see the end of the pipe if the child died before printing a port.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(out[0]);
    peer.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    return peer;
}

void StopPeer(const PeerProcess& peer) {
    if (peer.pid > 0) {
        // Serve waits for this signal. The waitpid afterwards collects the child, so it does not
        // remain as a zombie.
        kill(peer.pid, SIGTERM);
        int status = 0;
        waitpid(peer.pid, &status, 0);
    }
}

int Serve() {
    taliq::peer::TaliqPeer peer(taliq::peer::PeerOptions::Plain());
    peer.router().SetHandler("/cgi-bin/bench", [](const taliq::peer::RecordedRequest&) {
        return taliq::peer::Answer::Ok(kAnswer);
    });
    // The record of requests is of no use here and would only grow.
    std::thread([&peer] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peer.router().ClearRequests();
        }
    }).detach();
    // Printed after the handler is set, so a parent that has read the port can send requests
    // straight away. The flush is needed because stdout is a pipe here and would otherwise hold
    // the line in its buffer while the parent waits.
    std::printf("%u\n", static_cast<unsigned>(peer.http_port()));
    std::fflush(stdout);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signal = 0;
    sigwait(&signals, &signal);
    // Ends the process without running destructors, because the detached thread above still uses
    // `peer`.
    std::_Exit(0);
}

// ---------------------------------------------------------------------------

struct Quartiles {
    double q1 = 0, median = 0, q3 = 0;
};

// Sorts its own copy and interpolates between neighbouring values. For 10, 20, 30, 40 the first
// quartile lies at position 0.75 and gives 17.5, the median at 1.5 gives 25 and the third quartile
// at 2.25 gives 32.5. An empty list gives zeros.
Quartiles Quart(std::vector<double> values) {
    Quartiles q;
    if (values.empty()) {
        return q;
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double f) {
        double position = f * (values.size() - 1);
        std::size_t low = static_cast<std::size_t>(position);
        // The clamp keeps the upper neighbour inside the list at its end, and with a single value
        // makes both neighbours that value.
        std::size_t high = std::min(low + 1, values.size() - 1);
        return values[low] + (values[high] - values[low]) * (position - low);
    };
    q.q1 = at(0.25);
    q.median = at(0.5);
    q.q3 = at(0.75);
    return q;
}

struct Options {
    int requests = 2000;
    int rounds = 21;
    // The rounds and the callgrind counts are repeated for each value here. --in-flight replaces
    // the whole list with one value.
    std::vector<int> in_flight = {1, 32};
    std::vector<std::string> sides = {"bare", "threaded", "session"};
    int pin = -1;
    bool callgrind = false;
    int callgrind_requests = 3000;
    bool instrument = false;  // set in the callgrind child
    std::string self;
};

// The runs of one side, made by the same objects all along.
struct Sides {
    std::string url;
    std::shared_ptr<taliq::network::Session> session;
    std::unique_ptr<ThreadedLoop> threaded;
    std::unique_ptr<ThreadedLoop> parsed;

    // Runs one side and charges it with the threads that do its work: the calling thread for bare,
    // and the loop or network thread plus the logic thread for the others. The main thread just
    // waits in those cases and is left out. A name that is none of bare, threaded or parsed runs
    // the session.
    Run RunSide(const std::string& side, int total, int in_flight) {
        auto threads = taliq::base::ThreadManager::Instance();
        ThreadId logic = threads->logic_thread->id();
        if (side == "bare") {
            BareLoop loop(url, in_flight);
            // The bare loop is built anew for every run, unlike the other sides' objects, so it
            // needs its own untimed requests each time. With 32 in flight that is 128 of them, or
            // `total` if that is less.
            loop.Run(std::min(total, in_flight * 4));  // connections up
            return Measure({taliq::platform::CurrentThreadId()}, total,
                           [&] { return loop.Run(total); });
        }
        if (side == "threaded" || side == "parsed") {
            ThreadedLoop& loop = side == "threaded" ? *threaded : *parsed;
            SendOne send = ThreadedSender(loop);
            return Measure({loop.tid(), logic}, total,
                           [&] { return RunFromLogicThread(total, in_flight, send); });
        }
        SendOne send = SessionSender(session, url);
        return Measure({threads->network_thread->id(), logic}, total,
                       [&] { return RunFromLogicThread(total, in_flight, send); });
    }
};

// Runs the first side at the first in-flight count, which is what the command line from
// CallgrindCounts sets. A failed request gives a nonzero exit status, and the parent then discards
// the counts.
int RunCallgrindChild(Sides& sides, const Options& options) {
    const std::string& side = options.sides.front();
    int in_flight = options.in_flight.front();
    int total = options.callgrind_requests;
    // Warm-up outside the count: connections, pools, first-use allocations.
    sides.RunSide(side, std::max(200, in_flight * 8), in_flight);
#ifdef TALIQ_HAVE_CALLGRIND
    // Valgrind is started with instrumentation off, so the counts cover just the run between this
    // macro and its counterpart below.
    CALLGRIND_START_INSTRUMENTATION;
#endif
    Run run = sides.RunSide(side, total, in_flight);
#ifdef TALIQ_HAVE_CALLGRIND
    CALLGRIND_STOP_INSTRUMENTATION;
#endif
    return run.failures == 0 ? 0 : 1;
}

struct Counts {
    // Negative means there is no figure, and main leaves out ratios that would need one.
    double instructions = -1;
    double allocations = -1;  // calls of malloc, calloc and realloc
};

// The name a callgrind file gives a function, through its "(id) name" /
// "(id)" compression.
std::string FunctionName(const std::string& text, std::map<std::string, std::string>& names) {
    // A name is written in full the first time and by number afterwards. "(12) malloc" stores
    // "malloc" under "(12)" and returns it, and a later "(12)" looks it up. Text with no leading
    // parenthesis is already a plain name.
    if (text.empty() || text[0] != '(') {
        return text;
    }
    std::size_t close = text.find(')');
    std::string id = text.substr(0, close + 1);
    if (close + 1 < text.size()) {
        names[id] = text.substr(close + 2);
    }
    return names[id];
}

// Applied to the caller as well as the callee, so an allocator that calls another one, such as
// realloc calling malloc, counts as one allocation and not two.
bool IsAllocator(const std::string& name) {
    return name == "malloc" || name == "calloc" || name == "realloc";
}

// Instructions and allocations per request of one side, from a callgrind run
// of this program.
Counts CallgrindCounts(const Options& options, const std::string& side, int in_flight) {
    std::string out = (std::filesystem::temp_directory_path() /
                       ("session-bench-" + std::to_string(getpid()) + "-" + side + ".cg"))
                          .string();
    // The child gets the same program, side, in-flight count and request count. Its output is
    // discarded, since the results are read from the callgrind file.
    std::string command = "valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=" +
                          out + " " + options.self + " --instrument --only " + side +
                          " --in-flight " + std::to_string(in_flight) +
                          " --callgrind-requests " + std::to_string(options.callgrind_requests) +
                          (g_send_once ? " --send-once" : "") + " > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::remove(out.c_str());
        return {};
    }
    std::ifstream file(out);
    std::string line;
    Counts counts;
    double allocations = 0;
    std::map<std::string, std::string> names;
    std::string caller, callee;
    while (std::getline(file, line)) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            // Either line can supply the total, and the later one in the file wins. atof reads the
            // first number after the colon.
            counts.instructions = std::atof(line.c_str() + line.find(':') + 1);
        } else if (line.rfind("fn=", 0) == 0) {
            // Names are resolved for all functions, not just the allocators, because a number may
            // be given its name on any of these lines. Callers and callees share one table.
            caller = FunctionName(line.substr(3), names);
        } else if (line.rfind("cfn=", 0) == 0) {
            callee = FunctionName(line.substr(4), names);
        } else if (line.rfind("calls=", 0) == 0 && IsAllocator(callee) && !IsAllocator(caller)) {
            // The first number after "calls=" is the call count and atof stops at the space behind
            // it, so "calls=5 120" adds 5. The callee is the one named by the latest cfn= line.
            allocations += std::atof(line.c_str() + 6);
        }
    }
    std::remove(out.c_str());
    // Without a total in the file both figures stay at -1 instead of becoming a misleading zero.
    if (counts.instructions >= 0) {
        counts.instructions /= options.callgrind_requests;
        counts.allocations = allocations / options.callgrind_requests;
    }
    return counts;
}

void PrintRatio(const char* name, const std::vector<double>& ratios, const char* target) {
    Quartiles q = Quart(ratios);
    std::printf("  %-18s median %.2f  (q1 %.2f, q3 %.2f)%s\n", name, q.median, q.q1, q.q3, target);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::error_code error;
    // The full path is needed because the program starts itself again, as the peer and under
    // valgrind. The overload with an error code returns an empty path on failure, and argv[0] is
    // used then.
    options.self = std::filesystem::canonical("/proc/self/exe", error).string();
    if (options.self.empty()) {
        options.self = std::filesystem::absolute(argv[0]).string();
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves the loop past it. If there is none the result is
        // empty, which atoi reads as 0, so "--requests" at the end of the line gives 1 through the
        // max.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--serve") {
            return Serve();
        } else if (arg == "--requests") {
            options.requests = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--rounds") {
            // 0: no timed rounds (only the callgrind counts).
            options.rounds = std::max(0, std::atoi(value().c_str()));
        } else if (arg == "--in-flight") {
            options.in_flight = {std::max(1, std::atoi(value().c_str()))};
        } else if (arg == "--only") {
            options.sides = {value()};
        } else if (arg == "--pin") {
            options.pin = std::atoi(value().c_str());
        } else if (arg == "--callgrind") {
            options.callgrind = true;
        } else if (arg == "--callgrind-requests") {
            options.callgrind_requests = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--instrument") {
            options.instrument = true;
        } else if (arg == "--send-once") {
            g_send_once = true;
        }
    }
    if (options.pin >= 0) {
        // Before any thread or the peer is made: they all inherit it.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(options.pin, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) {
            std::perror("sched_setaffinity");
            return 2;
        }
    }

    // Done before this process starts its threads, and matched by the cleanup at the end, after
    // all the handles have been freed.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    PeerProcess peer = StartPeer(options.self);
    if (peer.port == 0) {
        std::fprintf(stderr, "the peer did not start\n");
        return 2;
    }
    auto threads = taliq::base::ThreadManager::Instance();
    threads->Start();
    taliq::network::NetworkSettings settings;
    settings.expected_ca_md5 = "-";  // no CA needed for plain HTTP
    Sides sides;
    sides.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/cgi-bin/bench";
    sides.session = std::make_shared<taliq::network::Session>(
        threads->network_thread, std::shared_ptr<taliq::network::NetworkObserver>(), settings);
    sides.threaded = std::make_unique<ThreadedLoop>(sides.url, false);
    sides.parsed = std::make_unique<ThreadedLoop>(sides.url, true);

    int status = 0;
    // The callgrind child takes this branch and prints no table, as its parent reads just the exit
    // status and the callgrind file.
    if (options.instrument) {
        status = RunCallgrindChild(sides, options);
    } else {
        if (options.rounds > 0) {
            std::printf("%d rounds of %d requests per side%s\n", options.rounds, options.requests,
                        options.pin >= 0
                            ? (", pinned to CPU " + std::to_string(options.pin)).c_str()
                            : ", unpinned");
        }
        for (int in_flight : options.in_flight) {
            if (options.rounds == 0) {
                break;
            }
            // Results are appended in round order, so the same index in two sides' lists means the
            // same round. The ratios below depend on that.
            std::map<std::string, std::vector<Run>> runs;
            for (const std::string& side : options.sides) {
                sides.RunSide(side, std::min(options.requests, 500), in_flight);  // warm-up
            }
            for (int round = 0; round < options.rounds; ++round) {
                // Each round starts with another side, so drift on the machine
                // falls on all three alike.
                for (std::size_t k = 0; k < options.sides.size(); ++k) {
                    // With three sides, round 0 runs bare, threaded, session and round 1 runs
                    // threaded, session, bare.
                    const std::string& side = options.sides[(round + k) % options.sides.size()];
                    runs[side].push_back(sides.RunSide(side, options.requests, in_flight));
                }
            }
            std::printf("\nin flight %d\n", in_flight);
            std::printf("  %-9s %28s %14s %14s %9s\n", "side", "requests/s q1 / median / q3",
                        "cpu us/req", "switches/req", "failures");
            for (const std::string& side : options.sides) {
                std::vector<double> rate, cpu, switches;
                int failures = 0;
                for (const Run& run : runs[side]) {
                    rate.push_back(run.requests_per_second);
                    cpu.push_back(run.cpu_us_per_request);
                    switches.push_back(run.switches_per_request);
                    failures += run.failures;
                }
                Quartiles r = Quart(rate);
                std::printf("  %-9s %8.0f / %8.0f / %8.0f %14.2f %14.2f %9d\n", side.c_str(), r.q1,
                            r.median, r.q3, Quart(cpu).median, Quart(switches).median, failures);
                status |= failures != 0 ? 1 : 0;
            }
            // Divides the two sides' rates round by round and leaves the median to PrintRatio. A
            // slow spell that covers a whole round then affects both numbers of a pair and largely
            // cancels out.
            auto ratios = [&](const std::string& a, const std::string& b) {
                std::vector<double> values;
                for (std::size_t i = 0; i < runs[a].size() && i < runs[b].size(); ++i) {
                    values.push_back(runs[a][i].requests_per_second /
                                     runs[b][i].requests_per_second);
                }
                return values;
            };
            // With --only a single side has runs, so no ratio is printed. count is asked first
            // because indexing the map would create an empty entry.
            if (runs.count("session") && runs.count("threaded")) {
                const char* target = options.pin >= 0 ? "  target >= 0.95"
                                     : in_flight == 32 ? "  target >= 0.90 (median)"
                                                       : "";
                PrintRatio("session/threaded", ratios("session", "threaded"), target);
            }
            if (runs.count("session") && runs.count("bare")) {
                PrintRatio("session/bare", ratios("session", "bare"), "  (information)");
            }
            if (runs.count("threaded") && runs.count("bare")) {
                PrintRatio("threaded/bare", ratios("threaded", "bare"), "  (information)");
            }
        }
        if (options.callgrind) {
#ifdef TALIQ_HAVE_CALLGRIND
            std::printf(
                "\ninstructions and allocations per request (callgrind, %d requests, "
                "all threads of the side)\n",
                options.callgrind_requests);
            for (int in_flight : options.in_flight) {
                std::map<std::string, Counts> per_request;
                std::vector<std::string> counted = options.sides;
                // The parsed side joins when several sides are counted. With --only just the
                // chosen side is run.
                if (counted.size() > 1) {
                    counted.push_back("parsed");
                }
                for (const std::string& side : counted) {
                    Counts counts = CallgrindCounts(options, side, in_flight);
                    per_request[side] = counts;
                    std::printf("  in flight %2d  %-9s %10.0f instructions %6.1f allocations\n",
                                in_flight, side.c_str(), counts.instructions, counts.allocations);
                }
                if (per_request.count("session") && per_request.count("threaded") &&
                    per_request["threaded"].instructions > 0 &&
                    per_request["session"].instructions > 0) {
                    std::printf(
                        "  in flight %2d  session/threaded %.3f instructions  target <= "
                        "1.10; %.2f allocations\n",
                        in_flight,
                        per_request["session"].instructions / per_request["threaded"].instructions,
                        per_request["session"].allocations / per_request["threaded"].allocations);
                }
                if (per_request.count("session") && per_request.count("parsed") &&
                    per_request["parsed"].instructions > 0 &&
                    per_request["session"].instructions > 0) {
                    std::printf(
                        "  in flight %2d  session/parsed   %.3f instructions  (information)\n",
                        in_flight,
                        per_request["session"].instructions / per_request["parsed"].instructions);
                }
            }
#else
            std::printf("\ncallgrind: built without valgrind's headers (apt-get install "
                        "valgrind), no instruction counts\n");
#endif
        }
    }

    // The loops and the session go before the threads stop, because they post to or run on those
    // threads. The peer is stopped after its clients are gone.
    sides.threaded.reset();
    sides.parsed.reset();
    sides.session.reset();
    threads->Stop();
    StopPeer(peer);
    curl_global_cleanup();
    return status;
}
