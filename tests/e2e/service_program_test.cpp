// The installed KeltoTaliqService, staged into a temporary root and run as a
// separate process: its command line, its single instance, the local-server and
// service runs against the Taliq test peer, and a crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/ipc/interprocess_message.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/system/test_child_process.h"
#include "common/base/thread/asio_thread.h"
#include "peers/kelto/kelto_installation.h"
#include "peers/kelto/kelto_peer.h"
#include "peers/taliq/cgi_service.h"
#include "peers/taliq/log_collection_service.h"
#include "peers/taliq/stats/statistic_service.h"
#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "service/config/config_manager.h"
#include "service/message/gap/gap_test_keys.h"
#include "service/program/registration.h"
#include "support/account_share.h"
#include "support/log_capture.h"
#include "support/service_log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq {
namespace {

using test::Contains;
using test::HasLineStartingWith;
using test::ExpectEndsWithUninitialize;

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
                        "test.cgi.taliq.com:8080:127.0.0.1:9,logcollect.taliq.com:443:127.0.0.1:9\n");
    }
    // A test that failed before it stopped its program leaves it running, and
    // holding the test runner's output open: it is ended here, whatever state
    // it is in. A child already reaped is no longer ours and is left alone.
    ~StagedService() {
        for (const pid_t pid : started_) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
    }
    StagedService(const StagedService&) = delete;
    StagedService& operator=(const StagedService&) = delete;

    const fs::path& root() const { return root_; }
    const fs::path& program() const { return program_; }
    fs::path machine_root() const { return machine_.path(); }

    // The peer's CA as the program's bundle, its address in the static
    // configuration; `extra` adds lines of its own.
    void PointAt(peer::CgiPeer& peer, const std::string& extra = "") {
        const std::string md5 = peer.WriteCaBundle(program_.parent_path() / "cacert.pem");
        std::string connect_to = std::string("logcollect.taliq.com:443:127.0.0.1:") +
                                 std::to_string(peer.peer().https_port());
        for (const auto& entry : peer.ConnectTo()) {
            connect_to += "," + entry;
        }
        test::WriteFile(root_ / "config" / "StaticConfig",
                        "ConnectTo " + connect_to + "\nCaBundleMd5 " + md5 + "\n" + extra);
    }

    test::ChildResult Run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{program_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::RunChild(argv);
    }
    // Run as `prefix` says, when given (such as under prlimit).
    test::ChildProcess Start(bool with_stderr = false, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(program_.string());
        test::ChildProcess child = test::StartChild(argv, with_stderr);
        started_.push_back(child.pid);
        return child;
    }
    // As Run, with standard error in the output, and run as `prefix` says
    // (such as setpriv to another account).
    test::ChildResult RunWithErrors(const std::vector<std::string>& prefix,
                                    const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = prefix;
        argv.push_back(program_.string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::RunChild(argv, true);
    }
    // Lets every account reach and run the staged program.
    void OpenToOtherAccounts() const {
        for (const fs::path& folder : {dir_.path(), root_, program_.parent_path()}) {
            ::chmod(folder.c_str(), 0755);
        }
    }
    // The command that runs what follows as `account`, in its own group and
    // no other, with the sanitizer options set and then `environment` (which
    // wins over them). The suppressions files the options name are copied
    // into the staged folder: the account cannot read the checkout's, and
    // the folder is open to it (OpenToOtherAccounts, GiveTo).
    std::vector<std::string> AsAccount(uid_t account,
                                       const std::vector<std::string>& environment = {}) const {
        std::vector<std::string> prefix{"/usr/bin/env"};
        for (std::string& entry : test::ShareSanitizerSuppressions(dir_.path())) {
            prefix.push_back(std::move(entry));
        }
        prefix.insert(prefix.end(), environment.begin(), environment.end());
        const std::string id = std::to_string(account);
        prefix.insert(prefix.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                     "--clear-groups", "--"});
        return prefix;
    }
    // Makes the staged root and the machine root the account's, as if the
    // program had been installed and registered by it.
    void GiveTo(uid_t account) const {
        for (const fs::path& top : {dir_.path(), machine_.path()}) {
            ::lchown(top.c_str(), account, account);
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                ::lchown(entry.path().c_str(), account, account);
            }
        }
    }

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
    std::vector<pid_t> started_;
};

// The cgi hosts and the log-collection host.
peer::PeerOptions ServicePeerOptions() {
    peer::PeerOptions options;
    options.host_names.push_back("logcollect.taliq.com");
    return options;
}

