/*
 * Runs the real bridge service as a child process between in-process Taliq and KELTO peers and
 * lets a test drive and observe both sides. The constructor starts the peers, lays out an
 * installation folder and writes a StaticConfig that points the service at the peers' ports, so
 * the peers have to exist before the file is written. Start then registers and launches the
 * program, and WaitUntilReady polls its log and the peers until it is connected. Messages go in
 * through the KELTO peer or the Taliq inbox plus a push, and what arrived is read back from the
 * peers' records. The child's pid is the state that Start, Stop, Kill, WaitForExit and the
 * destructor share: a positive value means a child that still has to be reaped.
 */
#include "e2e/bridge_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "peers/taliq/cdn/cdn_rule_bytes.h"
#include "common/network/network_settings.h"
#include "service/app/bridge_periods.h"
#include "service/file/image_files.h"
#include "service/message/gap/gap_test_keys.h"
#include "support/log_capture.h"
#include "support/wait.h"

extern char** environ;

namespace taliq::e2e {
namespace {

namespace fs = std::filesystem;
namespace kelto = peer::kelto;

// The separator depends on the text gathered so far, not on the position: "a" and "b" with ","
// give "a,b", while empty parts ahead of the first non-empty one add nothing.
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

}  // namespace

// Starts arguments[0] by its path, without a PATH search, with stdout and stderr both appended to
// `output`. Entries of `environment` have the form NAME=value and replace inherited variables of
// the same name. Throws if the program cannot be started; otherwise the caller owns the pid and
// has to reap it, for example with ExitStatusOf.
pid_t SpawnProgram(const std::vector<std::string>& arguments, const fs::path& output,
                   const std::vector<std::string>& environment) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The peers' listening sockets are this process's: a child holding them
    // would keep a port "refusing" connections open and take them into its
    // backlog, never answered.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // These pointers refer to the caller's strings and are not copies, so `arguments` must stay
    // unchanged until posix_spawn has returned. The same holds for `environment` below.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // The name is what stands before the "=". The test further down also wants a "=" right
        // after it in the given entry, so PATH is replaced by "PATH=/x" but not by "PATHS=/x".
        const std::string_view name(*variable, std::strcspn(*variable, "="));
        const bool replaced =
            std::any_of(environment.begin(), environment.end(), [&](const auto& given) {
                return given.size() > name.size() && given.compare(0, name.size(), name) == 0 &&
                       given[name.size()] == '=';
            });
        if (!replaced) {
            envp.push_back(*variable);
        }
    }
    for (const auto& variable : environment) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number and does not report through errno, so the result itself
    // is checked.
    const int result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    return pid;
}

// Blocks until the child ends and reaps it, after which the pid may belong to another process and
// must not be used again. A signal that interrupts the wait just starts it anew. The result is the
// exit code, or -1 if the child died from a signal or could not be waited for.
int ExitStatusOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks the program to end and waits without a time limit. The pid is taken by reference and set to
// -1, so a later stop or the destructor does not signal a process that was already reaped. Returns
// -1 at once if nothing runs.
int TerminateProgram(pid_t& pid) {
    if (pid <= 0) {
        return -1;
    }
    ::kill(pid, SIGTERM);
    const int status = ExitStatusOf(pid);
    pid = -1;
    return status;
}

std::vector<std::string> LogTextsIn(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return {};
    }
    return test::ReadLogTexts(folder);
}

