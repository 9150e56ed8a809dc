// The uninstaller the wizard's "卸载插件" runs, against a staged root whose
// service runs under the service records backend: afterwards the service is
// stopped and nothing the installation and its programs made is left but
// what the administrator keeps (settings and logs).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e/bridge_harness.h"
#include "e2e/wizard_install.h"
#include "platform/machine_root/machine_root.h"
#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "platform/service_control/service_manager.h"
#include "plugin/service/plugin_service.h"
#include "plugin/startup/single_instance.h"
#include "plugin/startup/wizard_startup.h"
#include "service/program/registration.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool KeyExists(const std::string& key) {
    std::error_code error;
    const fs::path file = platform::RegistryKeyFile(key);
    return !file.empty() && fs::exists(file, error);
}

TEST(WizardUninstallTest, TheUninstallerStopsTheServiceAndRemovesWhatTheProgramsMade) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the uninstaller takes a service off the machine, which only root may do";
    }
    BridgeOptions options;
    options.program = KELTO_TALIQ_SERVICE_PROGRAM;
    BridgeHarness bridge(options);
    const fs::path bin = bridge.root() / "bin";
    InstallWizardBeside(bin);

    // As an installation in use leaves the machine: the service registered
    // and running under its runner, the wizard's key and its instance folder.
    bridge.RegisterAsService();
    auto manager = platform::MakeRecordsServiceManager({.is_administrator = [] { return true; },
                                                        .runner = bin / "KeltoTaliqServiceRunner"});
    // Whatever state a failed run leaves it in, the service under its runner
    // is stopped: left behind, it would live on and retry its connections.
    struct StopLeftService {
        ~StopLeftService() {
            if (platform::IsRecordsServiceHeld(kPluginServiceName)) {
                platform::MakeRecordsServiceManager()->Stop(kPluginServiceName);
                test::WaitUntil([] { return !platform::IsRecordsServiceHeld(kPluginServiceName); });
            }
        }
    } stop_left_service;
    ASSERT_EQ(manager->Start(kPluginServiceName), platform::kErrorSuccess);
    // The runner daemonises into a session of its own: beside CPU-bound work
    // in the test's session it may wait long for its first slice.
    ASSERT_TRUE(test::WaitFor("the service running under its runner",
                              [&] { return manager->IsRunning(kPluginServiceName); }));
    std::error_code error;
    const auto status = platform::ReadServiceStatus(kPluginServiceName, error);
    ASSERT_TRUE(status && status->pid > 0);
    const pid_t service_pid = static_cast<pid_t>(status->pid);
    ASSERT_TRUE(ui::WriteInstallInfo("1.2.3.4", bridge.root()));
    {
        ui::SingleInstance instance(ui::SingleInstanceFolder());
        ASSERT_EQ(instance.Acquire(), ui::SingleInstance::Outcome::kFirst);
    }
    ASSERT_TRUE(KeyExists(service::AppIdKey(false)));
    ASSERT_TRUE(KeyExists(ui::kWizardRegistryKey));
    ASSERT_TRUE(fs::exists(platform::ServiceConfigFile(kPluginServiceName)));

    const fs::path output = bridge.root().parent_path() / "uninstall.out";
    const int exit_status = ExitStatusOf(SpawnProgram({(bin / "Uninstall").string(), "/SkipCheck=yes"}, output));
    const std::string said = test::ReadFile(output);
    EXPECT_EQ(exit_status, 0) << said;

    // The service stopped: its program and its runner are gone.
    EXPECT_TRUE(test::WaitFor("the service's process gone", [&] { return ::kill(service_pid, 0) != 0; }));
    EXPECT_FALSE(manager->IsRunning(kPluginServiceName));
    EXPECT_TRUE(manager->IsStopped(kPluginServiceName));
    // Its record and state, the registrations, the wizard's key and folder.
    EXPECT_FALSE(fs::exists(platform::ServiceConfigFile(kPluginServiceName)));
    EXPECT_FALSE(fs::exists(platform::ServiceStatusFile(kPluginServiceName)));
    EXPECT_FALSE(KeyExists(service::AppIdKey(false)));
    EXPECT_FALSE(KeyExists(service::AppIdKey(true)));
    EXPECT_FALSE(KeyExists(ui::kWizardRegistryKey));
    EXPECT_FALSE(fs::exists(ui::SingleInstanceFolder()));
    for (const auto& entry : fs::directory_iterator(platform::MachineRoot() / "run")) {
        EXPECT_EQ(entry.path().filename().string().find("Corvane.KeltoTaliqPlugin"), std::string::npos)
            << entry.path();
    }
    // The programs; the administrator's settings and logs stay.
    EXPECT_FALSE(fs::exists(bin)) << said;
    EXPECT_TRUE(fs::exists(bridge.root() / "config" / "StaticConfig"));
    EXPECT_TRUE(fs::exists(bridge.root() / "Logs" / "Service"));

    // It said what it removed, in the event log (syslog) as on its output.
    const std::string events = test::ReadFile(platform::EventLogFile("KeltoTaliqUninstall"));
    for (const std::string& removed : std::vector<std::string>{"Stopped the service KeltoTaliqService.",
                                       "Removed the service KeltoTaliqService (its service record).",
                                       "Removed the registration of KeltoTaliqService (-UnregServer).",
                                       std::string("Removed the registry key ") + ui::kWizardRegistryKey + ".",
                                       "Removed " + (bin / "KeltoTaliqService").string() + ".",
                                       "Removed " + (bin / "res").string() + ".", "Uninstalled."}) {
        EXPECT_NE(events.find(removed), std::string::npos) << removed << "\n" << events;
        EXPECT_NE(said.find(removed), std::string::npos) << removed;
    }
}

TEST(WizardUninstallTest, WithoutTheSwitchItWaitsForTheWizardToClose) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the uninstaller runs as root";
    }
    test::TempDir dir("ktq-unin");
    fs::create_directories(dir / "bin");
    fs::copy_file(KELTO_TALIQ_UNINSTALL, dir / "bin" / "Uninstall");
    fs::create_directories(dir / "config");
    ui::SingleInstance wizard(ui::SingleInstanceFolder());
    ASSERT_EQ(wizard.Acquire(), ui::SingleInstance::Outcome::kFirst);
    const fs::path output = dir / "uninstall.out";
    EXPECT_EQ(ExitStatusOf(SpawnProgram({(dir / "bin" / "Uninstall").string()}, output)), 2);
    EXPECT_TRUE(fs::exists(dir / "bin" / "Uninstall"));
    EXPECT_TRUE(fs::exists(ui::SingleInstanceFolder()));
}

}  // namespace
}  // namespace taliq::e2e