template <typename Condition>
bool WaitFor(Condition condition) {
    return test::WaitUntil(condition, kGiveUpAfter);
}

int ExitStatus(const test::ChildResult& result) {
    return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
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
    peer::CgiPeer peer(ServicePeerOptions());
    peer::StatisticService statistics(peer.peer().router());
    StagedService staged;
    // The statistics host is the peer too, and the first upload comes soon.
    staged.PointAt(peer, "StatisticFirstUploadDelay 1\n");
    {
        const fs::path static_config = staged.root() / "config" / "StaticConfig";
        std::string text = test::ReadFile(static_config);
        text.replace(text.find("ConnectTo ") + 10, 0, peer::StatisticConnectTo(peer.peer()) + ",");
        test::WriteFile(static_config, text);
    }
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

    // The statistics of the start-up reach the statistics endpoint. They are
    // recorded once the login has finished; on a starved machine the first
    // upload, a second after the start, can come before that and find
    // nothing, and the next is a period away. Then the next start's first
    // upload sends what this run recorded (after the stop below).
    const fs::path statistic_file = staged.root() / "Statistic" / "Service" / "statistic";
    ASSERT_TRUE(WaitFor([&] {
        return !statistics.Pieces().empty() || !ReadFileIfAny(statistic_file).empty();
    })) << "the start-up statistics were neither recorded nor sent";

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

    if (statistics.Pieces().empty()) {
        auto again = staged.Start();
        EXPECT_TRUE(statistics.WaitForPieces(1, kGiveUpAfter));
        ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
        EXPECT_EQ(ExitStatus(test::FinishChild(again)), 0);
    }
    EXPECT_FALSE(statistics.Lines().empty());
}

// The service stops cleanly, and under LeakSanitizer without a leak, in the
// middle of its work: while its login waits on a server that took the
// connection and never answers, and while it waits to retry a refused login.
// (A stop after a normal run is the test above.)
TEST(ServiceProgramTest, StopsCleanlyDuringAStalledRequestAndDuringARetryWait) {
    // The kernel accepts the connections; nothing ever answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silent_port = std::to_string(ntohs(address.sin_port));
    const auto connected = [silent] {
        pollfd waiter{silent, POLLIN, 0};
        return ::poll(&waiter, 1, 0) == 1;
    };
    struct Case {
        const char* name;
        std::string port;
        const char* logged;
        std::function<bool()> ready;
    };
    const Case cases[] = {
        {"stalled request", silent_port, "[LoginSession] Begin logining.", connected},
        {"retry wait", "9", "[LoginSession] Login failed, will retry.", [] { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedService staged;
        test::WriteFile(staged.root() / "config" / "StaticConfig",
                        "ConnectTo cgi.taliq.com:443:127.0.0.1:" + c.port +
                            ",proxycgi.taliq.com:443:127.0.0.1:" + c.port + "\n");
        ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);
        auto child = staged.Start();
        ASSERT_TRUE(WaitFor([&] {
            std::error_code error;
            return fs::is_directory(staged.root() / "Logs" / "Service", error) &&
                   HasLineStartingWith(staged.MainLog(), c.logged);
        }));
        ASSERT_TRUE(WaitFor(c.ready));
        ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
        const auto result = test::FinishChild(child);
        EXPECT_EQ(ExitStatus(result), 0) << result.output;
        EXPECT_EQ(result.output.find("LeakSanitizer"), std::string::npos) << result.output;
        ExpectEndsWithUninitialize(staged.MainLog());
    }
    ::close(silent);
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
    peer::CgiPeer peer(ServicePeerOptions());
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
              platform::ServiceRunState::kRunning);

    ASSERT_EQ(::kill(child.pid, SIGUSR2), 0);
    ASSERT_TRUE(WaitFor([&] { return Contains(staged.Events(), "Bad service request"); }));
    // A hang-up is logged and changes nothing.
    ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return Contains(staged.MainLog(), "SIGHUP received, ignored."); }));
    EXPECT_EQ(platform::ReadServiceStatus(kServiceName, error)->state,
              platform::ServiceRunState::kRunning);
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(notify.Next(), "STATUS=stop-pending");
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(notify.Next(), "STATUS=stopped");
    const auto result = test::FinishChild(child);
    EXPECT_EQ(ExitStatus(result), 0);

    const auto status = platform::ReadServiceStatus(kServiceName, error);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, platform::ServiceRunState::kStopped);
    EXPECT_EQ(status->exit_code, 0u);
    EXPECT_EQ(staged.Events(), (std::vector<std::string>{"Service started/resumed",
                                                          "Bad service request",
                                                          "Service stopped"}));
    const auto log = staged.MainLog();
    EXPECT_TRUE(Contains(log, "OnStop"));
    ExpectEndsWithUninitialize(log);
    // In service mode nothing is printed.
    EXPECT_EQ(result.output, "");
    // The service list of the system information knows the installed service.
    bool listed = false;
    for (const auto& line : staged.SystemInfoLog()) {
        listed |= line.rfind("System Services : ", 0) == 0 &&
                  line.find(kServiceName) != std::string::npos;
    }
    EXPECT_TRUE(listed);
}

