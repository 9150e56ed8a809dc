#include "common/base/system/crash_dumper.h"

#include <unistd.h>

#include "common/base/log/log.h"
#include "common/base/system/crash_dumper_internal.h"
#include "common/base/system/folders.h"
#include "platform/crash_dumper/crash_dumper.h"
#include "platform/debugger/debugger.h"
#include "platform/system_info/system_info.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::base {

namespace internal {

bool StartCrashDumper(const CrashDumperParts& parts) {
    if (parts.debugger_present()) {
        LogRecord() << "The service is already being debugged, cannot start procdump.";
        return false;
    }
    // The dump is written by the program itself (its fatal-signal handler);
    // the line keeps the form of an outside dump tool's command line.
    std::string command_line = "\"" + parts.program.string() + "\" -accepteula -e " +
                               std::to_string(::getpid());
    // Dumps hold the process's memory: the folder is made private.
    std::error_code error;
    if (!platform::CreatePrivateFolders(parts.dump_dir, error)) {
        // The folder calls report the operating system's error numbers.
        LogRecord() << "Create dump directory failed, cannot use crash report. Error: "
                    << std::system_category().name() << ":" << error.value() << ".";
        return false;
    }
    command_line += " \"" + parts.dump_dir.string() + "\"";
    LogRecord() << "Crash report command line: " << command_line;
    if (!parts.start_handler(parts.dump_dir, error)) {
        LogRecord() << "Create procdump failed. Error: " << error.value() << ".";
        return false;
    }
    return true;
}

}  // namespace internal

void StartCrashDumper() {
    internal::StartCrashDumper(
        internal::CrashDumperParts{[] { return platform::IsDebuggerPresent(); }, GetDumpDir(),
                                   [](const std::filesystem::path& folder, std::error_code& error) {
                                       return platform::StartCrashHandler(folder, error);
                                   },
                                   platform::ExecutablePath()});
}

}  // namespace taliq::base
