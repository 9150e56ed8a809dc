#pragma once

// The running bridge between its two test peers, for the end-to-end tests, the
// demonstration and the relay benchmark: the Taliq peer (cgi over HTTPS with
// the sent-message service, GAP push server with a key pair and start key made
// now, CDN, Brel, statistics, log collection), the KELTO peer with an
// installation of a few departments and users, and KeltoTaliqService staged
// into a temporary root and run as a separate process pointed at both.
//
//   BridgeHarness bridge({.program = path});
//   bridge.Start();
//   bridge.WaitUntilReady();
//   bridge.KeltoWrites(...);   bridge.TaliqWrites(...);
//   bridge.Stop();             // SIGTERM; the exit status

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocol/cgi/pb/message.pb.h"
#include "peers/kelto/kelto_installation.h"
#include "peers/kelto/kelto_peer.h"
#include "peers/taliq/brel/brel_service.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "peers/taliq/cgi_service.h"
#include "peers/taliq/gap/gap_server.h"
#include "peers/taliq/log_collection_service.h"
#include "peers/taliq/message/sent_message_service.h"
#include "peers/taliq/stats/statistic_service.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq::e2e {

// The organisation the KELTO installation holds: every account may write and
// be written to.
inline const std::vector<std::string> kAccounts = {"alice", "bob", "carol", "dave"};
// A discussion group whose id lies above 2^31 when read unsigned: the bridge
// carries ids as signed 32-bit numbers, so it travels as its negative form.
inline constexpr std::uint32_t kWideGroupId = 3000000000u;
inline constexpr std::int32_t kWideGroupIdSigned = static_cast<std::int32_t>(kWideGroupId);

struct BridgeOptions {
    // The KeltoTaliqService program to stage (copied into <root>/bin).
    std::filesystem::path program;
    // Run the program where it is installed instead (<root>/bin/...): its
    // root keeps what the installation shipped, and the run's settings are
    // added to its static configuration.
    bool in_place = false;
    // Static configuration lines added after the harness's own.
    std::string extra_static_config;
    // Periods the service runs with (milliseconds, see the service's keys).
    int send_tick_ms = 100;
    // Past every wait of a test: a conversation goes on without an attempt
    // only after this long, so on a loaded machine an upload slower than the
    // built-in 2 s cannot let the message after it overtake it.
    int slow_attempt_ms = 120000;
    // The receiving manager's fetch timer; 0: the shipped minute.
    int fetch_period_ms = 500;
    // The sending retry while Taliq is out of reach, first and longest wait;
    // 0: the shipped 1 s and 60 s.
    int send_retry_first_ms = 100;
    int send_retry_longest_ms = 2000;
    // The receiving retry while Taliq (a file server included) or KELTO is out
    // of reach, first and longest wait; 0: the shipped 1 s and 60 s, which
    // the tests of KELTO's outages are measured against.
    int receive_retry_first_ms = 0;
    int receive_retry_longest_ms = 0;
    // How often a message's own failures count toward its refusal while the
    // others of its kind get through, and how long the sending side retries a
    // refused message; 0: the shipped 2 minutes and hour.
    int lone_failure_spacing_ms = 0;
    int send_negative_retry_limit_ms = 0;
    // How long a cgi answer may stall before its call fails; 0: the shipped
    // 30 s.
    int cgi_stall_ms = 0;
    int kelto_restart_delay_ms = 100;
    int gap_pause_ms = 20;
    // Where the staged root, the KELTO installation and the machine root go;
    // empty: a temporary folder removed at the end.
    std::filesystem::path work_dir;
    // Variables ("NAME=value") the service's processes get on top of this
    // process's environment: a name given here replaces its value there.
    std::vector<std::string> environment;
};

