#include "common/base/system/crash_dumper.h"

#include <unistd.h>

#include "common/base/log/log.h"
#include "common/base/system/crash_dumper_internal.h"
#include "common/base/system/folders.h"
#include "platform/crash_dumper/crash_dumper.h"
#include "platform/debugger/debugger.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::base {

namespace internal {

bool StartCrashDumper(const CrashDumperParts& parts) {
    if (parts.debugger_present()) {
        LogRecord() << "The service is already being debugged, cannot start procdump.";
        return false;
    }
    const std::string command_line =
        "crash handler -e " + std::to_string(::getpid()) + " \"" + parts.dump_dir.string() + "\"";
    // Dumps hold the process's memory: the folder is made private.
    std::error_code error;
    if (!platform::CreatePrivateFolders(parts.dump_dir, error)) {
        LogRecord() << "Create dump directory failed, cannot use crash report. Error: "
                    << error.category().name() << ":" << error.value() << ".";
        return false;
    }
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
                                   }});
}

}  // namespace taliq::base
