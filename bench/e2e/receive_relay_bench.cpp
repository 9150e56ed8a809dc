// Taliq -> KELTO through the running service while its journal cannot be
// opened (another program holds the file, the run before left it nothing to
// deliver), beside the same relay with the journal open, in the same run:
//   - texts per second, written at once into Taliq, until KELTO took the last;
//     in one conversation and in 8;
//   - how often "Config.cfg" was saved per text: without its file the service
//     keeps its place there, moved past each text once KELTO has taken every
//     one before it.
// Rounds alternate the two modes (the order turned each round) on one pair of
// peers, and the figures are the rounds' medians.
//
//   receive_relay_bench [--messages N] [--rounds N]
// RECEIVE_RELAY_BENCH_SERVICE_PROGRAM names another build's KeltoTaliqService;
// RECEIVE_RELAY_BENCH_WORK_DIR keeps the run's folders there.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bridge_harness.h"
#include "support/journal_holder.h"
#include "support/wait.h"

namespace {

using namespace taliq;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Counts the saves of "Config.cfg" (each a rename onto it) in a folder from
// its making to each Take, read as they come: the kernel's queue holds a few
// thousand. Both ends of a rename are watched, or the kernel folds a run of
// the same event into one.
class SaveCounter {
public:
    explicit SaveCounter(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
        reader_ = std::thread([this] { Read(); });
    }
    ~SaveCounter() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    SaveCounter(const SaveCounter&) = delete;
    SaveCounter& operator=(const SaveCounter&) = delete;

    // The saves since the last Take.
    std::size_t Take() {
        // What is queued now is read first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (overflowed_) {
            throw std::runtime_error("the watch on Config.cfg overflowed");
        }
        return saves_.exchange(0);
    }

private:
    void Read() {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const ssize_t read = ::read(fd_, buffer, sizeof(buffer));
            for (ssize_t at = 0; at < read;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW) {
                    overflowed_ = true;
                }
                if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
                    std::strcmp(event->name, "Config.cfg") == 0) {
                    ++saves_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> overflowed_{false};
    std::atomic<std::size_t> saves_{0};
    std::thread reader_;
};

// Starts the service again and waits until this run bound its push token
// and registered its KELTO application.
void Restart(e2e::BridgeHarness& bridge) {
    const std::string bound = "[TaliqListener] Bind gap token succeeded.";
    const std::size_t before = bridge.CountLogLines(bound);
    bridge.Start();
    const bool ready = test::WaitUntil(
        [&] {
            const auto apps = bridge.kelto().Applications();
            return bridge.CountLogLines(bound) > before &&
                   std::any_of(apps.begin(), apps.end(),
                               [](const auto& app) { return app.kind == "api" && app.advised; });
        },
        std::chrono::seconds(60));
    if (!ready) {
        throw std::runtime_error("the service did not come back");
    }
}

// `count` Taliq texts in `conversations` conversations, written at once;
// texts per second until KELTO took the last.
double ReceiveRate(e2e::BridgeHarness& bridge, int count, int conversations) {
    static int written = 0;
    const std::size_t before = bridge.kelto().Deliveries().size();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        bridge.TaliqWrites(e2e::BridgeHarness::TaliqText(
            "bob", {"alice"}, e2e::ConversationId(200 + i % conversations),
            "received " + std::to_string(++written)));
    }
    if (!bridge.kelto().WaitForDeliveries(before + count, std::chrono::seconds(120))) {
        throw std::runtime_error("not every text reached KELTO: " +
                                 std::to_string(bridge.kelto().Deliveries().size() - before) +
                                 " of " + std::to_string(count));
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Mode {
    std::vector<double> one;
    std::vector<double> eight;
    std::size_t saves = 0;
    std::size_t texts = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int messages = 2000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (arg == "--messages") {
            messages = value;
        } else if (arg == "--rounds") {
            rounds = value;
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        e2e::BridgeOptions options;
        options.program = KELTO_TALIQ_SERVICE_PROGRAM;
        if (const char* program = std::getenv("RECEIVE_RELAY_BENCH_SERVICE_PROGRAM")) {
            options.program = program;
        }
        if (const char* keep = std::getenv("RECEIVE_RELAY_BENCH_WORK_DIR")) {
            options.work_dir = keep;
        }
        e2e::BridgeHarness bridge(options);
        bridge.Start();
        const std::string missing = bridge.WaitUntilReady();
        if (!missing.empty()) {
            std::cerr << "receive_relay_bench: the bridge did not get ready:" << missing << "\n";
            return 1;
        }
        ReceiveRate(bridge, 200, 8);
        const auto journal = bridge.root() / "journal" / "MessageJournal.db";
        SaveCounter saves(bridge.settings_file().parent_path());
        Mode open;
        Mode held;
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool holding = (turn == 0) == (round % 2 == 0);
                if (bridge.Stop() != 0) {
                    throw std::runtime_error("the service's stop failed");
                }
                std::unique_ptr<test::JournalFileHolder> holder;
                if (holding) {
                    holder = std::make_unique<test::JournalFileHolder>(journal);
                    if (!holder->holding()) {
                        throw std::runtime_error("the journal cannot be held");
                    }
                }
                Restart(bridge);
                Mode& mode = holding ? held : open;
                saves.Take();
                mode.one.push_back(ReceiveRate(bridge, messages, 1));
                mode.eight.push_back(ReceiveRate(bridge, messages, 8));
                mode.saves += saves.Take();
                mode.texts += 2 * static_cast<std::size_t>(messages);
            }
        }
        if (bridge.Stop() != 0) {
            throw std::runtime_error("the service's stop failed");
        }
        const auto describe = [](const char* name, const Mode& mode) {
            std::printf("%s: one conversation %6.0f text/s, 8 conversations %6.0f text/s; "
                        "Config.cfg saved %.3f times per text\n",
                        name, Median(mode.one), Median(mode.eight),
                        mode.texts ? static_cast<double>(mode.saves) / mode.texts : 0.0);
        };
        std::printf("Taliq->KELTO relay, %d texts written at once, %d rounds (medians):\n", messages,
                    rounds);
        describe("journal open (reference)    ", open);
        describe("journal held by another     ", held);
        std::printf("ratio held / open: one conversation %.2f, 8 conversations %.2f\n",
                    Median(held.one) / Median(open.one), Median(held.eight) / Median(open.eight));
    } catch (const std::exception& error) {
        std::cerr << "receive_relay_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
