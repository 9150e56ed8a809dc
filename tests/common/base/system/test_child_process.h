/*
 * Starts a program with its output tied to a pipe, reads the pipe until it closes, then collects
 * the exit status. StartChild and FinishChild are separate so that a test can act while the child
 * runs; RunChild does both at once. Each started child needs one FinishChild, which closes the
 * descriptor and reaps the process.
 */
#pragma once

// Runs helper programs for the tests: argument vectors, no shell.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace taliq::test {

struct ChildProcess {
    pid_t pid = -1;
    int output_fd = -1;  // the child's standard output
};

// The child's standard output is read by FinishChild; with `with_stderr` its
// standard error goes the same way.
inline ChildProcess StartChild(const std::vector<std::string>& arguments,
                               bool with_stderr = false) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of started programs. The copies made by
    // dup2 do not carry the flag, so the child keeps its output. A stray write end in another
    // child would hold off the end of file.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (with_stderr) {
        ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The pointers refer to the caller's strings, which outlive the spawn call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ChildProcess child;
    // The program must be given as a path, since PATH is not searched, and the list must not be
    // empty. Failure comes back as the result, not through errno.
    const int result = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (result != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    child.output_fd = pipe_fds[0];
    return child;
}

struct ChildResult {
    int status = 0;  // as waitpid reports it
    std::string output;
};

inline ChildResult FinishChild(ChildProcess& child) {
    ChildResult result;
    char buffer[4096];
    ssize_t got;
    // Read to the end before waiting: a child that fills the pipe would block and never exit. An
    // interrupted read is tried again; any other error keeps what has arrived so far.
    while ((got = ::read(child.output_fd, buffer, sizeof(buffer))) != 0) {
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(child.output_fd);
    while (::waitpid(child.pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

inline ChildResult RunChild(const std::vector<std::string>& arguments,
                            bool with_stderr = false) {
    auto child = StartChild(arguments, with_stderr);
    return FinishChild(child);
}

}  // namespace taliq::test
