// Requests per second and p50/p99 latency of Session against the Taliq test
// peer (keep-alive, small bodies, 1 and 32 requests in flight), beside a bare
// libcurl multi loop sending the same requests to the same peer in the same run.
//
//   network_session_bench [--requests N] [--in-flight N] [--only session|bare]
//
// --in-flight and --only narrow a run down for profiling; the ratio is printed
// only when both sides ran.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/thread/thread_manager.h"
#include "common/network/session.h"
#include "peers/taliq/http_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double requests_per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    int failures = 0;
};

Figures Summarise(std::vector<double> latencies_us, Clock::duration elapsed, int failures) {
    Figures figures;
    std::sort(latencies_us.begin(), latencies_us.end());
    double seconds = std::chrono::duration<double>(elapsed).count();
    figures.requests_per_second = latencies_us.size() / seconds;
    if (!latencies_us.empty()) {
        figures.p50_us = latencies_us[latencies_us.size() / 2];
        figures.p99_us =
            latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
    }
    figures.failures = failures;
    return figures;
}

const std::string kBody(200, 'b');
const std::string kAnswer(100, 'a');
constexpr long kConnectTimeoutMs = 10000;
constexpr long kTotalTimeoutMs = 30000;

// The session, sending from the logic thread and answering there.
Figures RunSession(const std::shared_ptr<taliq::network::Session>& session, const std::string& url,
                   int total, int in_flight) {
    auto logic = taliq::base::ThreadManager::Instance()->logic_thread;
    struct State {
        int sent = 0;
        int done = 0;
        int failures = 0;
        std::vector<double> latencies;
        std::promise<void> finished;
    };
    auto state = std::make_shared<State>();
    state->latencies.reserve(total);
    Clock::time_point start = Clock::now();
    std::function<void()> send_one;
    send_one = [&, state] {
        auto request = std::make_shared<taliq::network::Request>();
        request->url = url;
        request->body = kBody;
        request->headers.emplace("Content-Type", "application/x-protobuf");
        request->connect_timeout_ms = kConnectTimeoutMs;
        request->total_timeout_ms = kTotalTimeoutMs;
        Clock::time_point sent_at = Clock::now();
        ++state->sent;
        session->Send(
            request, [&, state, sent_at](const std::shared_ptr<taliq::network::Response>& r) {
                state->latencies.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count());
                if (r->curl_code != 0 || r->http_status != 200 || r->body != kAnswer) {
                    ++state->failures;
                }
                if (++state->done == total) {
                    state->finished.set_value();
                } else if (state->sent < total) {
                    send_one();
                }
            });
    };
    logic->Post([&] {
        start = Clock::now();
        for (int i = 0; i < in_flight && i < total; ++i) {
            send_one();
        }
    });
    state->finished.get_future().wait();
    Clock::duration elapsed = Clock::now() - start;
    return Summarise(state->latencies, elapsed, state->failures);
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The reference: one thread, libcurl's own poll loop, one reused easy handle per
// slot, the same options the session sets.
Figures RunBareLoop(const std::string& url, int total, int in_flight) {
    CURLM* multi = curl_multi_init();
    struct Slot {
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::string answer;
        Clock::time_point sent_at;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(in_flight));
    std::map<CURL*, Slot*> by_handle;
    int sent = 0;
    int done = 0;
    int failures = 0;
    std::vector<double> latencies;
    latencies.reserve(total);
    auto start_one = [&](Slot& slot) {
        slot.answer.clear();
        slot.sent_at = Clock::now();
        ++sent;
        curl_multi_add_handle(multi, slot.easy);
    };
    for (Slot& slot : slots) {
        slot.easy = curl_easy_init();
        slot.headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
        slot.headers = curl_slist_append(slot.headers, "Expect:");
        curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.headers);
        curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, kBody.data());
        curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(kBody.size()));
        curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.answer);
        curl_easy_setopt(slot.easy, CURLOPT_PROXY, "");
        curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
        // The session's other options that change what libcurl does per
        // transfer: the time-outs arm libcurl's timers, as they do there.
        curl_easy_setopt(slot.easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(slot.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(slot.easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(slot.easy, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
        by_handle[slot.easy] = &slot;
    }
    Clock::time_point start = Clock::now();
    for (int i = 0; i < in_flight && i < total; ++i) {
        start_one(slots[static_cast<std::size_t>(i)]);
    }
    while (done < total) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Slot& slot = *by_handle[message->easy_handle];
            CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, slot.easy);
            long status = 0;
            curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - slot.sent_at).count());
            if (result != CURLE_OK || status != 200 || slot.answer != kAnswer) {
                ++failures;
            }
            ++done;
            if (sent < total) {
                start_one(slot);
            }
        }
        if (done < total) {
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    Clock::duration elapsed = Clock::now() - start;
    for (Slot& slot : slots) {
        curl_easy_cleanup(slot.easy);
        curl_slist_free_all(slot.headers);
    }
    curl_multi_cleanup(multi);
    return Summarise(std::move(latencies), elapsed, failures);
}

