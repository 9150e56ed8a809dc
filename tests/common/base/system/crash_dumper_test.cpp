/*
 * Checks the crash dumper from two sides. In the test process, StartCrashDumper gets its debugger
 * check, folder, handler and program path from the test, and the captured log shows how each start
 * ended. In staged copies of the probe program the real dumper runs, and the tests read its log or
 * the dump a crash left on disk. Those installs have a root of their own, so what is found there
 * comes from that install alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/base/system/crash_dumper_internal.h"
#include "common/base/system/staged_install.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::base {
namespace {

// Builds the whole log line, so a change in spacing or quoting fails the test. Both paths are
// quoted and the pid is not: pid 42 gives -e 42 followed by the quoted dump folder.
std::string ExpectedCommandLine(const std::filesystem::path& program,
                                const std::filesystem::path& dump, pid_t pid) {
    return "Crash report command line: \"" + program.string() + "\" -accepteula -e " +
           std::to_string(pid) + " \"" + dump.string() + "\"";
}

using test::ModeOf;

TEST(CrashDumperStart, LogsEachWayItCanEnd) {
    test::TempDir dir;
    const auto dump = dir / "root" / "dump";
    const auto blocked = dir / "blocked" / "dump";
    // A regular file at the folder's own path makes creating the directory fail with ENOTDIR,
    // which is the 20 in the expected "system:20".
    test::WriteFile(blocked, "a file where the folder should be");
    const auto program = dir / "root" / "bin" / "KeltoTaliqService";
    // StartCrashDumper runs inside the test process here, so the pid in the line is our own.
    const auto command_line = ExpectedCommandLine(program, dump, ::getpid());

    struct Case {
        const char* name;
        bool debugged;
        std::filesystem::path folder;
        int handler_error;  // 0: the handler starts
        bool started;
        std::vector<std::string> lines;
    };
    // The rows run in order and share one temp dir, so a folder left by one row is there for the
    // next. The two failures are logged differently: the folder error with its category, the
    // handler error as a bare number, 2 for ENOENT.
    const Case cases[] = {
        {"debugged",
         true,
         dump,
         0,
         false,
         {"The service is already being debugged, cannot start procdump."}},
        {"folder blocked",
         false,
         blocked,
         0,
         false,
         {"Create dump directory failed, cannot use crash report. Error: system:20."}},
        {"handler fails",
         false,
         dump,
         ENOENT,
         false,
         {command_line, "Create procdump failed. Error: 2."}},
        {"started", false, dump, 0, true, {command_line}},
    };
    for (const auto& c : cases) {
        bool handler_called = false;
        bool started;
        // Copied out of the capture inside the block, so the checks below run after the capture
        // has ended.
        std::vector<std::string> texts;
        {
            test::LogCapture log;
            started = internal::StartCrashDumper(internal::CrashDumperParts{
                [&] { return c.debugged; }, c.folder,
                [&](const std::filesystem::path& folder, std::error_code& error) {
                    handler_called = true;
                    // The folder has to exist before the handler is called, since the handler is
                    // what will write into it.
                    EXPECT_TRUE(std::filesystem::is_directory(folder));
                    // An error_code with value 0 means no error, so the "started" row reports
                    // success both here and in the return value.
                    error = std::error_code(c.handler_error, std::generic_category());
                    return c.handler_error == 0;
                },
                program});
            texts = log.Texts();
        }
        EXPECT_EQ(started, c.started) << c.name;
        EXPECT_EQ(texts, c.lines) << c.name;
        // The debugger check and the folder step each stop the start before the handler. Only
        // "handler fails" and "started" get past both: "debugged" fails the first half of this
        // condition, "folder blocked" the second.
        EXPECT_EQ(handler_called, !c.debugged && c.folder == dump) << c.name;
    }
    // Dumps hold process memory: the folder made for them is private.
    EXPECT_EQ(ModeOf(dump), 0700u);
}

TEST(CrashDumperStart, InAStagedInstallLogsTheCommandLineOrTheFolderError) {
    test::StagedInstall install(SYSTEM_PROBE);
    // This is the raw wait status: 0 means the program exited by itself with code 0, not that a
    // signal ended it.
    ASSERT_EQ(install.Run("start-dumper").status, 0);
    auto texts = test::ReadLogTexts(install.root() / "Logs");
    ASSERT_EQ(texts.size(), 1u);
    // "<program>" -accepteula -e <pid> "<root>/dump"
    const std::string prefix =
        "Crash report command line: \"" + install.program().string() + "\" -accepteula -e ";
    // An assertion, because the offsets below count from the end of this prefix.
    ASSERT_EQ(texts[0].rfind(prefix, 0), 0u) << texts[0];
    const std::string dump = " \"" + (install.root() / "dump").string() + "\"";
    // Strictly greater leaves at least one character for the pid, and keeps the unsigned
    // subtractions below from wrapping around.
    ASSERT_GT(texts[0].size(), prefix.size() + dump.size());
    EXPECT_EQ(texts[0].substr(texts[0].size() - dump.size()), dump) << texts[0];
    // Run does not hand back the child's pid, so the text between prefix and dump folder is only
    // checked to be digits.
    const std::string pid =
        texts[0].substr(prefix.size(), texts[0].size() - prefix.size() - dump.size());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
    EXPECT_TRUE(std::filesystem::is_directory(install.root() / "dump"));

    test::StagedInstall blocked(SYSTEM_PROBE);
    test::WriteFile(blocked.root() / "dump", "not a folder");
    // The probe returns 0 from this mode whatever the dumper did, so the failed start shows only
    // in the log.
    ASSERT_EQ(blocked.Run("start-dumper").status, 0);
    texts = test::ReadLogTexts(blocked.root() / "Logs");
    EXPECT_EQ(texts, std::vector<std::string>{
                         "Create dump directory failed, cannot use crash report. Error: "
                         "system:20."});
}

// Lists one level only, in no particular order. A missing folder throws, which fails the calling
// test.
std::vector<std::filesystem::path> FolderEntries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        entries.push_back(entry.path());
    }
    return entries;
}

TEST(CrashDump, AProgramThatCrashesLeavesOneCompleteDump) {
    struct Case {
        const char* mode;
        int signal;
        const char* signal_line;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "Signal: 11 SIGSEGV\n"},
        {"abort", SIGABRT, "Signal: 6 SIGABRT\n"},
        // The handler needs a stack of its own on a thread whose stack is full.
        {"overflow-in-worker", SIGSEGV, "Signal: 11 SIGSEGV\n"},
    };
    for (const auto& c : cases) {
        // A new install for each case, so the count of one below cannot include an earlier case's
        // dump.
        test::StagedInstall install(SYSTEM_PROBE);
        const auto result = install.Run(c.mode);
        // The signal still ends the program as it would have.
        ASSERT_TRUE(WIFSIGNALED(result.status)) << c.mode << " status " << result.status;
        EXPECT_EQ(WTERMSIG(result.status), c.signal) << c.mode;

        const auto dump_folder = install.root() / "dump";
        const auto entries = FolderEntries(dump_folder);
        // Exactly one entry also means that no partial or temporary file stays beside the dump.
        ASSERT_EQ(entries.size(), 1u) << c.mode;
        const auto& dump = entries[0];
        EXPECT_EQ(dump.extension(), ".dmp");
        EXPECT_EQ(dump.filename().string().rfind("KeltoTaliqService.", 0), 0u) << dump;
        EXPECT_EQ(ModeOf(dump), 0600u);
        EXPECT_EQ(ModeOf(dump_folder), 0700u);

        const auto text = test::ReadFile(dump);
        EXPECT_EQ(text.rfind("KeltoTaliq crash dump\n", 0), 0u);
        EXPECT_NE(text.find("Program: " + install.program().string() + "\n"), std::string::npos);
        EXPECT_NE(text.find(c.signal_line), std::string::npos) << c.mode;
        // rip is the x86-64 instruction pointer, so this check ties the test to that processor.
        EXPECT_NE(text.find("\n  rip 0x"), std::string::npos);
        EXPECT_NE(text.find("Backtrace:\n"), std::string::npos);
        EXPECT_NE(text.find(install.program().string() + "\n"), std::string::npos)
            << "the memory map names the program";
        // The closing line is the sign of a complete dump: one cut off while being written would
        // lack it. The size check below keeps the subtraction from wrapping around on a shorter
        // text.
        const std::string end = "End of dump\n";
        ASSERT_GE(text.size(), end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << c.mode;
    }
}

}  // namespace
}  // namespace taliq::base
