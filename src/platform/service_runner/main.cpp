// KeltoTaliqServiceRunner [--daemon] <service name>
//
// Runs an installed service's program and restarts it after a failure, as its
// service record says; SIGTERM stops it. One runner per service: it holds a
// lock on run/<name>.runner for its whole life, which is how the others see
// that the service runs. With --daemon it leaves its first process at once and
// goes on in a session of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/machine_root/machine_root.h"
#include "platform/service_control/service_control.h"
#include "platform/service_control/service_manager.h"

int main(int argc, char** argv) {
    // What the runner and the service it starts make is closed to other accounts.
    ::umask(0027);
    bool daemon = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--daemon") == 0) {
        daemon = true;
        first = 2;
    }
    if (argc != first + 1) {
        return 2;
    }
    const std::string name = argv[first];
    auto runner_file = taliq::platform::ServiceStatusFile(name);
    if (runner_file.empty()) {
        return 2;
    }
    runner_file.replace_extension(".runner");
    std::error_code error;
    if (taliq::platform::MachineFolder("run", error).empty()) {
        return 1;
    }
    const int fd = ::open(runner_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return 1;  // another runner holds the service
    }
    auto write_pid = [fd](pid_t pid) {
        const std::string text = "pid=" + std::to_string(pid) + "\n";
        return ::ftruncate(fd, 0) == 0 &&
               ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    };
    if (daemon) {
        const pid_t child = ::fork();
        if (child < 0) {
            return 1;
        }
        if (child > 0) {
            // The lock goes on with the child: it shares this open file.
            _exit(write_pid(child) ? 0 : 1);
        }
        ::setsid();
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (null_fd > 2) {
                ::close(null_fd);
            }
        }
    } else if (!write_pid(::getpid())) {
        return 1;
    }
    return taliq::platform::RunServiceSupervisor(name);
}