// A unit installed by hand starts the program unregistered: under systemd it
// registers itself as a service, reports its start-up and its stop.
TEST(ServiceProgramTest, AnUnregisteredStartUnderSystemdRegistersItselfAsAService) {
    StagedService staged;
    ASSERT_FALSE(KeyExists(AppIdKey(false)));
    NotifySocket notify;
    auto child = staged.Start(true);
    EXPECT_EQ(notify.Next(), "STATUS=start-pending");
    EXPECT_EQ(notify.Next(), "STATUS=running");
    EXPECT_EQ(notify.Next(), "READY=1");
    EXPECT_EQ(Value(AppIdKey(false), "LocalService"), std::string(kServiceName));
    EXPECT_TRUE(ServiceInstalled());
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(notify.Next(), "STATUS=stop-pending");
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(notify.Next(), "STATUS=stopped");
    const auto result = test::FinishChild(child);
    EXPECT_EQ(ExitStatus(result), 0) << result.output;
    EXPECT_NE(result.output.find("is not registered; registering itself as a service."),
              std::string::npos)
        << result.output;

    // Started again, it finds itself registered and says nothing of it.
    auto again = staged.Start(true);
    EXPECT_EQ(notify.Next(), "STATUS=start-pending");
    EXPECT_EQ(notify.Next(), "STATUS=running");
    EXPECT_EQ(notify.Next(), "READY=1");
    ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
    const auto second = test::FinishChild(again);
    EXPECT_EQ(ExitStatus(second), 0);
    EXPECT_EQ(second.output.find("registering"), std::string::npos) << second.output;
}

// Registered with -RegServer (a local server), it still tells systemd when
// its start-up is over and when it stops.
TEST(ServiceProgramTest, ALocalServerUnderSystemdReportsReadyAndStopping) {
    StagedService staged;
    ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);
    NotifySocket notify;
    auto child = staged.Start();
    EXPECT_EQ(notify.Next(), "READY=1");
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(ExitStatus(test::FinishChild(child)), 0);
    EXPECT_FALSE(ServiceInstalled());
}

// Unregistered and not started by systemd, it ends as before: "not found".
TEST(ServiceProgramTest, AnUnregisteredStartOutsideSystemdEndsWithFileNotFound) {
    StagedService staged;
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    const auto result = staged.Run({});
    EXPECT_EQ(ExitStatus(result), 2);
    EXPECT_FALSE(KeyExists(AppIdKey(false)));
}

