/*
 * Checks how the plugin service is created, repaired, started, stopped and deleted, and which
 * program files it may run from. The fixture tests use the plugin functions with the records
 * backend, which runs a stub in a process of its own; files in a temporary folder steer the stub
 * and count its starts. Because the state changes in another process, those tests poll for it
 * instead of reading it once. The later tests work without the fixture on the systemd unit text,
 * on both service managers and on the check of the program's owner and permissions.
 */
#include "plugin/service/plugin_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/service_control/service_control.h"
#include "platform/service_control/service_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq {
namespace {

using test::Contains;

namespace fs = std::filesystem;

// The service records backend with the stub as "KeltoTaliqService" in a
// program folder of its own.
class PluginServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        // The stub is copied under the service's name, because the service definition is expected
        // to point to that name in the program folder.
        fs::copy_file(STUB_SERVICE, bin_ / kPluginServiceName);
        ::setenv("KTQ_STUB_DIR", dir_.path().c_str(), 1);
        std::error_code error;
        // A record may be left from an earlier run, and the first test needs the service to be
        // missing. Having nothing to uninstall is fine, so the error is not looked at.
        platform::UninstallService(kPluginServiceName, error);
        PluginServiceOptions options;
        options.program_dir = bin_;
        // A short delay keeps the crash test quick. The value also turns up in the service record
        // as failure_restart_ms.
        options.restart_ms = 100;
        // The copied program lies in a temporary folder; the check has its
        // own test below.
        options.check_program_safety = false;
        // The rights are asked for through a function that reads administrator_ at the time of the
        // call, so a test can take them away after SetUp.
        options.manager = platform::MakeRecordsServiceManager(
            {.is_administrator = [this] { return administrator_; }, .runner = SERVICE_RUNNER});
        SetPluginServiceOptions(options);
    }

    void TearDown() override {
        // Leave no runner behind: the next test's start is refused while the
        // runner still holds the service, also after its program stopped.
        StopPluginService();
        // The program being stopped is not enough, as the runner may hold the service a little
        // longer. Both must be over before the next test.
        EXPECT_TRUE(test::WaitFor("the runner to let the service go", [] {
            return !IsPluginServiceRunning() && !platform::IsRecordsServiceHeld(kPluginServiceName);
        }));
        // The options hold a function that points to this fixture, so they are replaced before it
        // is destroyed.
        SetPluginServiceOptions({});
    }

    // The stub leaves one line per start. Before the first start the file does not exist, the
    // stream yields no lines and the result is 0.
    int Starts() {
        std::ifstream in(dir_ / "starts");
        int count = 0;
        std::string line;
        while (std::getline(in, line)) {
            ++count;
        }
        return count;
    }

    test::TempDir dir_{"wizsvc"};
    // Built from dir_, so it must be declared after it: members are initialised in the order of
    // their declaration.
    fs::path bin_ = dir_ / "bin";
    bool administrator_ = true;
};

TEST_F(PluginServiceTest, AMissingServiceIsCreatedStartedAndStopped) {
    test::LogCapture log;
    EXPECT_FALSE(IsPluginServiceRunning());
    // True means that the start was accepted, not that the service is up, which is why the next
    // line waits.
    ASSERT_TRUE(StartPluginService());
    ASSERT_TRUE(test::WaitFor("the service running", [] { return IsPluginServiceRunning(); }));

    std::error_code error;
    auto record = platform::QueryService(kPluginServiceName, error);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->display_name, "KELTO Server Taliq Plugin Service");
    // The recorded path is in double quotes, so a folder with spaces in its name stays part of the
    // one program path.
    EXPECT_EQ(record->binary_path, "\"" + (bin_ / kPluginServiceName).string() + "\"");
    EXPECT_EQ(record->start_type, "auto");
    EXPECT_EQ(record->failure_restart_ms, 100u);

    // A second start finds it running.
    EXPECT_FALSE(StartPluginService());
    // The refused start did not launch a second program.
    EXPECT_EQ(Starts(), 1);

    ASSERT_TRUE(StopPluginService());
    ASSERT_TRUE(test::WaitFor("the service no longer running", [] { return !IsPluginServiceRunning(); }));
    // Not running is weaker than stopped, since a service that is still stopping is not running
    // either. The stop below should meet a service that has reported its end.
    ASSERT_TRUE(test::WaitFor("the service reporting stopped", [] {
        std::error_code e;
        auto status = platform::ReadServiceStatus(kPluginServiceName, e);
        return status && status->state == platform::ServiceRunState::kStopped;
    }));
    // Stopping it again: it does not run.
    ASSERT_TRUE(test::WaitFor("a stop refused as not running", [] { return !StopPluginService(); }));

    auto lines = log.Texts();
    // 1056 and 1062 are the Windows service codes for a service that is already running and one
    // that is not active. They tell the refused calls from other failures, as both return plain
    // false.
    EXPECT_TRUE(Contains(lines, "StartPluginService, start service failed. Error: 1056."));
    EXPECT_TRUE(Contains(lines, "StopPluginService, stop service failed. Error: 1062."));
}