// Brings files_ up to date by reading just what the logs gained since the last call, which keeps
// polling cheap while a log grows. It takes no lock itself: Texts and Count hold mutex_ around it.
void LogFolderReader::Update() {
    std::error_code error;
    // The folder is listed completely before files_ is touched, so files that are gone can be told
    // from files that merely gained nothing.
    std::map<fs::path, struct stat> present;
    if (fs::is_directory(folder_, error)) {
        for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end;
             it.increment(error)) {
            struct stat status {};
            if (it->path().extension() == ".log" && ::stat(it->path().c_str(), &status) == 0 &&
                S_ISREG(status.st_mode)) {
                present.emplace(it->path(), status);
            }
        }
    }
    for (auto it = files_.begin(); it != files_.end();) {
        it = present.count(it->first) ? std::next(it) : files_.erase(it);
    }
    for (const auto& [path, status] : present) {
        File& file = files_[path];
        const auto size = static_cast<std::uint64_t>(status.st_size);
        // Another inode means the path now names a new file, and a size below what was read means
        // it was cut short. Either way the remembered lines no longer belong to it and reading
        // starts at 0: with 500 bytes read and a size of 200, all 200 are read afresh.
        if (file.inode != status.st_ino || size < file.read) {
            file = File{};
            file.inode = status.st_ino;
        }
        if (size == file.read) {
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(file.read));
        // Reads up to the size seen by stat; what the service appends meanwhile is left for the
        // next update. A short read is cut to what really came, so file.read advances by exactly
        // the bytes taken.
        std::string gained(size - file.read, '\0');
        in.read(gained.data(), static_cast<std::streamsize>(gained.size()));
        gained.resize(static_cast<std::size_t>(in.gcount()));
        file.read += gained.size();
        // The service may be in the middle of writing a line, so text after the last newline is
        // kept until its end arrives. "abc\nde" yields the line "abc" and keeps "de"; a later
        // "f\n" completes "def".
        file.partial += gained;
        std::size_t begin = 0;
        for (auto end = file.partial.find('\n'); end != std::string::npos;
             end = file.partial.find('\n', begin)) {
            file.texts.push_back(test::LogLineText(file.partial.substr(begin, end - begin)));
            begin = end + 1;
        }
        file.partial.erase(0, begin);
    }
}

// Returns the lines file by file in path order, not in order of time across files. An unfinished
// last line is included as it stands but stays in `partial`, so the next call may show it longer.
// The extra 1 per file in the count reserves room for it.
std::vector<std::string> LogFolderReader::Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    Update();
    std::size_t count = 0;
    for (const auto& [path, file] : files_) {
        count += file.texts.size() + 1;
    }
    std::vector<std::string> texts;
    texts.reserve(count);
    for (const auto& [path, file] : files_) {
        texts.insert(texts.end(), file.texts.begin(), file.texts.end());
        if (!file.partial.empty()) {
            texts.push_back(test::LogLineText(file.partial));
        }
    }
    return texts;
}

// Counts lines whose text equals `text` as a whole; a prefix does not match. It compares in place,
// without the copy that Texts makes, which suits waits that call it again and again.
std::size_t LogFolderReader::Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Update();
    std::size_t count = 0;
    for (const auto& [path, file] : files_) {
        count += static_cast<std::size_t>(std::count(file.texts.begin(), file.texts.end(), text));
        count += !file.partial.empty() && test::LogLineText(file.partial) == text ? 1 : 0;
    }
    return count;
}

namespace {

// The last `count` lines of the service's own log, without the categories in
// folders below it (SystemInfo sorts after it and says nothing of the run).
std::vector<std::string> LastServiceLines(const fs::path& folder, std::size_t count) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file() && it->path().extension() == ".log") {
            files.push_back(it->path());
        }
    }
    // A directory iterator gives no particular order, so the names are sorted to make the tail
    // below come from the file that sorts last.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(std::move(line));
        }
    }
    // Drops from the front: of 100 lines with a count of 40, the first 60 go.
    if (lines.size() > count) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    }
    return lines;
}

}  // namespace

// Gives a distinct, repeatable id per number by padding it with zeros to twelve digits: 7 becomes
// {6f1c2d3e-0000-4000-8000-000000000007}. That is 38 characters, which with the terminator fits
// the buffer of 40.
std::string ConversationId(int number) {
    char text[40];
    std::snprintf(text, sizeof(text), "{6f1c2d3e-0000-4000-8000-%012d}", number);
    return text;
}

