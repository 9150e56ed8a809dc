// The other end of the channel for the two-process tests.
//
//   Options (before the mode, --gid before --uid): --gid N, --uid N change the
//   peer's group and user; --log DIR logs into DIR.
//   ipc_peer [--uid N] [--log DIR] send <queue> <id:parameter>...
//       sends each record with InterprocessMessageSender on queue <queue>.
//   ipc_peer [--uid N] raw <queue> <size|id:parameter>...
//       writes each item as one mailslot message (a size gives that many
//       bytes of 0x7F), then sets the queue's event once.
//   ipc_peer [--log DIR] echo <base> <primary|secondary>
//       builds its end, sends every record back with its id plus 100, and
//       ends after a record with id -1. Prints "ready" once built.
//   ipc_peer [--log DIR] listen <base> <primary|secondary>
//       builds its end, prints "ready", waits for a line on its input ("quit",
//       or "expect N": first wait until N records arrived) and prints
//       "received N" before it ends.
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "common/base/ipc/global_event.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/log/log.h"
#include "common/base/thread/asio_thread.h"
#include "platform/mailslot/mailslot.h"
#include "platform/named_event/named_event.h"

using namespace taliq;

namespace {

bool ParseRecord(const std::string& text, base::InterprocessMessage& record) {
    auto colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    record.id = std::stoi(text.substr(0, colon));
    record.parameter = std::stoi(text.substr(colon + 1));
    return true;
}

int Send(const std::string& queue, const std::vector<std::string>& items) {
    base::InterprocessMessageSender sender(queue);
    for (const auto& item : items) {
        base::InterprocessMessage record;
        if (!ParseRecord(item, record)) {
            return 2;
        }
        sender.Send(record);
    }
    return 0;
}

int Raw(const std::string& queue, const std::vector<std::string>& items) {
    std::error_code error;
    auto event = base::CreateGlobalEvent(queue);
    auto mailslot =
        platform::MailslotWriter::Open("\\\\.\\mailslot\\" + queue + ".MessageQueue", error);
    if (!mailslot || !event) {
        return 3;
    }
    for (const auto& item : items) {
        base::InterprocessMessage record;
        bool written = false;
        if (ParseRecord(item, record)) {
            written = mailslot->Write(&record, sizeof(record), error);
        } else {
            std::string bytes(std::stoul(item), '\x7F');
            written = mailslot->Write(bytes.data(), bytes.size(), error);
        }
        if (!written) {
            return 4;
        }
    }
    return event->Set(error) ? 0 : 5;
}

int Serve(const std::string& mode, const std::string& base_name, bool primary) {
    auto thread = std::make_shared<base::AsioThread>("LogicThread");
    thread->Start();
    std::mutex mutex;
    std::condition_variable done;
    bool quit = false;
    std::atomic<int> received{0};
    {
        base::InterprocessMessageSource source(base_name, primary, thread);
        base::InterprocessMessageSource* end = &source;
        source.AddHandler([&, end](const base::InterprocessMessage& record) {
            ++received;
            if (mode != "echo") {
                return;
            }
            if (record.id == -1) {
                std::lock_guard lock(mutex);
                quit = true;
                done.notify_all();
                return;
            }
            end->Send(record.id + 100, record.parameter);
        });
        std::cout << "ready" << std::endl;
        if (mode == "echo") {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return quit; });
        } else {
            std::string line;
            std::getline(std::cin, line);
            if (line.rfind("expect ", 0) == 0) {
                // Returns as soon as they are there; the bound only ends a
                // run that went wrong.
                const int expected = std::stoi(line.substr(7));
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (received < expected && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            // Let a pass that is running end before counting.
            std::promise<void> drained;
            thread->Post([&] { drained.set_value(); });
            drained.get_future().wait();
            std::cout << "received " << received.load() << std::endl;
        }
    }
    thread->Stop();
    thread->Join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t at = 0;
    std::string log_folder;
    while (at + 1 < args.size() && args[at].rfind("--", 0) == 0) {
        if (args[at] == "--gid") {
            // Only this group, as an account that belongs to no other.
            const auto gid = static_cast<gid_t>(std::stoul(args[at + 1]));
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0) {
                std::perror("setgid");
                return 6;
            }
        } else if (args[at] == "--uid") {
            if (::setuid(static_cast<uid_t>(std::stoul(args[at + 1]))) != 0) {
                std::perror("setuid");
                return 6;
            }
        } else if (args[at] == "--log") {
            log_folder = args[at + 1];
        }
        at += 2;
    }
    if (args.size() < at + 2) {
        std::cerr << "usage: see the top of ipc_peer.cpp\n";
        return 2;
    }
    if (!log_folder.empty()) {
        base::InitializeLogging(log_folder, "", false);
    }
    const std::string mode = args[at];
    std::vector<std::string> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    int code = 2;
    if (mode == "send") {
        code = Send(rest[0], {rest.begin() + 1, rest.end()});
    } else if (mode == "raw") {
        code = Raw(rest[0], {rest.begin() + 1, rest.end()});
    } else if ((mode == "echo" || mode == "listen") && rest.size() == 2) {
        code = Serve(mode, rest[0], rest[1] == "primary");
    }
    if (!log_folder.empty()) {
        base::ShutdownLogging();
    }
    return code;
}
