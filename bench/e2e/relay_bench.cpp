// The bridge's relay between the Taliq and KELTO test peers, measured from
// outside the running KeltoTaliqService:
//   - KELTO -> Taliq messages per second through the service, beside the bare
//     rate of tq_sendmsg calls a plain libcurl client makes to the same peer in
//     the same run (one call in flight, as the service has per conversation);
//   - the delay from a KELTO message event to the peer's receipt, and from a
//     push to the delivery into KELTO, at 10 % of the bare rate (median, p99);
//   - the service's resident memory after N relayed messages against after
//     1,000;
//   - the journal's share: the two relay rates again through a service
//     without its message journal, as a ratio.
//   - a TLS request/answer round trip over loopback, one in flight (the most
//     one message at a time can reach), and the service's context switches
//     and CPU per relayed message by thread;
//   - the CPU one call costs the bare client's thread and the plain TLS
//     client's, and how busy the benchmark's CPUs were during each relay
//     (below 100 % the relay waits on hand-offs, not on the CPUs).
//
//   relay_bench [--messages N] [--latency-samples N] [--memory-messages N]
//               [--cache-seconds N] [--memory-burst N]
// RELAY_BENCH_SERVICE_PROGRAM names another build's KeltoTaliqService to run.
#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/cgi/pb/message.pb.h"
#include "e2e/bridge_harness.h"
#include "hand_off.h"
#include "peers/taliq/thread_cpu.h"
#include "service_counters.h"
#include "tls_round_trip.h"

namespace {

using namespace taliq;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
    double median = 0;
    double p99 = 0;
};