// Builds everything the service will talk to, but does not start the service. The order matters:
// the services on the Taliq side hang on taliq_, and WriteStaticConfig at the end asks the peers
// for their ports and keys.
BridgeHarness::BridgeHarness(BridgeOptions options) : options_(std::move(options)) {
    if (options_.work_dir.empty()) {
        temp_ = std::make_unique<test::TempDir>("ktq-bridge");
        work_ = temp_->path();
    } else {
        work_ = options_.work_dir;
    }
    // In place, the root is the folder above the program's own: /opt/x/bin/program gives /opt/x.
    // Otherwise a fresh root is made under the work folder and the program is copied there.
    root_ = options_.in_place ? options_.program.parent_path().parent_path() : work_ / "root";
    log_ = std::make_unique<LogFolderReader>(log_folder());
    // This folder is put into this process's environment below, before RegisterInstallDir runs and
    // before a child is spawned. SpawnProgram passes the environment on, so both sides resolve the
    // same place.
    const fs::path machine = work_ / "machine";
    fs::create_directories(machine);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "config");
    // The service and this process share the machine's registry: INSTALLDIR
    // goes where the service looks for it.
    ::setenv("KELTO_TALIQ_MACHINE_ROOT", machine.c_str(), 1);

    peer::PeerOptions taliq_options;
    taliq_options.host_names.push_back("logcollect.taliq.com");
    taliq_ = std::make_unique<peer::CgiPeer>(taliq_options);
    sent_ = std::make_unique<peer::SentMessageService>(taliq_->cgi());
    statistics_ = std::make_unique<peer::StatisticService>(taliq_->peer().router());
    log_collection_ = std::make_unique<peer::LogCollectionService>(taliq_->peer().router());
    brel_ = std::make_unique<peer::BrelService>(taliq_->cgi());
    // On 127.0.0.2, which the rules of "tq_getcdnrule" name.
    cdn_ = std::make_unique<peer::CdnTestServer>("127.0.0.2", 0);
    // One key pair serves both ends: the server gets the private half here, and WriteStaticConfig
    // hands the service the modulus and exponent. Uploads depend on the two matching.
    cdn_keys_ = peer::makeCdnTestKeyPair();
    cdn_->enableUploads(cdn_keys_.privatePem);
    taliq_->cgi().SetCdnRule(peer::MakeLoopbackCdnRuleBytes());
    taliq_->cgi().SetActivatedUsers(kAccounts);

    const auto& keys = test::SharedGapTestKeys();
    // The push server is created with this start key and the service reads the same one from
    // StaticConfig, so it is kept in a member until that file is written.
    start_key_ = test::MakeGapStartKey();
    public_key_line_ = keys.public_key_line;
    gap_ = std::make_unique<peer::GapTestServer>(test::GapServerOptionsFor(start_key_));

    kelto_ = std::make_unique<kelto::KeltoPeer>();
    installation_ = std::make_unique<kelto::KeltoInstallation>(work_ / "KELTO");
    installation_->AddDepartments({{1, 0, "Head office", 1}, {2, 1, "Sales", 2}, {3, 1, "Support", 3}});
    // Ids count from 1 in the order of kAccounts, and the parity picks the department: id 1 goes
    // to department 3, id 2 to department 2. The first letter of the name is raised ("alice"
    // becomes "Alice"), which needs a non-empty account.
    std::int32_t id = 0;
    for (const std::string& account : kAccounts) {
        ++id;
        kelto::PeerUser user;
        user.id = id;
        user.account = account;
        user.name = account;
        user.name[0] = static_cast<char>(std::toupper(user.name[0]));
        installation_->AddUser(user, {id % 2 == 0 ? 2 : 3});
        kelto_->AddAccount(account, "Online");
    }
    installation_->RegisterInstallDir();
    kelto_->AddGroup(kWideGroupIdSigned, "Wide group", {"alice", "bob", "carol"});

    // copy_file without options throws if the target exists, so a work_dir given by the caller
    // must not already hold a copied service unless the run is in place.
    if (!options_.in_place) {
        fs::copy_file(options_.program, root_ / "bin" / "KeltoTaliqService");
        fs::permissions(root_ / "bin" / "KeltoTaliqService", fs::perms::owner_all);
    }
    WriteStaticConfig();
    test::WriteFile(root_ / "config" / "keltoclient.ini",
                    "client_key:" + taliq_->cgi().account().client_key + "\n");
}