TEST(ServiceProgramTest, ARegistrationThatCannotBeWrittenSaysWhyAndFails) {
    struct Case {
        const char* name;
        bool as_nobody;  // else the registry folder is a file
        std::vector<std::string> arguments;
        const char* says;
    };
    const Case cases[] = {
        {"-RegServer by another account", true, {"-RegServer"},
         "cannot open its single-instance lock"},
        {"-Service by another account", true, {"-Service"}, "cannot open its single-instance lock"},
        {"-RegServer into an unwritable registry", false, {"-RegServer"},
         "writing the registration"},
        {"-Service into an unwritable registry", false, {"-Service"}, "writing the registration"},
        {"-UnregServer from an unwritable registry", false, {"-UnregServer"},
         "removing the registration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedService staged;
        std::vector<std::string> prefix;
        if (c.as_nobody) {
            staged.OpenToOtherAccounts();
            prefix = staged.AsAccount(65534);
        } else {
            test::WriteFile(staged.machine_root() / "registry", "not a folder");
        }
        const auto result = staged.RunWithErrors(prefix, c.arguments);
        EXPECT_NE(ExitStatus(result), 0) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_FALSE(ServiceInstalled());
        if (c.as_nobody) {
            EXPECT_FALSE(fs::exists(staged.machine_root() / "registry"));
        }
    }
}

// A start the system refuses descriptors says why in one line, in its log
// and on standard error, and ends with the failed start's status, 5; a soft
// limit under what it needs is raised when the hard one allows.
TEST(ServiceProgramTest, AStartWithTooFewDescriptorsSaysWhyAndEndsWithFive) {
    StagedService staged;
    ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);

    // As `ulimit -n 32` leaves it: the soft and the hard limit 32.
    const auto refused = staged.RunWithErrors({"/usr/bin/prlimit", "--nofile=32", "--"}, {});
    EXPECT_EQ(ExitStatus(refused), 5) << refused.output;
    const std::string why = "the system allows 32 open descriptors, the service needs 128.";
    EXPECT_NE(refused.output.find(std::string(kServiceName) + " cannot start: " + why),
              std::string::npos)
        << refused.output;
    auto log = staged.MainLog();
    EXPECT_EQ(CountLines(log, "Cannot start: " + why), 1u) << ::testing::PrintToString(log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Uninitialize.");

    fs::remove_all(staged.root() / "Logs");
    auto raised = staged.Start(false, {"/usr/bin/prlimit", "--nofile=32:4096", "--"});
    ASSERT_TRUE(WaitFor([&] { return staged.ChannelOpen(); }));
    ASSERT_EQ(::kill(raised.pid, SIGTERM), 0);
    const auto stopped = test::FinishChild(raised);
    EXPECT_EQ(ExitStatus(stopped), 0) << stopped.output;
    log = staged.MainLog();
    EXPECT_TRUE(Contains(log, "Descriptor limit raised from 32 to 128."));
    ExpectEndsWithUninitialize(log);
}

// A start that was refused a thread: which, and the log it left.
struct RefusedStart {
    std::string thread;
    std::vector<std::string> log;
};

// The threads refused, each once, in the order refused.
std::vector<std::string> ThreadsRefused(const std::vector<RefusedStart>& starts) {
    std::vector<std::string> threads;
    for (const RefusedStart& start : starts) {
        if (threads.empty() || threads.back() != start.thread) {
            threads.push_back(start.thread);
        }
    }
    return threads;
}

// Runs the registered program with one thread more allowed each time, until
// it has every thread it needs and runs: each start refused a thread must
// end with status 5 and one line naming it, on standard error and, once the
// log is up, in the log. `refused` gets each start refused. The threads are
// refused through RLIMIT_NPROC, which holds for an account other than root:
// the program runs as an account of its own.
void StepThreadsUntilItRuns(StagedService& staged, std::vector<RefusedStart>& refused) {
    const uid_t account = 300000 + static_cast<uid_t>(::getpid() % 100000);
    staged.GiveTo(account);
    // The leak check at the exit needs a thread of its own, which the first
    // of these runs refuses.
    const std::vector<std::string> as_account =
        staged.AsAccount(account, {"ASAN_OPTIONS=detect_leaks=0"});
    const std::string prefix = std::string(kServiceName) + " cannot start: the system refused ";
    const std::string reason = " a resource: Resource temporarily unavailable.";

    const auto main_log = [&] {
        std::error_code error;
        return fs::is_directory(staged.root() / "Logs" / "Service", error) ? staged.MainLog()
                                                                           : std::vector<std::string>{};
    };
    bool ran = false;
    for (int threads = 1; threads <= 24 && !ran; ++threads) {
        SCOPED_TRACE(threads);
        fs::remove_all(staged.root() / "Logs");
        std::vector<std::string> limited{"/usr/bin/prlimit", "--nproc=" + std::to_string(threads),
                                         "--"};
        limited.insert(limited.end(), as_account.begin(), as_account.end());
        auto child = staged.Start(true, limited);
        int status = 0;
        bool ended = false;
        ASSERT_TRUE(WaitFor([&] {
            ended = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
            return ended || Contains(main_log(), "[TempFileCleaner] Start.");
        }));
        if (!ended) {
            ran = true;
            ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
            const auto stopped = test::FinishChild(child);
            EXPECT_EQ(ExitStatus(stopped), 0) << stopped.output;
            break;
        }
        const std::string output = test::FinishChild(child).output;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status << " " << output;
        const auto begins = output.find(prefix);
        const auto ends = output.find(reason, begins);
        ASSERT_TRUE(begins != std::string::npos && ends != std::string::npos) << output;
        EXPECT_EQ(output.find(prefix, begins + 1), std::string::npos) << output;
        RefusedStart start{output.substr(begins + prefix.size(), ends - begins - prefix.size()),
                           main_log()};
        // Once the log is up, the line is in it too, and no other names it.
        if (start.thread != "its control signals' thread" && start.thread != "LogThread") {
            EXPECT_EQ(CountLines(start.log,
                                 "Cannot start: the system refused " + start.thread + reason),
                      1u);
            EXPECT_EQ(std::count_if(start.log.begin(), start.log.end(),
                                    [&](const std::string& line) {
                                        return line.find("refused " + start.thread) !=
                                               std::string::npos;
                                    }),
                      1)
                << ::testing::PrintToString(start.log);
        }
        refused.push_back(std::move(start));
    }
    EXPECT_TRUE(ran);
}

const std::vector<std::string> kThreadsOfEveryStart = {
    "its control signals' thread", "LogThread", "LogicThread", "SendMessageThread",
    "ReceiveMessageThread", "SendFileThread", "ReceiveFileThread", "NetworkThread",
    "MessageReader"};

// With one thread more allowed each time, the start is refused at each
// thread it makes in turn, each time with its line and status 5, until it
// has every thread it needs and runs.
TEST(ServiceProgramTest, AStartRefusedAThreadSaysWhichAndEndsWithFive) {
    StagedService staged;
    ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);
    std::vector<RefusedStart> refused;
    ASSERT_NO_FATAL_FAILURE(StepThreadsUntilItRuns(staged, refused));
    EXPECT_EQ(ThreadsRefused(refused), kThreadsOfEveryStart);
}