// The log files below a folder, read as they grow: a look reads only what was
// appended since the one before, so a test may look often at a long log. Any
// thread.
class LogFolderReader {
public:
    explicit LogFolderReader(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Every line (without time and thread) of every log file, the files in
    // name order, a last line still without its end included: what
    // test::ReadLogTexts reads. None while the folder does not exist.
    std::vector<std::string> Texts();
    // How many of those lines are `text`.
    std::size_t Count(const std::string& text);

private:
    struct File {
        std::uint64_t inode = 0;
        std::uint64_t read = 0;          // bytes
        std::vector<std::string> texts;  // of the ended lines
        std::string partial;             // the last line, not ended yet
    };
    // Reads what each file gained; a file that shrank or was made anew is
    // read again from its start. Under mutex_.
    void Update();

    const std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::filesystem::path, File> files_;
};

class BridgeHarness {
public:
    explicit BridgeHarness(BridgeOptions options);
    // Ends the service (SIGKILL when still running) before the peers go.
    ~BridgeHarness();

    BridgeHarness(const BridgeHarness&) = delete;
    BridgeHarness& operator=(const BridgeHarness&) = delete;

    peer::CgiPeer& taliq() { return *taliq_; }
    peer::SentMessageService& sent() { return *sent_; }
    peer::GapTestServer& gap() { return *gap_; }
    peer::BrelService& brel() { return *brel_; }
    peer::CdnTestServer& cdn() { return *cdn_; }
    peer::kelto::KeltoPeer& kelto() { return *kelto_; }
    peer::kelto::KeltoInstallation& installation() { return *installation_; }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path log_folder() const { return root_ / "Logs" / "Service"; }
    std::filesystem::path settings_file() const { return root_ / "config" / "Config.cfg"; }
    pid_t pid() const { return pid_; }

    // Registers the staged program as a local server and starts it.
    void Start();
    // Registers the program as a service (as the installer does), for a
    // service manager to start; the harness does not run it.
    void RegisterAsService();
    // Adds lines to the static configuration (keys it does not hold yet).
    void AppendStaticConfig(const std::string& lines);
    // Waits until the service logged in, uploaded the organisation, bound
    // its push token, registered its KELTO message application and read the
    // accounts. "" then; after `limit`, what was still missing.
    std::string WaitUntilReady(std::chrono::milliseconds limit = test::kWaitLimit);
    // SIGTERM, then the exit status (-1: ended by a signal).
    int Stop();
    // SIGTERM only: the stop runs while the test acts; WaitForExit ends it.
    void SignalStop();
    // SIGKILL, as a crash at any instruction, and waits for the end.
    void Kill();
    // The test reaped the service itself: the harness waits for nothing.
    void ForgetProcess() { pid_ = -1; }
    // Waits for the service to end on its own: its exit status (-1: ended by
    // a signal, or none running). A service still running after `limit` is
    // killed, its last log lines go to the test's output, and -2 is returned.
    int WaitForExit(std::chrono::milliseconds limit = test::kWaitLimit);
    // The service's log lines so far (without time and thread).
    std::vector<std::string> LogTexts() const;
    // A line of the service's log with the moment it was written.
    struct TimedLogText {
        // On this process's steady clock, as the peers' records are: the
        // line's wall-clock time less the wall clock's lead over the steady
        // clock now, exact unless the wall clock was set in between.
        std::chrono::steady_clock::time_point written;
        std::string text;
    };
    // The service's log lines so far, as LogTexts, with their times; each
    // look reads the whole log.
    std::vector<TimedLogText> TimedLogTexts() const;
    std::size_t CountLogLines(const std::string& text) const;
    // Message events from KELTO the service recognised as its own deliveries
    // (or as repeats) and dropped.
    std::size_t IgnoredEchoes() const;
    // The service's resident memory in KiB (0 when not running).
    std::uint64_t ResidentKib() const;