// Covers a test that ended early, such as by a failed assertion, without stopping the service.
// After Stop or Kill the pid is -1 and nothing is done here.
BridgeHarness::~BridgeHarness() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ExitStatusOf(pid_);
    }
}

// Writes one "key value" line per setting, with the ports the peers really got. The CA bundle is
// written first because its MD5 goes into the same settings.
void BridgeHarness::WriteStaticConfig() {
    const std::string md5 = taliq_->WriteCaBundle(root_ / "bin" / "cacert.pem");
    std::vector<std::string> connect_to = taliq_->ConnectTo();
    // The entry reads host:port:target:port, so a connection meant for port 443 of that host goes
    // to the peer's HTTPS port on this machine.
    connect_to.push_back("logcollect.taliq.com:443:127.0.0.1:" +
                         std::to_string(taliq_->peer().https_port()));
    connect_to.push_back(peer::StatisticConnectTo(taliq_->peer()));
    std::ostringstream config;
    config << "ConnectTo " << Join(connect_to, ",") << "\n"
           << "CaBundleMd5 " << md5 << "\n"
           << "KeltoConnectTo " << kelto_->ConnectTo() << "\n"
           << "GapHost 127.0.0.1\n"
           << "GapPort " << gap_->port() << "\n"
           << "GapStartKey " << start_key_ << "\n"
           << "GapServerPublicKey " << public_key_line_ << "\n"
           << "StatisticFirstUploadDelay 1\n"
           << "CdnPorts " << cdn_->port() << "," << cdn_->port() << "," << cdn_->port() << "\n"
           << "CdnRsaModulus " << cdn_keys_.modulusHex << "\n"
           << "CdnRsaExponent " << cdn_keys_.exponentHex << "\n"
           << service::kSendTickKey << " " << options_.send_tick_ms << "\n"
           << service::kSlowAttemptKey << " " << options_.slow_attempt_ms << "\n"
           << service::kFetchPeriodKey << " " << options_.fetch_period_ms << "\n";
    // From here on, a value of 0 writes no line, which leaves the setting to the shipped file or
    // the service itself. An option therefore cannot be used to set one of these keys to 0.
    if (options_.send_retry_first_ms > 0) {
        config << service::kSendRetryFirstKey << " " << options_.send_retry_first_ms << "\n";
    }
    if (options_.send_retry_longest_ms > 0) {
        config << service::kSendRetryLongestKey << " " << options_.send_retry_longest_ms << "\n";
    }
    if (options_.receive_retry_first_ms > 0) {
        config << service::kReceiveRetryFirstKey << " " << options_.receive_retry_first_ms << "\n";
    }
    if (options_.receive_retry_longest_ms > 0) {
        config << service::kReceiveRetryLongestKey << " " << options_.receive_retry_longest_ms
               << "\n";
    }
    if (options_.lone_failure_spacing_ms > 0) {
        config << service::kLoneFailureSpacingKey << " " << options_.lone_failure_spacing_ms
               << "\n";
    }
    if (options_.cgi_stall_ms > 0) {
        config << network::kCgiStallTimeKey << " " << options_.cgi_stall_ms << "\n";
    }
    if (options_.send_negative_retry_limit_ms > 0) {
        config << service::kSendNegativeRetryLimitKey << " "
               << options_.send_negative_retry_limit_ms << "\n";
    }
    // The push timings all scale with one option: a gap_pause_ms of 100 gives a pause and wake
    // interval of 100, a longest refused pause of 1000 and a bind retry of 500. The extra lines
    // come last, so where the first line of a key counts they can add keys but not override those
    // written above.
    config << service::kKeltoRestartDelayKey << " " << options_.kelto_restart_delay_ms << "\n"
           << service::kGapConnectPauseKey << " " << options_.gap_pause_ms << "\n"
           << service::kGapWakeIntervalKey << " " << options_.gap_pause_ms << "\n"
           << service::kGapMaxRefusedPauseKey << " " << options_.gap_pause_ms * 10 << "\n"
           << service::kGapBindRetryKey << " " << options_.gap_pause_ms * 5 << "\n"
           << options_.extra_static_config;
    // The shipped settings stay; the first line of a key counts, and the run
    // sets only keys the installation leaves out.
    const fs::path file = root_ / "config" / "StaticConfig";
    // A missing file counts as empty. The newline is added only if the shipped text lacks one at
    // its end; without it the first setting would be glued to the last shipped line.
    std::error_code error;
    const std::string shipped = fs::is_regular_file(file, error) ? test::ReadFile(file) : "";
    test::WriteFile(file, shipped + (shipped.empty() || shipped.back() == '\n' ? "" : "\n") +
                              config.str());
}

