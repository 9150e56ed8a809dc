// The installed KeltoTaliqService, staged into a temporary root and run as a
// separate process: its command line, its single instance, the local-server and
// service runs against the Taliq test peer, and a crash.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/system/test_child_process.h"
#include "peers/taliq/cgi_service.h"
#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "service/program/registration.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

namespace fs = std::filesystem;
using service::AppIdKey;
using service::kServiceName;

// Only a bound on a wait for something that must happen; never a pause.
constexpr auto kGiveUpAfter = std::chrono::seconds(60);

std::string ReadFileIfAny(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) ? test::ReadFile(path) : std::string();
}

// <temp>/root/bin/KeltoTaliqService with its own machine root.
class StagedService {
public:
    StagedService() {
        fs::create_directories(program_.parent_path());
        fs::create_directories(root_ / "config");
        fs::copy_file(KELTO_TALIQ_SERVICE_PROGRAM, program_);
        ::setenv("KELTO_TALIQ_MACHINE_ROOT", machine_.path().c_str(), 1);
        // Until PointAt: every Taliq host is a closed loopback port.
        test::WriteFile(root_ / "config" / "StaticConfig",
                        "ConnectTo cgi.taliq.com:443:127.0.0.1:9,proxycgi.taliq.com:443:127.0.0.1:9,"
                        "test.cgi.taliq.com:8080:127.0.0.1:9\n");
    }

    const fs::path& root() const { return root_; }
    const fs::path& program() const { return program_; }
    fs::path machine_root() const { return machine_.path(); }

    // The peer's CA as the program's bundle, its address in the static
    // configuration.
    void PointAt(const peer::CgiPeer& peer) {
        const std::string md5 = peer.WriteCaBundle(program_.parent_path() / "cacert.pem");
        std::string connect_to;
        for (const auto& entry : peer.ConnectTo()) {
            connect_to += (connect_to.empty() ? "" : ",") + entry;
        }
        test::WriteFile(root_ / "config" / "StaticConfig",
                        "ConnectTo " + connect_to + "\nCaBundleMd5 " + md5 + "\n");
    }

    test::ChildResult Run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{program_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::RunChild(argv);
    }
    test::ChildProcess Start() const { return test::StartChild({program_.string()}); }

    std::vector<std::string> MainLog() const {
        test::TempDir copy("ktq-e2elog");
        for (const auto& entry : fs::directory_iterator(root_ / "Logs" / "Service")) {
            if (entry.is_regular_file()) {
                fs::copy_file(entry.path(), copy.path() / entry.path().filename());
            }
        }
        return test::ReadLogTexts(copy.path());
    }
    std::vector<std::string> SystemInfoLog() const {
        return test::ReadLogTexts(root_ / "Logs" / "Service" / "SystemInfo");
    }
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        std::istringstream in(ReadFileIfAny(platform::EventLogFile(kServiceName)));
        for (std::string line; std::getline(in, line);) {
            events.push_back(line);
        }
        return events;
    }

    // True once the running program opened its interprocess channel, which
    // Initialize does after logging, threads and settings are up.
    bool ChannelOpen() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(machine_.path() / "run", error)) {
            struct stat info {};
            if (::lstat(entry.path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                return true;
            }
        }
        return false;
    }

private:
    test::TempDir dir_{"ktq-e2e"};
    test::TempDir machine_{"ktq-e2em"};
    fs::path root_ = dir_.path() / "root";
    fs::path program_ = root_ / "bin" / kServiceName;
};

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Where "Uninitialize." stands it is followed only by the threads' "Waiting"
// lines of the thread manager's stop.
void ExpectEndsWithUninitialize(const std::vector<std::string>& log) {
    auto it = std::find(log.begin(), log.end(), "Uninitialize.");
    ASSERT_NE(it, log.end());
    for (++it; it != log.end(); ++it) {
        EXPECT_EQ(it->rfind("Waiting ", 0), 0u) << *it;
    }
}

bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

int ExitStatus(const test::ChildResult& result) {
    return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
}

bool KeyExists(const std::string& key) {
    std::error_code error;
    return fs::is_regular_file(platform::RegistryKeyFile(key), error);
}

std::optional<std::string> Value(const std::string& key, const char* name) {
    std::error_code error;
    return platform::RegistryReadString(key, name, error);
}

