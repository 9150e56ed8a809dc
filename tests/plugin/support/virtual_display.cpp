/*
 * Makes sure that tests have a display GTK can use. The first call to EnsureDisplay keeps a
 * non-empty DISPLAY or starts an Xvfb, which puts its own display number into DISPLAY, and then
 * initialises GTK on it. The outcome is kept as a string, so later calls repeat the first answer
 * without trying again.
 */
#include "plugin/support/virtual_display.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace taliq::test {
namespace {

// Returns the first executable match, or an empty string. For "/usr/bin:/bin" it tries positions 0
// to 8, then 9 to 13; start becomes 14, past the size, and the loop ends.
std::string FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        end = end == std::string::npos ? folders.size() : end;
        std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

class Xvfb {
public:
    Xvfb() {
        const std::string program = FindInPath("Xvfb");
        if (program.empty()) {
            error_ = "no DISPLAY and no Xvfb (install xvfb)";
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            error_ = "pipe failed";
            return;
        }
        // Xvfb writes the display number it chose to the descriptor.
        const std::string fd_text = std::to_string(fds[1]);
        std::vector<std::string> args = {program, "-displayfd", fd_text, "-screen", "0",
                                         "1024x768x24", "-nolisten", "tcp"};
        // These pointers refer into args, which must stay unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addclose(&actions, fds[0]);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            // After a failed spawn the pid is not reliable, and the destructor acts on it.
            pid_ = -1;
            error_ = "Xvfb could not be started";
            return;
        }
        std::string number;
        char c = 0;
        // Blocks until Xvfb has chosen a number. The parent closed its own write end above, so a
        // child that dies early gives end of file instead of an endless wait.
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb gave no display";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~Xvfb() {
        // Without this check a pid of -1 would send the signal to every process this one may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace

std::string EnsureDisplay() {
    static const std::string error = [] {
        // Static, so the server outlives this initialiser and is stopped at exit.
        static std::unique_ptr<Xvfb> xvfb;
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            xvfb = std::make_unique<Xvfb>();
            if (!xvfb->error().empty()) {
                return xvfb->error();
            }
        }
        // Unlike gtk_init, this returns false instead of ending the process.
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::string("GTK cannot open the display ") + std::getenv("DISPLAY");
        }
        return std::string();
    }();
    return error;
}

}  // namespace taliq::test