// The registration run has to end with status 0 before the service itself is launched; both append
// to service.out. Call it only while no child is running: pid_ is overwritten, and an earlier
// child could no longer be stopped or reaped. After Stop or Kill it may be called again.
void BridgeHarness::Start() {
    const std::string program = (root_ / "bin" / "KeltoTaliqService").string();
    const fs::path output = work_ / "service.out";
    if (ExitStatusOf(SpawnProgram({program, "-RegServer"}, output, options_.environment)) != 0) {
        throw std::runtime_error("KeltoTaliqService -RegServer failed");
    }
    pid_ = SpawnProgram({program}, output, options_.environment);
}

// Runs the program once with -Service and waits for it to end. pid_ stays as it was, and the
// environment from the options is not passed here, unlike in Start.
void BridgeHarness::RegisterAsService() {
    const std::string program = (root_ / "bin" / "KeltoTaliqService").string();
    if (ExitStatusOf(SpawnProgram({program, "-Service"}, work_ / "service.out")) != 0) {
        throw std::runtime_error("KeltoTaliqService -Service failed");
    }
}

// The text is added as it is, so `lines` needs its own newlines, including the last. The
// constructor has already written the file that is read here.
void BridgeHarness::AppendStaticConfig(const std::string& lines) {
    const fs::path file = root_ / "config" / "StaticConfig";
    test::WriteFile(file, test::ReadFile(file) + lines);
}

// Returns an empty string once the service is ready, or else the conditions that were still unmet
// at the last look, so a test comparing the result with "" prints what was lacking. The expected
// log line carries the number of kAccounts, so reading fewer accounts does not count as ready.
std::string BridgeHarness::WaitUntilReady(std::chrono::milliseconds limit) {
    const std::string accounts_read = "[MessageSendingManager] Database is changed, updated all "
                                      "accounts. Account count: " +
                                      std::to_string(kAccounts.size()) + ".";
    std::string missing;
    test::WaitUntil(
        [&] {
            // Cleared on each round, so the result tells of the latest look and not of conditions
            // met since. The log is read once per round and both log checks use that same copy.
            missing.clear();
            const auto lines = LogTexts();
            auto logged = [&](const std::string& text) {
                return std::find(lines.begin(), lines.end(), text) != lines.end();
            };
            if (!logged("[TaliqListener] Bind gap token succeeded.")) {
                missing += " push token bound;";
            }
            if (taliq_->cgi().Uploads().size() < 2) {
                missing += " organisation uploaded;";
            }
            const auto apps = kelto_->Applications();
            if (!std::any_of(apps.begin(), apps.end(), [](const kelto::Application& app) {
                    return app.kind == "api" && app.advised;
                })) {
                missing += " KELTO application registered;";
            }
            if (!logged(accounts_read)) {
                missing += " accounts read;";
            }
            return missing.empty();
        },
        limit);
    return missing;
}