bool ServiceInstalled() {
    std::error_code error;
    return platform::QueryService(kServiceName, error).has_value();
}

TEST(ServiceProgramTest, CommandLineRegistersAndInstalls) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // a run made first, if not empty
        std::vector<std::string> arguments;
        int exit_status;
        bool app_id;
        bool local_service;
        bool installed;
        bool per_user_app_id;
    };
    const Case cases[] = {
        {"-RegServer", {}, {"-RegServer"}, 0, true, false, false, false},
        {"/regserver", {}, {"/regserver"}, 0, true, false, false, false},
        {"-Service", {}, {"-Service"}, 0, true, true, true, false},
        {"/sErViCe", {}, {"/sErViCe"}, 0, true, true, true, false},
        {"registration before Service", {}, {"-Service", "/RegServer"}, 0, true, false, false, false},
        {"RegServer after Service removes the service", {"-Service"}, {"-RegServer"}, 0, true,
         false, false, false},
        {"-UnregServer", {"-Service"}, {"-UnregServer"}, 0, false, false, false, false},
        {"/UNREGSERVER without registration", {}, {"/UNREGSERVER"}, 0, false, false, false, false},
        {"-RegServerPerUser", {}, {"-RegServerPerUser"}, 0, false, false, false, true},
        {"/unregserverperuser", {"-RegServerPerUser"}, {"/unregserverperuser"}, 0, false, false,
         false, false},
        {"none, not registered", {}, {}, 2, false, false, false, false},
        {"unknown switch, not registered", {}, {"-Embedding"}, 2, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StagedService staged;
        if (!c.before.empty()) {
            ASSERT_EQ(ExitStatus(staged.Run(c.before)), 0);
        }
        const auto result = staged.Run(c.arguments);
        EXPECT_EQ(ExitStatus(result), c.exit_status) << result.output;
        EXPECT_EQ(KeyExists(AppIdKey(false)), c.app_id);
        EXPECT_EQ(Value(AppIdKey(false), "LocalService").has_value(), c.local_service);
        EXPECT_EQ(ServiceInstalled(), c.installed);
        EXPECT_EQ(KeyExists(AppIdKey(true)), c.per_user_app_id);
        if (c.installed) {
            std::error_code error;
            const auto record = platform::QueryService(kServiceName, error);
            EXPECT_EQ(record->binary_path, "\"" + staged.program().string() + "\"");
            EXPECT_EQ(record->start_type, "demand");
            EXPECT_EQ(record->dependencies, std::vector<std::string>{"RPCSS"});
            EXPECT_EQ(record->account, "LocalSystem");
            EXPECT_EQ(Value(AppIdKey(false), "LocalService"), std::string(kServiceName));
        }
        // Nothing ran: no log was started.
        EXPECT_FALSE(fs::exists(staged.root() / "Logs"));
    }
}