Spread SpreadOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Spread spread;
    if (!samples.empty()) {
        spread.median = samples[samples.size() / 2];
        spread.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    return spread;
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// `count` tq_sendmsg calls one after another on one kept-alive connection,
// or each on a fresh connection (what a handshake per message would cost);
// calls per second. `cpu_us_per_call`, when given, gets this thread's CPU time
// per call: libcurl's request and answer over TLS, and the loopback's kernel
// work on the way.
double BareSendRate(e2e::BridgeHarness& bridge, int count, bool fresh_connections = false,
                    double* cpu_us_per_call = nullptr) {
    auto& cgi = bridge.taliq().cgi();
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" +
                            std::to_string(bridge.taliq().peer().https_port()) +
                            "/cgi-bin/tq_sendmsg?inputf=pb&outputf=pb";
    const std::string ca = (bridge.root() / "bin" / "cacert.pem").string();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("vid: " + std::to_string(cgi.account().vid)).c_str());
    headers = curl_slist_append(headers, ("skey: " + cgi.session_key()).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh_connections ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, fresh_connections ? 1L : 0L);
    const std::size_t before = bridge.sent().Messages().size();
    const auto start = Clock::now();
    const double cpu_start = peer::CurrentThreadCpuSeconds() * 1e6;
    for (int i = 0; i < count; ++i) {
        message::tq_SendMsgReq request;
        *request.mutable_msgitem() = e2e::BridgeHarness::TaliqText(
            "alice", {"bob"}, e2e::ConversationId(500), "bare " + std::to_string(i));
        const std::string body = request.SerializeAsString();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (curl_easy_perform(curl) != CURLE_OK) {
            throw std::runtime_error("a bare tq_sendmsg call failed");
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (cpu_us_per_call != nullptr) {
        *cpu_us_per_call = (peer::CurrentThreadCpuSeconds() * 1e6 - cpu_start) / count;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (bridge.sent().Messages().size() != before + count) {
        throw std::runtime_error("the peer did not keep every bare message");
    }
    return count / seconds;
}

// `count` KELTO messages in `conversations` conversations, written at once;
// messages per second until the last reached the peer.
double RelayRate(e2e::BridgeHarness& bridge, int count, int conversations, int first_conversation) {
    // Texts never repeat: the service drops a repeat within a minute.
    static int written = 0;
    const std::size_t before = bridge.sent().Messages().size();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        bridge.KeltoWrites("alice", "bob", e2e::ConversationId(first_conversation + i % conversations),
                           "relay " + std::to_string(++written));
    }
    if (!bridge.sent().WaitForMessages(before + count, std::chrono::seconds(60))) {
        throw std::runtime_error("relayed messages did not all arrive: " +
                                 std::to_string(bridge.sent().Messages().size() - before) + " of " +
                                 std::to_string(count));
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// A relay run with the service's own counters read around it, and how busy
// the CPUs this benchmark may run on were meanwhile.
struct CountedRelay {
    double rate = 0;
    bench::CostPerMessage cost;
    double busy_share = 0;
};

CountedRelay CountedRelayRate(e2e::BridgeHarness& bridge, int count, int conversations,
                              int first_conversation) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof(cpus), &cpus);
    const auto before = bench::ReadProcessCounters(bridge.pid());
    const auto cpu_before = bench::ReadCpuTimes(cpus);
    CountedRelay relay;
    relay.rate = RelayRate(bridge, count, conversations, first_conversation);
    relay.busy_share = bench::BusyShare(cpu_before, bench::ReadCpuTimes(cpus));
    relay.cost = bench::CostBetween(before, bench::ReadProcessCounters(bridge.pid()), count);
    return relay;
}

// Sizes of about a tq_sendmsg request (headers and body) and its answer.
constexpr std::size_t kReferenceRequestBytes = 400;
constexpr std::size_t kReferenceAnswerBytes = 200;

// What one call costs the bare caller's thread, and a TLS round trip the
// plain client's.
struct CallCpu {
    double bare_us = 0;
    double tls_us = 0;
    bench::HandOffCost hand_off;
};

void PrintAgainstTlsReference(double tls, double bare, const CountedRelay& one,
                              const CountedRelay& eight, const CallCpu& call) {
    std::printf("TLS request/answer round trips, one in flight: %9.0f /s (bare / it %.2f, relay / it %.2f, 8 conversations / it %.2f)\n",
                tls, bare / tls, one.rate / tls, eight.rate / tls);
    std::printf("service per message, one conversation:  %s\n", bench::Describe(one.cost).c_str());
    std::printf("service per message, 8 conversations:   %s\n", bench::Describe(eight.cost).c_str());
    std::printf("CPU per call on the caller's thread: bare tq_sendmsg %.0f us, TLS round trip %.0f us; "
                "service per message / bare call: one conversation %.2f, 8 conversations %.2f\n",
                call.bare_us, call.tls_us, one.cost.cpu_us / call.bare_us,
                eight.cost.cpu_us / call.bare_us);
    std::printf("the benchmark's CPUs busy: one conversation %.0f %%, 8 conversations %.0f %%\n",
                100 * one.busy_share, 100 * eight.busy_share);
    // A voluntary switch is a thread falling asleep to be woken again, about
    // one hand-off.
    std::printf("one hand-off between two I/O-loop threads: %.1f us, %.1f us CPU; the service's "
                "voluntary switches at that CPU: one conversation %.0f of %.0f us, 8 conversations %.0f of %.0f us\n",
                call.hand_off.wall_us, call.hand_off.cpu_us,
                one.cost.voluntary_switches * call.hand_off.cpu_us, one.cost.cpu_us,
                eight.cost.voluntary_switches * call.hand_off.cpu_us, eight.cost.cpu_us);
}

// One message at a time every `period`; the delay of each to its receipt.
template <typename Write, typename Arrived>
std::vector<double> Delays(int samples, Clock::duration period, Write write, Arrived arrived) {
    std::vector<double> delays;
    auto next = Clock::now();
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        const auto start = Clock::now();
        write(i);
        if (!arrived(i)) {
            throw std::runtime_error("a paced message did not arrive");
        }
        delays.push_back(Ms(Clock::now() - start));
    }
    return delays;
}

// The journal's share of the cost per message: the same relays (after the
// same warm-up) through a service started without its journal (static
// configuration "MessageJournal 0").
void PrintJournalShare(e2e::BridgeOptions options, int messages, int burst, double relay,
                       double relay_many) {
    options.extra_static_config += "MessageJournal 0\n";
    if (!options.work_dir.empty()) {
        options.work_dir += "-no-journal";
    }
    e2e::BridgeHarness bridge(options);
    bridge.Start();
    const std::string missing = bridge.WaitUntilReady();
    if (!missing.empty()) {
        throw std::runtime_error("the bridge without a journal did not get ready:" + missing);
    }
    // Otherwise the journal would be measured against itself.
    if (bridge.CountLogLines("Message journal switched off by the static configuration: "
                             "messages in flight are kept in memory only.") != 1) {
        throw std::runtime_error("the bridge started without a journal kept it");
    }
    BareSendRate(bridge, 100);
    RelayRate(bridge, burst, 8, 100);
    const double bare = RelayRate(bridge, messages, 1, 1);
    const double bare_many = RelayRate(bridge, messages, 8, 10);
    bridge.Stop();
    std::printf("without the journal: one conversation %.0f msg/s, 8 conversations %.0f msg/s\n",
                bare, bare_many);
    std::printf("relay with / without the journal: one conversation %.2f, 8 conversations %.2f\n",
                relay / bare, relay_many / bare_many);
    std::printf("journal's share of the cost per message: one conversation %.0f %%, 8 conversations %.0f %%\n",
                100 * (1 - relay / bare), 100 * (1 - relay_many / bare_many));
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 3000;
    int samples = 300;
    int memory_messages = 100000;
    // Not 0: the service remembers messages (to drop repeats and echoes) this
    // long instead of a minute.
    int cache_seconds = 0;
    int burst = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (arg == "--messages") {
            messages = value;
        } else if (arg == "--latency-samples") {
            samples = value;
        } else if (arg == "--memory-messages") {
            memory_messages = value;
        } else if (arg == "--memory-burst") {
            burst = value;
        } else if (arg == "--cache-seconds") {
            cache_seconds = value;
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        e2e::BridgeOptions options;
        options.program = KELTO_TALIQ_SERVICE_PROGRAM;
        // Another build's service, for a before/after pair on the same peers.
        if (const char* program = std::getenv("RELAY_BENCH_SERVICE_PROGRAM")) {
            options.program = program;
        }
        if (cache_seconds > 0) {
            options.extra_static_config = "MessageCacheAgeMs " + std::to_string(cache_seconds * 1000) +
                                          "\nMessageCachePruneMs 1000\n";
        }
        if (const char* keep = std::getenv("RELAY_BENCH_WORK_DIR")) {
            options.work_dir = keep;
        }
        auto first = std::make_unique<e2e::BridgeHarness>(options);
        e2e::BridgeHarness& bridge = *first;
        bridge.Start();
        const std::string missing = bridge.WaitUntilReady();
        if (!missing.empty()) {
            std::cerr << "relay_bench: the bridge did not get ready:" << missing << "\n";
            return 1;
        }

        // Warm both paths up first; the first 1,000 relayed messages give the
        // memory baseline.
        BareSendRate(bridge, 100);
        RelayRate(bridge, burst, 8, 100);
        const std::uint64_t rss_1k = bridge.ResidentKib();
        int relayed = burst;

        CallCpu call;
        const double bare = BareSendRate(bridge, messages, false, &call.bare_us);
        const double bare_fresh = BareSendRate(bridge, std::min(messages, 3000), true);
        const double tls = bench::TlsRoundTripRate(std::max(messages, 20000), kReferenceRequestBytes,
                                                   kReferenceAnswerBytes, &call.tls_us);
        call.hand_off = bench::MeasureHandOffs(20000);
        const CountedRelay counted_one = CountedRelayRate(bridge, messages, 1, 1);
        const CountedRelay counted_eight = CountedRelayRate(bridge, messages, 8, 10);
        const double relay = counted_one.rate;
        const double relay_many = counted_eight.rate;
        std::printf("KELTO->Taliq relay, one conversation: %9.0f msg/s\n", relay);
        std::printf("bare tq_sendmsg calls (reference):    %9.0f msg/s\n", bare);
        std::printf("ratio relay / bare:                   %9.2f\n", relay / bare);
        std::printf("KELTO->Taliq relay, 8 conversations:  %9.0f msg/s (ratio %.2f)\n", relay_many,
                    relay_many / bare);
        std::printf("bare calls, a fresh connection each:  %9.0f msg/s (relay / it: %.2f, 8 conversations %.2f)\n",
                    bare_fresh, relay / bare_fresh, relay_many / bare_fresh);
        PrintAgainstTlsReference(tls, bare, counted_one, counted_eight, call);

        // Paced at 10 % of the bare rate.
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(10.0 / bare));
        std::size_t sent_before = bridge.sent().Messages().size();
        const Spread to_taliq = SpreadOf(Delays(
            samples, period,
            [&](int i) {
                bridge.KeltoWrites("alice", "bob", e2e::ConversationId(2), "paced " + std::to_string(i));
            },
            [&](int i) { return bridge.sent().WaitForMessages(sent_before + i + 1, std::chrono::seconds(20)); }));
        const std::size_t delivered_before = bridge.kelto().Deliveries().size();
        const Spread to_kelto = SpreadOf(Delays(
            samples, period,
            [&](int i) {
                bridge.TaliqWrites(e2e::BridgeHarness::TaliqText(
                    "bob", {"alice"}, e2e::ConversationId(3), "pushed " + std::to_string(i)));
            },
            [&](int i) {
                return bridge.kelto().WaitForDeliveries(delivered_before + i + 1, std::chrono::seconds(20));
            }));
        std::printf("paced at %.0f msg/s (10 %% of bare), %d samples each:\n", 0.1 * bare, samples);
        std::printf("  KELTO event -> Taliq receipt:  median %6.2f ms, p99 %6.2f ms\n",
                    to_taliq.median, to_taliq.p99);
        std::printf("  push -> delivery into KELTO:   median %6.2f ms, p99 %6.2f ms\n",
                    to_kelto.median, to_kelto.p99);

        // Resident memory after the rest, against the baseline.
        relayed += 2 * messages + 2 * samples;
        const int rest = memory_messages - relayed;
        // Written in bursts of the baseline's size: a larger burst waits in the
        // send queues all at once and raises the high-water mark the resident
        // figure keeps, which is not growth with the messages relayed.
        const int chunk = burst;
        for (int done = 0; done < rest; done += chunk) {
            RelayRate(bridge, std::min(chunk, rest - done), 8, 100);
        }
        const std::uint64_t rss_n = bridge.ResidentKib();
        std::printf("service resident memory: %llu KiB after %d relayed, %llu KiB after %d (ratio %.2f)\n",
                    static_cast<unsigned long long>(rss_1k), burst,
                    static_cast<unsigned long long>(rss_n), std::max(memory_messages, relayed),
                    static_cast<double>(rss_n) / static_cast<double>(rss_1k));
        const int status = bridge.Stop();
        std::printf("service stopped with SIGTERM, exit status %d\n", status);
        first.reset();
        PrintJournalShare(options, messages, burst, relay, relay_many);
    } catch (const std::exception& error) {
        std::cerr << "relay_bench: " << error.what() << "\n";
        return 1;
    }
    curl_global_cleanup();
    return 0;
}
