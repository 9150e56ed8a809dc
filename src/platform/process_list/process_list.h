#pragma once

// Running processes, read from /proc, and ending one: the stand-in for process
// snapshots and TerminateProcess.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace taliq::platform {

struct ProcessEntry {
    pid_t pid = 0;
    // The program's file name as it was started (the last component of its
    // first argument), not the kernel's 15-character name. Empty for kernel
    // threads and processes that have ended.
    std::string name;
};

// Every process of this machine visible to this one, in /proc order. A
// process started under another machine root (KELTO_TALIQ_MACHINE_ROOT as it
// was started) belongs to another machine, as its registry and services do:
// two tests never see each other's KELTO server.
std::vector<ProcessEntry> ListProcesses();

// The executable a process runs; empty and `error` set when it cannot be read
// (the process belongs to someone else, or it ended).
std::filesystem::path ProcessExecutable(pid_t pid, std::error_code& error);

// Ends the process at once, as TerminateProcess does (SIGKILL). The caller
// does not wait for it.
bool KillProcess(pid_t pid, std::error_code& error);

}  // namespace taliq::platform