TEST_F(PluginServiceTest, StartPutsBackAChangedDefinition) {
    // The record has the right name but a different display name, program and start type, so the
    // start finds an existing service whose definition does not match.
    platform::ServiceConfig changed;
    changed.name = kPluginServiceName;
    changed.display_name = "Something else";
    changed.binary_path = "\"/usr/bin/false\"";
    changed.start_type = "demand";
    std::error_code error;
    ASSERT_TRUE(platform::InstallService(changed, error));

    ASSERT_TRUE(StartPluginService());
    auto record = platform::QueryService(kPluginServiceName, error);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->display_name, "KELTO Server Taliq Plugin Service");
    EXPECT_EQ(record->binary_path, "\"" + (bin_ / kPluginServiceName).string() + "\"");
    EXPECT_EQ(record->start_type, "auto");
    // Reaching the running state shows that the corrected program was started, since
    // /usr/bin/false would have ended at once.
    EXPECT_TRUE(test::WaitFor("the service running", [] { return IsPluginServiceRunning(); }));
}

TEST_F(PluginServiceTest, AServiceThatCrashesIsStartedAgain) {
    // With this file present the stub crashes on its first start. The file is gone by the second
    // one, so that start stays up and the count settles at 2.
    test::WriteFile(dir_ / "crash", "");
    ASSERT_TRUE(StartPluginService());
    ASSERT_TRUE(test::WaitFor("the second start running",
                              [this] { return Starts() == 2 && IsPluginServiceRunning(); }));
    EXPECT_FALSE(fs::exists(dir_ / "crash"));
}

TEST_F(PluginServiceTest, AServiceStillStartingIsNotRunning) {
    // With this file present the stub stays in the start pending state, which gives the test time
    // to look at it.
    test::WriteFile(dir_ / "pending", "");
    ASSERT_TRUE(StartPluginService());
    ASSERT_TRUE(test::WaitFor("the service reporting start pending", [] {
        std::error_code e;
        auto status = platform::ReadServiceStatus(kPluginServiceName, e);
        return status && status->state == platform::ServiceRunState::kStartPending;
    }));
    EXPECT_FALSE(IsPluginServiceRunning());
    // It is started all the same: starting again is refused.
    EXPECT_FALSE(StartPluginService());
}

TEST_F(PluginServiceTest, WithoutAdministratorRightsEveryOperationFailsFirst) {
    // The rights are taken away after SetUp, so the backend was created normally and only the
    // calls below are refused.
    administrator_ = false;
    test::LogCapture log;
    EXPECT_FALSE(StartPluginService());
    EXPECT_FALSE(StopPluginService());
    EXPECT_FALSE(IsPluginServiceRunning());
    std::error_code error;
    // The failed start must not leave a service record behind.
    EXPECT_FALSE(platform::QueryService(kPluginServiceName, error));
    auto lines = log.Texts();
    // 5 is the Windows code for access denied. It is logged for opening the service control
    // manager, so the calls stopped before they looked at the service.
    EXPECT_TRUE(Contains(lines, "StartPluginService, open service control manager failed. Error: 5."));
    EXPECT_TRUE(Contains(lines, "StopPluginService, open service control manager failed. Error: 5."));
    // Gives the rights back for TearDown, which calls StopPluginService again.
    administrator_ = true;
}