// One bounce logic thread -> network thread -> logic thread with no transfer in
// between: the two hand-offs every session request makes by design (it is sent
// from the caller's thread, runs on the network thread and answers on the
// caller's thread) and the bare loop, which runs on one thread, never makes.
double HandOffMicroseconds(int rounds) {
    auto threads = taliq::base::ThreadManager::Instance();
    auto logic = threads->logic_thread;
    auto network = threads->network_thread;
    std::promise<void> done;
    int left = rounds;
    std::function<void()> bounce;
    bounce = [&] {
        network->Post([&] {
            logic->Post([&] {
                if (--left == 0) {
                    done.set_value();
                } else {
                    bounce();
                }
            });
        });
    };
    Clock::time_point start = Clock::now();
    logic->Post(bounce);
    done.get_future().wait();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

void Print(const char* name, int in_flight, const Figures& figures) {
    std::printf("%-8s in flight %2d: %9.0f requests/s  p50 %7.1f us  p99 %7.1f us  failures %d\n",
                name, in_flight, figures.requests_per_second, figures.p50_us, figures.p99_us,
                figures.failures);
}

}  // namespace

int main(int argc, char** argv) {
    int total = 20000;
    std::vector<int> in_flight_levels = {1, 32};
    bool run_session = true;
    bool run_bare = true;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0) {
            total = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--in-flight") == 0) {
            in_flight_levels = {std::max(1, std::atoi(argv[i + 1]))};
        } else if (std::strcmp(argv[i], "--only") == 0) {
            run_session = std::strcmp(argv[i + 1], "bare") != 0;
            run_bare = std::strcmp(argv[i + 1], "session") != 0;
        }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    taliq::peer::TaliqPeer peer(taliq::peer::PeerOptions::Plain());
    peer.router().SetHandler("/cgi-bin/bench", [](const taliq::peer::RecordedRequest&) {
        return taliq::peer::Answer::Ok(kAnswer);
    });
    const std::string url =
        "http://127.0.0.1:" + std::to_string(peer.http_port()) + "/cgi-bin/bench";

    auto threads = taliq::base::ThreadManager::Instance();
    threads->Start();
    taliq::network::NetworkSettings settings;
    settings.expected_ca_md5 = "-";  // no CA needed for plain HTTP
    auto session = std::make_shared<taliq::network::Session>(
        threads->network_thread, std::shared_ptr<taliq::network::NetworkObserver>(), settings);

    bool failed = false;
    double worst_ratio = 1e9;
    for (int in_flight : in_flight_levels) {
        // Warm both up (connections, caches), then measure each twice in the
        // order bare, session, session, bare and keep each side's better run,
        // so load from elsewhere on the machine hits both sides alike.
        Figures bare;
        Figures ours;
        if (run_session) {
            RunSession(session, url, std::min(total, 500), in_flight);
        }
        if (run_bare) {
            RunBareLoop(url, std::min(total, 500), in_flight);
        }
        auto keep_better = [](Figures& best, const Figures& run) {
            int failures = best.failures + run.failures;
            if (run.requests_per_second > best.requests_per_second) {
                best = run;
            }
            best.failures = failures;
        };
        for (int round = 0; round < 2; ++round) {
            bool bare_first = round == 0;
            for (int side = 0; side < 2; ++side) {
                bool bare_turn = (side == 0) == bare_first;
                // The peer records every request; each run starts with an empty
                // record so neither pays for the other's.
                peer.router().ClearRequests();
                if (bare_turn && run_bare) {
                    keep_better(bare, RunBareLoop(url, total, in_flight));
                } else if (!bare_turn && run_session) {
                    keep_better(ours, RunSession(session, url, total, in_flight));
                }
            }
        }
        peer.router().ClearRequests();
        if (run_bare) {
            Print("bare", in_flight, bare);
        }
        if (run_session) {
            Print("session", in_flight, ours);
        }
        failed = failed || bare.failures != 0 || ours.failures != 0;
        if (!run_session || !run_bare) {
            continue;
        }
        double ratio = ours.requests_per_second / bare.requests_per_second;
        std::printf("ratio    in flight %2d: %.2f (session / bare loop, requests per second)\n",
                    in_flight, ratio);
        worst_ratio = std::min(worst_ratio, ratio);
        if (in_flight == 1) {
            // With one request in flight every hand-off adds to each request's
            // time; this is the ratio the session could reach doing nothing
            // else than the bare loop does.
            double hand_off_us = HandOffMicroseconds(std::min(total, 5000));
            double bare_us = 1e6 / bare.requests_per_second;
            std::printf(
                "hand-off in flight  1: %.1f us per request; ceiling of the ratio %.2f "
                "(bare %.1f us / (bare + hand-off))\n",
                hand_off_us, bare_us / (bare_us + hand_off_us), bare_us);
        }
    }
    if (run_session && run_bare) {
        std::printf("worst ratio: %.2f (target at least 0.80)\n", worst_ratio);
    }

    session.reset();
    threads->Stop();
    peer.Stop();
    curl_global_cleanup();
    return failed ? 1 : 0;
}