// The connections' threads are refused as the others are, each time with its
// line and status 5, never a crash, until the start has them and runs: with
// a KELTO server there, the reader thread of the start's first connection to
// it, and with push set up, the push connection's thread. With both, the
// push connection holds a thread while the message session makes its own
// KELTO connection, so that one's is refused too, in the session's start.
TEST(ServiceProgramTest, AStartRefusedAConnectionsThreadSaysWhichAndEndsWithFive) {
    struct Case {
        const char* name;
        bool kelto;
        bool push;
        // Refused after the threads of every start: `thread` at least once,
        // and no other but `also`.
        std::string thread;
        std::set<std::string> also;
        bool in_the_session;
    };
    const Case cases[] = {
        {"KELTO there", true, false, "KeltoSdkReader", {}, false},
        {"push set up", false, true, "GAPConnection", {}, false},
        {"KELTO there and push set up", true, true, "KeltoSdkReader", {"GAPConnection"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<peer::kelto::KeltoPeer> kelto;
        StagedService staged;
        const fs::path static_config = staged.root() / "config" / "StaticConfig";
        std::string config = test::ReadFile(static_config);
        if (c.kelto) {
            kelto.emplace();
            config += "KeltoConnectTo " + kelto->ConnectTo() + "\n";
        } else {
            config += "KeltoConnectTo 127.0.0.1:8006:127.0.0.1:9\n";
        }
        if (c.push) {
            // Nothing listens there: the connection's thread runs and retries.
            config += "GapHost 127.0.0.1\nGapPort 9\nGapStartKey " + test::MakeGapStartKey() +
                      "\nGapServerPublicKey " + test::SharedGapTestKeys().public_key_line + "\n";
        }
        test::WriteFile(static_config, config);
        ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);
        std::vector<RefusedStart> refused;
        ASSERT_NO_FATAL_FAILURE(StepThreadsUntilItRuns(staged, refused));

        const std::vector<std::string> threads = ThreadsRefused(refused);
        ASSERT_GT(threads.size(), kThreadsOfEveryStart.size()) << ::testing::PrintToString(threads);
        EXPECT_TRUE(std::equal(kThreadsOfEveryStart.begin(), kThreadsOfEveryStart.end(),
                               threads.begin()))
            << ::testing::PrintToString(threads);
        const std::vector<std::string> after(threads.begin() + kThreadsOfEveryStart.size(),
                                             threads.end());
        EXPECT_NE(std::find(after.begin(), after.end(), c.thread), after.end());
        for (const std::string& thread : after) {
            EXPECT_TRUE(thread == c.thread || c.also.count(thread) == 1) << thread;
        }
        // Where a KELTO connection's thread was refused: the start's first
        // connection comes before the session's start.
        const auto refused_kelto = [&](bool in_the_session) {
            return std::any_of(refused.begin(), refused.end(), [&](const RefusedStart& start) {
                return start.thread == "KeltoSdkReader" &&
                       Contains(start.log, "[KeltoMessageSession] Start.") == in_the_session;
            });
        };
        EXPECT_EQ(refused_kelto(false), c.kelto);
        if (c.in_the_session) {
            EXPECT_TRUE(refused_kelto(true));
        }
    }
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
    EXPECT_NE(std::find(shutdown, log.end(), "OnStop"), log.end());
}

TEST(ServiceProgramTest, StartFixesTheKeltoFileServerConfiguration) {
    StagedService staged;
    test::TempDir dir("ktq-e2ek");
    peer::kelto::KeltoInstallation kelto(dir.path() / "kelto");
    kelto.RegisterInstallDir();
    const auto file_server = kelto.StartProcess(kelto.root() / "Server" / "Vaultkeep.exe");
    const auto original = test::ReadFile(kelto.ConfigFile());
    ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);
    auto child = staged.Start();
    ASSERT_TRUE(WaitFor([&] { return staged.ChannelOpen(); }));
    EXPECT_TRUE(kelto.WaitForExit(file_server, kGiveUpAfter));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(ExitStatus(test::FinishChild(child)), 0);
    EXPECT_NE(test::ReadFile(kelto.ConfigFile()).find(
                  "<Ex_Setting Ver=\"0\"><FileStore StoreAllFileToDisk=\"TRUE\"/></Ex_Setting>"),
              std::string::npos);
    EXPECT_EQ(test::ReadFile(kelto.ConfigFile().string() + ".vsbackup"), original);
    EXPECT_TRUE(Contains(staged.MainLog(), "Check file server config in " +
                                               ("\"" + kelto.ConfigFile().string() + "\"") + "."));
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

    // The next start sends the dump to the log-collection endpoint and removes it.
    peer::CgiPeer peer(ServicePeerOptions());
    peer::LogCollectionService logs(peer.peer().router());
    staged.PointAt(peer);
    auto again = staged.Start();
    ASSERT_TRUE(logs.WaitForUploads(1, kGiveUpAfter));
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(dumps.front()); }));
    ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
    EXPECT_EQ(ExitStatus(test::FinishChild(again)), 0);
    const auto upload = logs.Uploads().front();
    EXPECT_EQ(upload.file_name, dumps.front().filename().string() + ".zip");
    EXPECT_EQ(upload.query.at("channelid"), "10007");
    EXPECT_TRUE(fs::is_empty(staged.root() / "dump"));
}