TEST(ServiceProgramTest, LocalServerRunsAgainstThePeerAndStopsOnSigterm) {
    peer::CgiPeer peer;
    StagedService staged;
    staged.PointAt(peer);
    test::WriteFile(staged.root() / "config" / "keltoclient.ini", "client_key:peer-client-key\n");
    ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);

    auto child = staged.Start();
    // Started: the login session logged in with the installation's client key.
    ASSERT_TRUE(peer.cgi().WaitForRecords(1, kGiveUpAfter));
    const auto login = peer.cgi().RecordsFor("tq_login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_NE(login[0].message_text.find("peer-client-key"), std::string::npos);
    const fs::path config_file = staged.root() / "config" / "Config.cfg";
    ASSERT_TRUE(WaitFor([&] {
        const std::string key = peer.cgi().session_key();
        return !key.empty() && ReadFileIfAny(config_file).find(key) != std::string::npos;
    }));

    // A second instance, even one asked to install the service, leaves the
    // first alone and changes nothing.
    const auto second = staged.Run({"-Service"});
    EXPECT_EQ(ExitStatus(second), 0);
    EXPECT_FALSE(ServiceInstalled());
    EXPECT_FALSE(Value(AppIdKey(false), "LocalService").has_value());
    EXPECT_EQ(::kill(child.pid, 0), 0);

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    const auto result = test::FinishChild(child);
    EXPECT_EQ(ExitStatus(result), 0) << result.output;

    const auto log = staged.MainLog();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(HasLineStartingWith(log, "Initialize. Version: "));
    EXPECT_TRUE(Contains(log, "OnStop"));
    ExpectEndsWithUninitialize(log);
    const auto info = staged.SystemInfoLog();
    EXPECT_TRUE(Contains(info, "Client Key: peer***(15)"));
    EXPECT_TRUE(Contains(info, "Vid: 0"));
    EXPECT_TRUE(Contains(log, "[LoginSession] Begin logining. ClientKey: peer***(15)."));
    EXPECT_TRUE(Contains(log, "[LoginSession] Login succeeded. Vid: 10001."));
    // The credentials are kept for the next start, in a file only the service reads.
    EXPECT_EQ(fs::status(config_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A local server reports no service status.
    EXPECT_FALSE(fs::exists(platform::ServiceStatusFile(kServiceName)));
}

// The sd_notify messages a program sends to $NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir_.path() / "notify").string();
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    // The next message; "" when none came in time.
    std::string Next() {
        timeval timeout{static_cast<time_t>(kGiveUpAfter.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[512];
        const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

private:
    test::TempDir dir_{"ktq-ntf"};
    int fd_ = -1;
};

TEST(ServiceProgramTest, ServiceModeReportsItsStatesAndEvents) {
    peer::CgiPeer peer;
    StagedService staged;
    staged.PointAt(peer);
    ASSERT_EQ(ExitStatus(staged.Run({"-Service"})), 0);
    NotifySocket notify;

    auto child = staged.Start();
    EXPECT_EQ(notify.Next(), "STATUS=start-pending");
    EXPECT_EQ(notify.Next(), "STATUS=running");
    EXPECT_EQ(notify.Next(), "READY=1");
    std::error_code error;
    EXPECT_EQ(platform::ReadServiceStatus(kServiceName, error)->state,
              platform::ServiceState::kRunning);

    ASSERT_EQ(::kill(child.pid, SIGUSR2), 0);
    ASSERT_TRUE(WaitFor([&] { return Contains(staged.Events(), "Bad service request"); }));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(notify.Next(), "STATUS=stop-pending");
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(notify.Next(), "STATUS=stopped");
    const auto result = test::FinishChild(child);
    EXPECT_EQ(ExitStatus(result), 0);

    const auto status = platform::ReadServiceStatus(kServiceName, error);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, platform::ServiceState::kStopped);
    EXPECT_EQ(status->exit_code, 0u);
    EXPECT_EQ(staged.Events(), (std::vector<std::string>{"Service started/resumed",
                                                          "Bad service request",
                                                          "Service stopped"}));
    const auto log = staged.MainLog();
    EXPECT_TRUE(Contains(log, "OnStop"));
    ExpectEndsWithUninitialize(log);
    // In service mode nothing is printed.
    EXPECT_EQ(result.output, "");
}

TEST(ServiceProgramTest, ShutdownControlStopsTheService) {
    StagedService staged;
    ASSERT_EQ(ExitStatus(staged.Run({"-Service"})), 0);
    NotifySocket notify;
    auto child = staged.Start();
    while (true) {
        const std::string message = notify.Next();
        ASSERT_NE(message, "");
        if (message == "READY=1") {
            break;
        }
    }
    ASSERT_EQ(::kill(child.pid, SIGPWR), 0);
    const auto result = test::FinishChild(child);
    EXPECT_EQ(ExitStatus(result), 0);
    const auto log = staged.MainLog();
    auto shutdown = std::find(log.begin(), log.end(), "OnShutdown");
    ASSERT_NE(shutdown, log.end());
    EXPECT_EQ(*(shutdown + 1), "OnStop");
}

TEST(ServiceProgramTest, CrashLeavesOneCompleteDump) {
    StagedService staged;
    ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);
    auto child = staged.Start();
    ASSERT_TRUE(WaitFor([&] { return staged.ChannelOpen(); }));
    ASSERT_EQ(::kill(child.pid, SIGSEGV), 0);
    const auto result = test::FinishChild(child);
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);

    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(staged.root() / "dump")) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
        if (entry.path().extension() == ".dmp") {
            dumps.push_back(entry.path());
        }
    }
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = test::ReadFile(dumps.front());
    EXPECT_NE(dump.find("SIGSEGV"), std::string::npos);
    EXPECT_EQ(fs::status(dumps.front()).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                          fs::perms::owner_write);
}

}  // namespace
}  // namespace taliq