TEST(ServiceUnitFile, IsTheShippedUnit) {
    platform::ServiceDefinition definition;
    definition.name = kPluginServiceName;
    definition.display_name = kPluginServiceDisplayName;
    definition.program = "/opt/kelto-taliq/bin/KeltoTaliqService";
    definition.failure_restart_ms = kPluginServiceRestartMs;
    // The shipped file, less its comment lines.
    std::string golden;
    // The shipped file is the reference, so a change to the generated text or to that file must be
    // made in both.
    std::istringstream shipped(test::ReadFile(fs::path(GOLDEN_DIR) / "KeltoTaliqService.service"));
    for (std::string line; std::getline(shipped, line);) {
        // rfind with position 0 looks only at the first character. Lines that start with # are
        // dropped, while empty lines stay and are part of the comparison.
        if (line.rfind('#', 0) != 0) {
            golden += line + "\n";
        }
    }
    EXPECT_EQ(platform::SystemdUnitText(definition), golden);

    // What systemd would expand is escaped.
    definition.program = "/opt/a\"b%c$d\\e/KeltoTaliqService";
    const std::string text = platform::SystemdUnitText(definition);
    EXPECT_NE(text.find("ExecStart=\"/opt/a\\\"b%%c$$d\\\\e/KeltoTaliqService\"\n"),
              std::string::npos)
        << text;
}