// The wizard's end of the interprocess channel, in this process.
class WizardEnd {
public:
    WizardEnd() {
        thread_->Start();
        source_ = std::make_unique<base::InterprocessMessageSource>(base::kInterprocessChannelName,
                                                                    false, thread_);
    }
    ~WizardEnd() {
        source_.reset();
        thread_->Stop();
        thread_->Join();
    }
    void Send(std::int32_t id, std::int32_t parameter) { source_->Send(id, parameter); }

private:
    std::shared_ptr<base::AsioThread> thread_ = std::make_shared<base::AsioThread>("LogicThread");
    std::unique_ptr<base::InterprocessMessageSource> source_;
};

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(ServiceProgramTest, WizardMessagesReachTheRunningService) {
    peer::CgiPeer peer(ServicePeerOptions());
    StagedService staged;
    staged.PointAt(peer);
    test::WriteFile(staged.root() / "config" / "keltoclient.ini", "client_key:peer-client-key\n");
    ASSERT_EQ(ExitStatus(staged.Run({"-RegServer"})), 0);
    const fs::path config_dir = staged.root() / "config";

    auto child = staged.Start();
    ASSERT_TRUE(peer.cgi().WaitForRecords(1, kGiveUpAfter));
    ASSERT_TRUE(WaitFor([&] {
        const std::string key = peer.cgi().session_key();
        return !key.empty() &&
               ReadFileIfAny(config_dir / logic::kConfigFileName).find(key) != std::string::npos;
    }));

    // Records sent before Start registered the handler are lost: the wizard
    // says it started until the service answers with its line.
    WizardEnd wizard;
    int polls = 0;
    ASSERT_TRUE(WaitFor([&] {
        if (polls++ % 100 == 0) {
            wizard.Send(base::PluginStartUp, 0);
        }
        return Contains(staged.MainLog(), "Receive plugin start up notification.");
    }));

    // Ids the service sends itself, and the switch to the test hosts. Records
    // are handled in order: once the switch is logged the others were seen.
    for (std::int32_t id : {1, 8, 9, 11}) {
        wizard.Send(id, 1);
    }
    wizard.Send(base::SwitchCgiDomain, 1);
    ASSERT_TRUE(WaitFor([&] {
        return Contains(staged.MainLog(), "Receive switch cgi domain notification. Data: 1.");
    }));

    // The wizard logged in afresh: new credentials that need a login (no
    // refresh token), versions to be zeroed.
    std::size_t logins = peer.cgi().RecordsFor("tq_login").size();
    auto reinitialize = [&](std::uint64_t vid, const std::string& session_key) {
        logic::ConfigManager config(config_dir);
        config.SetLoginCredentials(vid, session_key, "");
        config.SetLastDepartmentVersion(41);
        config.SetLastUserVersion(42);
        wizard.Send(base::Reinitialize, 0);
        EXPECT_TRUE(WaitFor([&] { return peer.cgi().RecordsFor("tq_login").size() > logins; }));
        ++logins;
        // A login asked for while one is in flight is dropped: the next step
        // waits until the service has stored what this one answered.
        EXPECT_TRUE(WaitFor([&] {
            const std::string key = peer.cgi().session_key();
            return ReadFileIfAny(config_dir / logic::kConfigFileName).find(key) !=
                   std::string::npos;
        }));
        return peer.cgi().RecordsFor("tq_login").back();
    };
    auto login = reinitialize(777, "wizard-skey-1");
    EXPECT_EQ(login.vid, "777");
    EXPECT_EQ(login.skey, "wizard-skey-1");
    EXPECT_EQ(login.host.rfind("test.", 0), 0u) << login.host;
    {
        logic::ConfigManager config(config_dir);
        EXPECT_EQ(config.GetLastDepartmentVersion(), 0);
        EXPECT_EQ(config.GetLastUserVersion(), 0);
    }
    // Both managers ran: neither was restarted.
    auto log = staged.MainLog();
    EXPECT_EQ(CountLines(log, "Restart message sending manager."), 0u);
    EXPECT_EQ(CountLines(log, "Restart organization manager."), 0u);

    // The upgrade stops both; the next reinitialize restarts both.
    wizard.Send(base::UpgradeToTaliq, 0);
    ASSERT_TRUE(WaitFor([&] {
        return Contains(staged.MainLog(), "Receive upgrade to Taliq notification.");
    }));
    login = reinitialize(778, "wizard-skey-2");
    EXPECT_EQ(login.vid, "778");
    ASSERT_TRUE(WaitFor([&] {
        const auto lines = staged.MainLog();
        return Contains(lines, "Restart message sending manager.") &&
               Contains(lines, "Restart organization manager.");
    }));

    // Any parameter but 1 is the production hosts.
    for (std::int32_t parameter : {0, 2, -1}) {
        SCOPED_TRACE(parameter);
        wizard.Send(base::SwitchCgiDomain, parameter);
        login = reinitialize(779, "wizard-skey-3");
        EXPECT_EQ(login.host.rfind("test.", 0), std::string::npos) << login.host;
    }

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    const auto result = test::FinishChild(child);
    EXPECT_EQ(ExitStatus(result), 0) << result.output;

    log = staged.MainLog();
    EXPECT_EQ(LinesStartingWith(log, "Receive switch cgi domain notification."),
              (std::vector<std::string>{"Receive switch cgi domain notification. Data: 1.",
                                        "Receive switch cgi domain notification. Data: 0.",
                                        "Receive switch cgi domain notification. Data: 2.",
                                        "Receive switch cgi domain notification. Data: 4294967295."}));
    EXPECT_EQ(CountLines(log, "Receive reinitialize notification."), 5u);
    EXPECT_EQ(CountLines(log, "Receive upgrade to Taliq notification."), 1u);
    // 1, 8, 9 and 11 left no line: every "Receive" line is one of the four.
    const auto received = LinesStartingWith(log, "Receive ");
    EXPECT_EQ(received.size(), CountLines(log, "Receive plugin start up notification.") + 4u + 5u + 1u);
    ExpectEndsWithUninitialize(log);
}

}  // namespace
}  // namespace taliq
