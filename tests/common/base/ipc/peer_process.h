#pragma once

// A child process started with an argument vector, its input and output on
// pipes, for the two-process channel tests.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace taliq::test {

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        if (failed != 0) {
            ::close(input[1]);
            ::close(output[0]);
            throw std::runtime_error("posix_spawn failed");
        }
        to_child_ = ::fdopen(input[1], "w");
        from_child_ = ::fdopen(output[0], "r");
    }

    ~PeerProcess() {
        if (to_child_)
            std::fclose(to_child_);
        if (from_child_)
            std::fclose(from_child_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // One line of the child's output without its line end; empty at its end.
    std::string ReadLine() {
        std::string line;
        int c;
        while ((c = std::fgetc(from_child_)) != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
        }
        return line;
    }

    // Everything the child writes until it closes its output.
    std::string ReadAll() {
        std::string all;
        int c;
        while ((c = std::fgetc(from_child_)) != EOF) {
            all.push_back(static_cast<char>(c));
        }
        return all;
    }

    void WriteLine(const std::string& line) {
        std::fputs((line + "\n").c_str(), to_child_);
        std::fflush(to_child_);
    }

    // The exit code, or -signal.
    int Wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    void Kill() {
        ::kill(pid_, SIGKILL);
        Wait();
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_child_ = nullptr;
    std::FILE* from_child_ = nullptr;
};

// Runs the peer to its end and returns its exit code.
inline int RunPeer(const std::vector<std::string>& args) {
    PeerProcess peer(args);
    return peer.Wait();
}

}  // namespace taliq::test