// Runs a command line through the shell; its standard output and error, and
// its exit status (-1 when it could not run).
std::pair<int, std::string> Shell(const std::string& command) {
    std::string output;
    // The redirection is added to the end of the command, so messages written to standard error
    // land in the same output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, output};
    }
    char buffer[512];
    // A line longer than the buffer arrives in pieces, which are simply joined again.
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status of its own and also gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The unit as the wizard writes it for a real program, with folders that need
// quoting, is one systemd takes without a complaint and rates 5.0 or lower.
TEST(ServiceUnitFile, SystemdAcceptsItAndRatesItsExposureAtMostFive) {
    // The test depends on a tool that not every system has, so it is skipped without it instead of
    // failing.
    if (Shell("command -v systemd-analyze").first != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    test::TempDir dir("wizunit");
    fs::create_directories(dir / "root" / "bin");
    // systemd-analyze verify also looks at the program named in ExecStart, so a real executable
    // has to be there.
    fs::copy_file(STUB_SERVICE, dir / "root" / "bin" / "KeltoTaliqService");
    platform::ServiceDefinition definition;
    definition.name = kPluginServiceName;
    definition.display_name = kPluginServiceDisplayName;
    definition.program = dir / "root" / "bin" / "KeltoTaliqService";
    definition.failure_restart_ms = kPluginServiceRestartMs;
    // Spaces, quotes and a percent sign in one folder name exercise the quoting and the escaping
    // together.
    definition.kelto_install_dir = dir / "KELTO Server \"5%\"";
    const fs::path unit = dir / "KeltoTaliqService.service";
    test::WriteFile(unit, platform::SystemdUnitText(definition));

    const auto verify = Shell("systemd-analyze verify '" + unit.string() + "'");
    EXPECT_EQ(verify.first, 0) << verify.second;
    // The tool can print a warning and still exit with 0, so the output has to be empty as well.
    EXPECT_EQ(verify.second, "");

    // The offline mode rates the unit file itself, so the service need not be installed.
    const auto security = Shell("systemd-analyze security --offline=true '" + unit.string() + "'");
    const std::string marker = "Overall exposure level for KeltoTaliqService.service: ";
    const auto at = security.second.find(marker);
    ASSERT_NE(at, std::string::npos) << security.second;
    // strtod reads the number behind the marker and stops at the text after it. If there is no
    // number it returns 0, which the next check catches.
    const double exposure = std::strtod(security.second.c_str() + at + marker.size(), nullptr);
    EXPECT_GT(exposure, 0.0);
    EXPECT_LE(exposure, 5.0) << security.second;
    // Every setting the service's own work allows is there.
    for (const char* setting :
         {"NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectHome=yes", "ProtectSystem=strict",
          "ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectKernelLogs=yes",
          "ProtectControlGroups=yes", "ProtectClock=yes", "ProtectHostname=yes",
          "RestrictSUIDSGID=yes", "RestrictRealtime=yes", "RestrictNamespaces=yes",
          "LockPersonality=yes", "SystemCallArchitectures=native", "UMask=0027",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"}) {
        // The line breaks on both sides make this match a whole line, so a setting with a longer
        // value does not pass for the expected one.
        EXPECT_NE(test::ReadFile(unit).find(std::string("\n") + setting + "\n"),
                  std::string::npos)
            << setting;
    }
    // The writable paths are the folder above the program's bin, the state folder and the KELTO
    // folder. The leading minus makes systemd ignore a path that does not exist. In the KELTO
    // folder's name the quotes get a backslash and 5% becomes 5%%.
    EXPECT_NE(test::ReadFile(unit).find("ReadWritePaths=\"-" + (dir / "root").string() +
                                        "\" \"-/var/lib/kelto-taliq\" \"-" + dir.path().string() +
                                        "/KELTO Server \\\"5%%\\\"\"\n"),
              std::string::npos)
        << test::ReadFile(unit);
}

// A unit that is stopping is neither running nor stopped: settings the
// service reads must wait for "inactive" or "failed".
TEST(SystemdServiceManager, AStoppingUnitIsNeitherRunningNorStopped) {
    test::TempDir dir("wizsysd");
    const fs::path state = dir / "state";
    const fs::path systemctl = dir / "systemctl";
    // A small script takes the place of systemctl. It answers only is-active, prints the word from
    // the state file and exits with 0 only for "active", as the real command does. Any other
    // command fails.
    test::WriteFile(systemctl, "#!/bin/sh\n[ \"$1\" = is-active ] || exit 1\n"
                               "s=$(cat '" + state.string() + "')\necho \"$s\"\n"
                               "[ \"$s\" = active ]\n");
    ::chmod(systemctl.c_str(), 0755);
    auto manager = platform::MakeSystemdServiceManager({.systemctl = systemctl});
    // IsStopped is not the opposite of IsRunning: both are false for "activating" and
    // "deactivating". A unit that systemd does not know counts as stopped.
    const struct {
        const char* state;
        bool running;
        bool stopped;
    } cases[] = {
        {"active", true, false},       {"activating", false, false},
        {"deactivating", false, false}, {"inactive", false, true},
        {"failed", false, true},        {"unknown", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The same manager serves every row, so each answer must come from a new call and not from
        // a remembered state.
        test::WriteFile(state, c.state);
        EXPECT_EQ(manager->IsRunning("KeltoTaliqService"), c.running);
        EXPECT_EQ(manager->IsStopped("KeltoTaliqService"), c.stopped);
    }
}

// Deleting a unit: disabled while its file is there, the file removed, the
// manager told; a unit that is not there is the missing-service code.
TEST(SystemdServiceManager, DeleteDisablesAndRemovesTheUnit) {
    test::TempDir dir("wizsysdel");
    const fs::path calls = dir / "calls";
    const fs::path systemctl = dir / "systemctl";
    const fs::path units = dir / "units";
    fs::create_directories(units);
    // The script writes down its arguments and lets disable fail once the unit file is gone.
    // Removing the file before disabling the unit would therefore show up as an error.
    test::WriteFile(systemctl, "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n"
                               "[ \"$1\" = disable ] && [ ! -f '" + (units / "KeltoTaliqService.service").string() +
                               "' ] && exit 1\nexit 0\n");
    ::chmod(systemctl.c_str(), 0755);
    auto manager = platform::MakeSystemdServiceManager({.unit_dir = units, .systemctl = systemctl});
    EXPECT_EQ(manager->Delete("KeltoTaliqService"), platform::kErrorServiceDoesNotExist);
    platform::ServiceDefinition definition;
    definition.name = "KeltoTaliqService";
    definition.program = "/opt/kelto-taliq/bin/KeltoTaliqService";
    ASSERT_EQ(manager->CreateService(definition), platform::kErrorSuccess);
    // Creating the service also calls systemctl, so the journal is emptied to leave only what
    // Delete does.
    fs::remove(calls);
    EXPECT_EQ(manager->Delete("KeltoTaliqService"), platform::kErrorSuccess);
    EXPECT_FALSE(fs::exists(units / "KeltoTaliqService.service"));
    // The order counts: disable needs the unit file, and the reload has to follow its removal for
    // systemd to forget the unit. The commands use the full unit name, although the caller passes
    // it without the suffix.
    EXPECT_EQ(test::ReadFile(calls), "disable KeltoTaliqService.service\ndaemon-reload\n");
    EXPECT_EQ(manager->OpenService("KeltoTaliqService"), platform::kErrorServiceDoesNotExist);
}

TEST(RecordsServiceManager, DeleteRemovesTheRecordAndItsState) {
    auto manager = platform::MakeRecordsServiceManager({.is_administrator = [] { return true; }});
    platform::ServiceDefinition definition;
    definition.name = "KeltoTaliqDeleteTest";
    definition.program = "/opt/kelto-taliq/bin/KeltoTaliqService";
    EXPECT_EQ(manager->Delete(definition.name), platform::kErrorServiceDoesNotExist);
    ASSERT_EQ(manager->CreateService(definition), platform::kErrorSuccess);
    std::error_code error;
    // Reporting a status first gives the service a status file, so the check below shows that
    // Delete removes it along with the record.
    ASSERT_TRUE(platform::ReportServiceStatus(definition.name, {}, error));
    EXPECT_EQ(manager->Delete(definition.name), platform::kErrorSuccess);
    EXPECT_FALSE(fs::exists(platform::ServiceConfigFile(definition.name)));
    EXPECT_FALSE(fs::exists(platform::ServiceStatusFile(definition.name)));
    EXPECT_EQ(manager->OpenService(definition.name), platform::kErrorServiceDoesNotExist);
}

TEST(ServiceProgramSafety, OnlyRootCanChangeTheProgramAndItsFolders) {
    test::TempDir dir("wizsafe");
    // Creating files that belong to root and handing them to another user both need root, so the
    // test stops here without it.
    ASSERT_EQ(::getuid(), 0u) << "these cases need root";
    const fs::path folder = dir / "opt";
    const fs::path program = folder / "KeltoTaliqService";
    fs::create_directories(folder);
    test::WriteFile(program, "x");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    std::string reason;
    // The temporary folders lie under /tmp, which everybody may write but
    // whose sticky bit protects what root put there.
    EXPECT_TRUE(platform::IsSafeServiceProgram(program, reason)) << reason;

    // spoil breaks one property of the folder or the program, and mend puts exactly that back.
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const Case cases[] = {
        {"group-writable folder", [&] { ::chmod(folder.c_str(), 0775); },
         [&] { ::chmod(folder.c_str(), 0755); }},
        {"world-writable program", [&] { ::chmod(program.c_str(), 0757); },
         [&] { ::chmod(program.c_str(), 0755); }},
        {"program of another user", [&] { (void)::chown(program.c_str(), 65534, 0); },
         [&] { (void)::chown(program.c_str(), 0, 0); }},
        {"folder of another user", [&] { (void)::chown(folder.c_str(), 65534, 0); },
         [&] { (void)::chown(folder.c_str(), 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_FALSE(platform::IsSafeServiceProgram(program, reason));
        c.mend();
        // Passing again after mend shows that the refusal came from this one change, and that the
        // next row starts from an accepted state.
        EXPECT_TRUE(platform::IsSafeServiceProgram(program, reason)) << reason;
    }
    const fs::path link = folder / "link";
    fs::create_symlink(program, link);
    // The program behind the link passes the check, yet the link itself is refused. A path where
    // nothing exists is refused too.
    EXPECT_FALSE(platform::IsSafeServiceProgram(link, reason));
    EXPECT_FALSE(platform::IsSafeServiceProgram(folder / "missing", reason));
}

}  // namespace
}  // namespace taliq