    // A KELTO user writes a text in a conversation (or in a group when
    // `group_id` is not 0). The number of applications the event reached.
    int KeltoWrites(const std::string& sender, const std::string& receivers,
                    const std::string& conversation_id, const std::string& text,
                    std::int32_t group_id = 0);
    // A KELTO user sends a file kept in the installation's file store under
    // `store_id`: an image ("Img") or a document ("File").
    struct KeltoFileItem {
        bool image = false;
        std::string store_id;
        std::string name;
        std::string content;
    };
    int KeltoSendsFile(const std::string& sender, const std::string& receivers,
                       const std::string& conversation_id, const KeltoFileItem& file);
    // A Taliq file item: an image on the CDN server (content type 14) or a
    // document on the Brel service (content type 20), its bytes put there now.
    message::tq_MsgItem TaliqFile(const std::string& sender, const std::vector<std::string>& receivers,
                                  const std::string& conversation_id, bool image,
                                  const std::string& name, const std::string& content);
    // The bytes the CDN server or the Brel service holds for a file id.
    std::string TaliqFileBytes(const peer::SentMessage& message) const;
    // A small JPEG image made now (empty when the image library fails).
    static std::string MakeImage(int width, int height);

    // A Taliq user writes: the item waits in the inbox tq_fetchmsg serves
    // and the push server announces its id. Returns the message id.
    std::uint64_t TaliqWrites(message::tq_MsgItem item);
    // A Taliq text item from `sender` to `receivers` in `conversation_id`.
    static message::tq_MsgItem TaliqText(const std::string& sender,
                                         const std::vector<std::string>& receivers,
                                         const std::string& conversation_id,
                                         const std::string& text, std::int32_t group_id = 0);

    // The texts delivered into KELTO, in delivery order, with the
    // conversation id each went to.
    struct KeltoText {
        std::string operation;
        std::string conversation_id;
        std::string text;
        std::int64_t group_id = 0;
        // False when KELTO's connection ended before it answered this one.
        bool answered = true;
    };
    std::vector<KeltoText> KeltoTexts() const;
    // The texts that reached Taliq, and those delivered into KELTO, by
    // conversation id in arrival order.
    using TextsByConversation = std::map<std::string, std::vector<std::string>>;
    TextsByConversation SentTextsByConversation() const;
    TextsByConversation KeltoTextsByConversation() const;
    // The files delivered into KELTO (SendFile, SendGroupFile): name as
    // delivered and the peer's copy of the bytes.
    struct KeltoFileDelivery {
        std::string operation;
        std::string name;
        std::string content;
    };
    std::vector<KeltoFileDelivery> KeltoFiles() const;

private:
    void WriteStaticConfig();

    BridgeOptions options_;
    std::unique_ptr<test::TempDir> temp_;
    std::filesystem::path work_;
    std::filesystem::path root_;
    std::unique_ptr<peer::CgiPeer> taliq_;
    std::unique_ptr<peer::SentMessageService> sent_;
    std::unique_ptr<peer::StatisticService> statistics_;
    std::unique_ptr<peer::LogCollectionService> log_collection_;
    std::unique_ptr<peer::BrelService> brel_;
    std::unique_ptr<peer::CdnTestServer> cdn_;
    peer::CdnTestKeyPair cdn_keys_;
    std::unique_ptr<peer::GapTestServer> gap_;
    std::unique_ptr<peer::kelto::KeltoPeer> kelto_;
    std::unique_ptr<peer::kelto::KeltoInstallation> installation_;
    std::string start_key_;
    std::string public_key_line_;
    std::uint32_t push_sequence_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<LogFolderReader> log_;
};

// A conversation id as KELTO makes them (38 characters, braced).
std::string ConversationId(int number);

// Starts `arguments` with its output (both streams) appended to `output`,
// in this process's environment with `environment` ("NAME=value") on top;
// throws when it cannot.
pid_t SpawnProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output,
                   const std::vector<std::string>& environment = {});
// Waits for the process: its exit status (-1: ended by a signal).
int ExitStatusOf(pid_t pid);
// SIGTERM to a started program (`pid` > 0), then its exit status (-1 when
// none was started); `pid` becomes -1.
int TerminateProgram(pid_t& pid);
// The lines (without time and thread) of the log files below `folder`; none
// while it does not exist.
std::vector<std::string> LogTextsIn(const std::filesystem::path& folder);

}  // namespace taliq::e2e
