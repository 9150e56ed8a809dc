// Stands in for KeltoTaliqService under the service runner. Its behaviour comes
// from files in $KTQ_STUB_DIR: each start appends a line to "starts"; with
// "crash" present it removes the file and dies of SIGABRT once running; with
// "pending" present it stays start-pending. SIGTERM stops it (exit 0); with
// "slow_stop" present it first reports stop-pending for a while and writes to
// "config_at_exit" whether "config/Config.cfg" was still there when it ended.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/service_control/service_control.h"

int main() {
    namespace fs = std::filesystem;
    using taliq::platform::ServiceRunState;
    const char* dir_text = std::getenv("KTQ_STUB_DIR");
    if (dir_text == nullptr) {
        return 2;
    }
    const fs::path dir = dir_text;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    std::ofstream(dir / "starts", std::ios::app) << getpid() << "\n";

    auto report = [](ServiceRunState state) {
        taliq::platform::ServiceStatus status;
        status.state = state;
        status.pid = getpid();
        std::error_code error;
        taliq::platform::ReportServiceStatus("KeltoTaliqService", status, error);
    };
    std::error_code error;
    report(fs::exists(dir / "pending", error) ? ServiceRunState::kStartPending
                                              : ServiceRunState::kRunning);
    if (fs::remove(dir / "crash", error)) {
        abort();
    }
    int signal = 0;
    sigwait(&stop, &signal);
    if (fs::exists(dir / "slow_stop", error)) {
        report(ServiceRunState::kStopPending);
        usleep(300 * 1000);
        std::ofstream(dir / "config_at_exit")
            << (fs::exists(dir / "config" / "Config.cfg", error) ? "present" : "gone");
    }
    report(ServiceRunState::kStopped);
    return 0;
}