// Conversations come sorted by id, while the texts within one keep the order of the peer's record.
// That lets a test check order per conversation without asking for one across conversations.
BridgeHarness::TextsByConversation BridgeHarness::SentTextsByConversation() const {
    TextsByConversation texts;
    for (const auto& message : sent_->Messages()) {
        texts[message.conversation_id].push_back(message.text);
    }
    return texts;
}

BridgeHarness::TextsByConversation BridgeHarness::KeltoTextsByConversation() const {
    TextsByConversation texts;
    for (const auto& text : KeltoTexts()) {
        texts[text.conversation_id].push_back(text.text);
    }
    return texts;
}

int BridgeHarness::Stop() { return TerminateProgram(pid_); }

// Sends the signal and returns at once. pid_ is kept, so Stop or WaitForExit can still collect the
// exit status.
void BridgeHarness::SignalStop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
    }
}

// Ends the service without a chance to shut down, as a crash would. The child is reaped before
// pid_ is reset, so Start can follow directly.
void BridgeHarness::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ExitStatusOf(pid_);
        pid_ = -1;
    }
}

// Waits for an end that something else brought about, such as SignalStop. Returns the exit code,
// -1 if nothing ran or a signal ended it, and -2 if the limit passed and the service had to be
// killed.
int BridgeHarness::WaitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. That
    // successful call also reaps it, so the path below resets pid_ without waiting a second time.
    const bool ended = test::WaitUntil(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
        // A service that never ends would hold the test until its time-out,
        // saying nothing: what it logged last says where it stands.
        std::cerr << "[ harness ] KeltoTaliqService still running after " << limit.count()
                  << " ms; its last log lines:" << std::endl;
        for (const auto& line : LastServiceLines(log_folder(), 40)) {
            std::cerr << "  " << line << std::endl;
        }
        ::kill(pid_, SIGKILL);
        ExitStatusOf(pid_);
        pid_ = -1;
        return -2;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> BridgeHarness::LogTexts() const { return log_->Texts(); }

// Reads the log files from the start on each call, apart from the incremental reader. Lines come
// in order of file path and then position, so a caller comparing times across files has to sort
// them. Lines without a readable time are left out.
std::vector<BridgeHarness::TimedLogText> BridgeHarness::TimedLogTexts() const {
    std::vector<TimedLogText> lines;
    std::error_code error;
    if (!fs::is_directory(log_folder(), error)) {
        return lines;
    }
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(log_folder(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file() && it->path().extension() == ".log") {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    // The log holds wall-clock times, while tests measure with the steady clock. The difference of
    // the two clocks now converts one to the other: at wall time 1000 s and steady time 40 s the
    // lead is 960 s, and a line written at 990 s becomes steady 30 s. This holds as long as the
    // wall clock is not set during the run.
    const auto lead = std::chrono::system_clock::now().time_since_epoch() -
                      std::chrono::steady_clock::now().time_since_epoch();
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            const auto written = test::LogLineTime(line);
            if (!written) {
                continue;
            }
            lines.push_back(
                {std::chrono::steady_clock::time_point(
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         written->time_since_epoch() - lead)),
                 test::LogLineText(std::move(line))});
        }
    }
    return lines;
}

std::size_t BridgeHarness::CountLogLines(const std::string& text) const { return log_->Count(text); }

