#pragma once

// One wizard per desktop user. The first instance holds a lock file and
// listens on a Unix socket, both in a folder only its user can enter; a later
// instance finds the lock taken, asks the first to show itself through the
// socket and ends. Main thread only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace taliq::ui {

inline constexpr const char* kActivateMessage = "Corvane.KeltoTaliqPlugin.ActivateApplication";

// <machine root>/run/wizard-<uid>, made 0700 when missing.
std::filesystem::path SingleInstanceFolder();

class SingleInstance {
public:
    enum class Outcome {
        kFirst,           // this process is the one instance
        kActivatedOther,  // another instance runs and was asked to show itself
        kOtherUnreachable,  // another instance holds the lock but did not answer
        kUnavailable,     // the folder or socket could not be set up (logged by the caller)
    };

    explicit SingleInstance(std::filesystem::path folder,
                            std::chrono::milliseconds connect_patience = std::chrono::milliseconds(5000));
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Outcome Acquire();
    // What went wrong, for kUnavailable and kOtherUnreachable.
    const std::string& error() const { return error_; }

    // The first instance: `on_activate` runs on the GLib main loop for every
    // activation request.
    void Listen(std::function<void()> on_activate);

private:
    bool CheckFolder();
    bool AskOtherToActivate();

    std::filesystem::path folder_;
    std::chrono::milliseconds connect_patience_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned watch_ = 0;
    std::function<void()> on_activate_;
    std::string error_;
};

}  // namespace taliq::ui
