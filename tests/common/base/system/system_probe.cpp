// A program the tests install into a staged folder and run there: it reports
// its folders and version, starts the crash dumper, or crashes on purpose.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/base/log/log.h"
#include "common/base/thread/asio_thread.h"
#include "common/base/system/crash_dumper.h"
#include "common/base/system/folders.h"
#include "common/base/system/version.h"

#include "platform/system_info/version_record.h"

#ifdef PROBE_VERSION
#define PROBE_VERSION_RECORD(...) TALIQ_DEFINE_VERSION_RECORD(__VA_ARGS__)
PROBE_VERSION_RECORD(PROBE_VERSION);
#endif

namespace base = taliq::base;

namespace {

volatile bool g_forever = true;

// Recursion the compiler cannot turn into a loop.
int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (g_forever) {
        return Recurse(depth + 1) + frame[0];
    }
    return frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "folders") {
        std::cout << "module=" << base::GetModuleDir().string() << "\n"
                  << "root=" << base::GetRootDir().string() << "\n"
                  << "temp=" << base::GetTempDir().string() << "\n"
                  << "dump=" << base::GetDumpDir().string() << "\n"
                  << "config=" << base::GetConfigDir().string() << "\n"
                  << "version=" << base::GetModuleVersion() << "\n"
                  << "channel=" << base::ReadChannel() << "\n";
        return 0;
    }
    if (mode == "start-dumper") {
        base::InitializeLogging(base::GetRootDir() / "Logs", "", false);
        base::StartCrashDumper();
        base::ShutdownLogging();
        return 0;
    }
    if (mode == "overflow-in-worker") {
        base::StartCrashDumper();
        auto worker = std::make_shared<base::AsioThread>("LogicThread");
        worker->Start();
        worker->Post([] { std::printf("%d\n", Recurse(0)); });
        worker->Join();  // the overflow ends the process first
        return 0;
    }
    if (mode == "segv" || mode == "abort") {
        base::StartCrashDumper();
        if (mode == "abort") {
            std::abort();
        }
        // A real fault, but no null pointer that UBSan would stop at first.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        return 0;
    }
    std::fprintf(stderr, "usage: %s folders|start-dumper|segv|abort|overflow-in-worker\n", argv[0]);
    return 2;
}