// Counts both ways the service reports a dropped message, as its own or as a duplicate, so the sum
// can be compared with the number of deliveries that were echoed.
std::size_t BridgeHarness::IgnoredEchoes() const {
    const auto lines = LogTexts();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line == "[KeltoListener] Ignore self sent message." ||
               line == "[KeltoListener] Ignore duplicated message.";
    }));
}

// A line such as "VmRSS:   12345 kB" leaves "   12345 kB" after six characters; stoull skips the
// spaces and stops at the unit, giving 12345. Returns 0 when the process or the line is not there.
std::uint64_t BridgeHarness::ResidentKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

int BridgeHarness::KeltoWrites(const std::string& sender, const std::string& receivers,
                               const std::string& conversation_id, const std::string& text,
                               std::int32_t group_id) {
    return kelto_->Write(kelto::InstantMessage(sender, receivers, conversation_id,
                                               kelto::TextContent(text), "", group_id));
}

// Builds an item without sending it; TaliqWrites does that. The creation time is fixed, so tests
// cannot tell messages apart by it.
message::tq_MsgItem BridgeHarness::TaliqText(const std::string& sender,
                                             const std::vector<std::string>& receivers,
                                             const std::string& conversation_id,
                                             const std::string& text, std::int32_t group_id) {
    message::tq_MsgItem item;
    item.set_cur_userid(sender);
    item.set_chatid(conversation_id);
    item.set_chatname("Chat");
    for (const auto& receiver : receivers) {
        item.add_to_userid_list(receiver);
    }
    item.set_content_type(0);
    item.set_content(text);
    item.set_create_time(1700000000);
    // 0 stands for no group and leaves the field unset. Other ids are written as signed decimals,
    // so a group id of 3000000000 held in 32 bits goes out as "-1294967296".
    if (group_id != 0) {
        item.set_group_id(std::to_string(group_id));
    }
    return item;
}

// The message goes into the inbox before the push is sent, because the push may make the service
// fetch at once and the message has to be there by then. The item is a copy, so giving it the
// inbox's id and emptying its content leaves the caller's item and the stored message alone.
std::uint64_t BridgeHarness::TaliqWrites(message::tq_MsgItem item) {
    const std::uint64_t id = taliq_->cgi().AddInboxMessage(item);
    item.set_msg_id(id);
    // Only a signal: the content the service delivers is what the fetch serves.
    item.set_content("");
    gap_->SendNotify({peer::GapPushItem::FromMessage(++push_sequence_, item)});
    return id;
}

// The file is stored before the message event goes out, since the service may ask for it as soon
// as it sees the event. Name and store id are escaped because they stand in XML attributes; an
// unescaped quote or "&" would break the message.
int BridgeHarness::KeltoSendsFile(const std::string& sender, const std::string& receivers,
                                  const std::string& conversation_id, const KeltoFileItem& file) {
    installation_->AddStoredFile(file.store_id, file.content);
    const std::string content = std::string("<Msg><") + (file.image ? "Img" : "File") +
                                " FileName=\"" + kelto::EscapeXml(file.name) + "\" FileSize=\"" +
                                std::to_string(file.content.size()) + "\" FID=\"" +
                                kelto::EscapeXml(file.store_id) + "\" KEY=\"store-key\"/></Msg>";
    return kelto_->Write(kelto::InstantMessage(sender, receivers, conversation_id, content));
}

// Puts the content on the server it will be fetched from and returns an item that refers to it,
// still to be passed to TaliqWrites. Images go to the CDN peer with content type 14, other files
// to the Brel peer with type 20.
message::tq_MsgItem BridgeHarness::TaliqFile(const std::string& sender,
                                             const std::vector<std::string>& receivers,
                                             const std::string& conversation_id, bool image,
                                             const std::string& name, const std::string& content) {
    // Static, so image ids keep counting across harnesses in one process and do not repeat.
    static int next_file = 0;
    message::tq_FileMessage file;
    file.set_file_name(name);
    file.set_size(content.size());
    message::tq_MsgItem item = TaliqText(sender, receivers, conversation_id, "");
    if (image) {
        const std::string id = "taliq-image-" + std::to_string(++next_file);
        cdn_->storeFile(id, content);
        file.set_file_id(id);
        file.set_aes_key("00112233445566778899aabbccddeeff");
        file.set_is_hd(true);
        item.set_content_type(14);
    } else {
        file.set_file_id(brel_->AddFile(name, content));
        item.set_content_type(20);
    }
    item.set_content(file.SerializeAsString());
    return item;
}

// The content type decides which peer holds the bytes: 14 and 15 are looked up at the CDN, the
// rest at Brel. An unknown or incomplete Brel upload gives an empty string, so a comparison with
// the expected bytes fails instead of passing on part of a file.
std::string BridgeHarness::TaliqFileBytes(const peer::SentMessage& message) const {
    if (message.content_type == 14 || message.content_type == 15) {
        return cdn_->storedFile(message.file_id);
    }
    const auto stored = brel_->File(message.file_id);
    return stored && stored->complete ? stored->content : std::string();
}

// The picture is read into memory before the temporary folder goes out of scope. An empty result
// means it could not be written, which callers should check.
std::string BridgeHarness::MakeImage(int width, int height) {
    test::TempDir dir("ktq-img");
    if (!test::WriteImage(dir.path() / "image.jpg", width, height, {200, 120, 40})) {
        return {};
    }
    return test::ReadFile(dir.path() / "image.jpg");
}

std::vector<BridgeHarness::KeltoFileDelivery> BridgeHarness::KeltoFiles() const {
    std::vector<KeltoFileDelivery> files;
    for (const auto& delivery : kelto_->Deliveries()) {
        if (delivery.operation != "SendFile" && delivery.operation != "SendGroupFile") {
            continue;
        }
        std::error_code error;
        KeltoFileDelivery file;
        file.operation = delivery.operation;
        // The cut below is made at the first underscore, so "3_a_b.jpg" becomes "a_b.jpg". A name
        // without one stays whole, because npos + 1 wraps to 0.
        file.name = delivery.copied_file.filename().string();
        // The peer's copy is "<n>_<name>".
        file.name = file.name.substr(file.name.find('_') + 1);
        file.content = fs::is_regular_file(delivery.copied_file, error)
                           ? test::ReadFile(delivery.copied_file)
                           : std::string();
        files.push_back(std::move(file));
    }
    return files;
}

// Picks the text messages out of the KELTO peer's deliveries, in their order, and skips other
// operations such as files. A long text that the service split shows up as several entries.
// `answered` tells whether KELTO replied to the call, which a test needs to recognise a permitted
// repeat.
std::vector<BridgeHarness::KeltoText> BridgeHarness::KeltoTexts() const {
    std::vector<KeltoText> texts;
    kelto_->ReadDeliveries([&](const std::vector<kelto::Delivery>& deliveries) {
        // An upper bound, as deliveries that are not texts are skipped. The size checks below
        // guard the fixed argument positions, so a call with too few arguments is passed over and
        // not read out of range.
        texts.reserve(deliveries.size());
        for (const auto& delivery : deliveries) {
            const auto& arguments = delivery.arguments;
            KeltoText text;
            text.operation = delivery.operation;
            text.answered = delivery.answered;
            // SendMessage (sender, "", receivers, text, conversation) and
            // SendGroupMessage (sender, "", group, text, text, conversation).
            if (delivery.operation == "SendMessage" && arguments.size() >= 5) {
                text.text = arguments[3].text;
                text.conversation_id = arguments[4].text;
            } else if (delivery.operation == "SendGroupMessage" && arguments.size() >= 6) {
                text.group_id = arguments[2].number;
                text.text = arguments[3].text;
                text.conversation_id = arguments[5].text;
            } else {
                continue;
            }
            texts.push_back(std::move(text));
        }
    });
    return texts;
}

}  // namespace taliq::e2e
