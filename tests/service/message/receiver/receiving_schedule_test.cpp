// The receiving manager with its journal in a simulated world, run for many
// seeds: each seed draws small bounds and a schedule of steps (bursts of
// messages of every kind the bridge takes: texts, long texts, files, texts to
// nobody, notices, member changes of discussion groups, log uploads and
// upgrade notices; Taliq's fetches and downloads answering at random or held
// back, KELTO away or refusing a message, logins lost, the journal's disk
// filling and freeing, other writers passing the journal's bound, stops,
// crashes and late opens on the same journal file), then a quiet phase in
// which everything answers, and checks at the end what KELTO took, the
// commands carried out, the discard lines, the journal file and the bounds.
// A late open is another program holding the file as a run starts (a SQLite
// connection that keeps it locked, and touches nothing beside it); some
// stops and, from a stream of their own, some crashes start the next run so,
// some of those with "Config.cfg"'s id set back first (WithLateStarts).
// Odd seeds' journals keep no room of their log's own, as on a disk that
// cannot allocate ahead: only there does a full disk refuse removals, so
// only there do the first two scripted phases run. Even seeds' journals keep
// it, as shipped: their removals go in on a full disk.
// In one seed in four a scripted phase comes before the end, drawn from a
// stream of its own so the schedules stay as they are: a conversation held
// by a discard the full disk keeps out of the file while the servers its
// next message calls are away, and how many of their waits end once they
// answer (RunScript). In one seed in eight, from a stream of its own again,
// a second one (after the first where a seed draws both): the same hold,
// lifted right away, while the servers' waits run or another download holds
// the delivery slot (RoomAndAnswersAtOnce). In one seed in eight, from a
// stream of its own, a third (after the others): a run that started while
// the file was held takes a message from Taliq, the file opens and holds it,
// the run is killed before KELTO took it, mostly with "Config.cfg" behind
// it, and the next run starts with the file held again (KillAfterALateOpen).
// In one seed in four a run that never opens its file ends (EndWithoutTheFile),
// half of its stops with KELTO away or refusing a text until right after the
// stop's first call into it: such a stop hands everything on within its wait.
//
// TALIQ_SIM_SEEDS (how many) and TALIQ_SIM_FIRST_SEED (from which) choose the
// seeds; a failing seed prints its seed and its schedule, to be replayed with
// TALIQ_SIM_FIRST_SEED=<seed> TALIQ_SIM_SEEDS=1. TALIQ_SIM_LIFT_ONLY=1 runs
// only the seeds among those drawn for the second scripted phase;
// TALIQ_SIM_LATE_KILL=1 runs the third in every seed. For a replay's reader,
// TALIQ_SIM_LOGS=<folder> keeps each failing seed's log there, and
// TALIQ_SIM_TRACE=1 adds the disk's room and KELTO's calls to each step.
//
// The checks read one log: KELTO's deliveries, the discard lines, the lists
// the manager took and the commands it carried out, and the schedule's own
// marks (runs starting and ending, the disk filling and freeing) in the order
// they happened. Every message has one outcome: delivered (or carried out)
// once, or discarded with one line. What may come again is only a delivery
// under way at a kill, a delivery whose removal a full disk held back past
// the end of its run, a delivery of a run whose file never opened past the
// fetch position that run left in "Config.cfg" (the first message KELTO had
// not taken when it was killed or stopped, and what it delivered after
// that), and a command carried out from a list taken before its run's file
// opened; a discard is never followed by a
// second line or by a delivery. Such a run is stopped as the service stops
// it, and killed (from the crashes' stream) as a kill leaves it. Within a
// conversation nothing reaches KELTO before an older message, whichever run
// took either (one KELTO refused goes behind the others, as designed). A run
// that starts while its file is held fetches nothing before it has read the
// file back where the run that had it last may have left messages to deliver
// there (it was killed, or stopped with some in it); otherwise its first
// fetch goes on from the furthest of the file's last received id and
// "Config.cfg"'s.
//
// A crash is the file as a kill -9 leaves it: every thread that calls the
// journal is parked between two of its tasks (so no journal call is half
// done), the database and its WAL are copied, KELTO stops taking anything
// from that run, and the next run starts from the copy; what the dying run
// does after that moment never reaches KELTO or the next run's file.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log/log.h"
#include "common/base/system/text.h"
#include "common/network/cgi_session.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "peers/taliq/cgi_service.h"
#include "peers/taliq/log_collection_service.h"
#include "receiver_fixture.h"
#include "service/config/config_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/journal/message_journal.h"
#include "service/message/receiver/message_receiving_manager.h"
#include "service/statistic/statistic_manager.h"
#include "support/journal_holder.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace taliq::test {
namespace {

namespace fs = std::filesystem;
using logic::JournalDirection;

// KELTO refusing one message for good (the code of a failed SDK call).
constexpr std::int32_t kKeltoRefused = static_cast<std::int32_t>(0x80004005);
// Each piece of a long text: KELTO takes a long text in pieces of this size.
constexpr std::size_t kPiece = logic::kMaxTextPieceUnits;
constexpr int kLongPieces = 3;
// Conversations of a seed, and the one the quiet phase writes into. From
// kFirstGroup on each is a discussion group whose id is its number: its
// texts, files and member changes are one conversation.
constexpr int kConversations = 4;
constexpr int kFirstGroup = 2;
constexpr int kQuietConversation = kConversations;
// Content types of a file at Taliq's CDN or at Brel.
constexpr std::uint32_t kCdnFileType = 15;
constexpr std::uint32_t kBrelFileType = 20;
// Content types of the commands the manager carries out itself.
constexpr std::uint32_t kLogUploadCommand = 22222;
constexpr std::uint32_t kUpgradeCommand = 50000;
// Within this long of the disk having room again the journal may still be
// behind: it writes what failed again once per retry period, from the
// manager's fetch timer (40 ms here) and journal timer (20 ms).
constexpr std::chrono::milliseconds kCatchUp{100};
// The outages' first wait, doubled after each failed try up to the longest:
// a server out of reach is tried again at least this often.
constexpr std::chrono::milliseconds kFirstWait{5};
// A stop without its file delivers what memory holds first, this long at
// most: a download held back does not keep the schedule waiting long.
constexpr std::chrono::milliseconds kStopWait{300};
constexpr std::chrono::milliseconds kLongestWait{40};

// A few hundred seeds run in seconds; under a sanitizer each takes several
// times as long, and a handful stands for the rest.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kDefaultSeeds = 12;
#else
constexpr std::uint64_t kDefaultSeeds = 80;
#endif

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    return std::strtoull(value, nullptr, 10);
}

std::string ChatOf(int conversation) {
    return "{c" + std::to_string(conversation) + "}";
}

bool IsGroup(int conversation) {
    return conversation >= kFirstGroup && conversation < kConversations;
}

// ---- The world: Taliq's fetches and downloads, and KELTO ----

enum class Answer { kOk, k503, kClose, kHeld, kExpired };

const char* AnswerName(Answer answer) {
    switch (answer) {
        case Answer::kOk: return "ok";
        case Answer::k503: return "503";
        case Answer::kClose: return "closed";
        case Answer::kHeld: return "held";
        case Answer::kExpired: return "expired";
    }
    return "?";
}

// What Taliq writes. A proxy change is left out: it sets the process's own
// proxy, and every fetch after it would go there.
enum class Kind { kText, kLong, kFile, kNobody, kNotice, kGroup, kLogUpload, kUpgrade };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kText: return "text";
        case Kind::kLong: return "long";
        case Kind::kFile: return "file";
        case Kind::kNobody: return "text to nobody";
        case Kind::kNotice: return "notice";
        case Kind::kGroup: return "member change";
        case Kind::kLogUpload: return "log upload";
        case Kind::kUpgrade: return "upgrade notice";
    }
    return "?";
}

struct SimMessage {
    std::uint64_t id = 0;
    // -1 for a notice or a command: they belong to no conversation of ours.
    int conversation = 0;
    Kind kind = Kind::kText;
    // A file's downloads answer these in turn, then ok.
    std::vector<Answer> downloads;
    // A file at Brel rather than at the CDN.
    bool brel = false;
    // A member change removes a member after adding one.
    bool removes = false;
    int pieces() const { return kind == Kind::kLong ? kLongPieces : 1; }
    bool command() const { return kind == Kind::kLogUpload || kind == Kind::kUpgrade; }
    // Taken by KELTO in its conversation's order.
    bool ordered() const {
        return kind == Kind::kText || kind == Kind::kLong || kind == Kind::kFile ||
               kind == Kind::kGroup;
    }
    // Where KELTO's call for it says it went.
    std::string where() const { return kind == Kind::kNotice ? "notice" : ChatOf(conversation); }
};

// What KELTO's log line names a call by: the text up to its first ':'
// ("T5", a long text's piece "L5.2", a file's content "F5", a notice "N5", a
// member added or removed "G5+" / "G5-"), or "file-failed" for the text that
// stands for a file that could not be received.
std::string LabelOf(const std::string& content) {
    if (content == logic::MakeTransferFailedText(false, false)) {
        return "file-failed";
    }
    return content.substr(0, std::min<std::size_t>(content.find(':'), 40));
}

// The letter a kind's calls begin with; none for what KELTO never takes.
char LetterOf(Kind kind) {
    switch (kind) {
        case Kind::kText: return 'T';
        case Kind::kLong: return 'L';
        case Kind::kFile: return 'F';
        case Kind::kNotice: return 'N';
        case Kind::kGroup: return 'G';
        default: return '\0';
    }
}

std::string LongText(std::uint64_t id) {
    std::string text;
    for (int piece = 0; piece < kLongPieces; ++piece) {
        std::string part = "L" + std::to_string(id) + "." + std::to_string(piece) + ":";
        part.resize(kPiece, 'x');
        text += part;
    }
    return text;
}


// What Taliq serves and KELTO takes in one seed. Shared by the test thread,
// the peer's threads and the UIThread.
class World {
public:
    // ---- Taliq ----
    void Add(const SimMessage& message, const std::string& url) {
        const std::string id = std::to_string(message.id);
        message::tq_MsgItem item;
        switch (message.kind) {
            case Kind::kText: item = TextItem(message.id, "T" + id); break;
            case Kind::kLong: item = TextItem(message.id, LongText(message.id)); break;
            case Kind::kFile:
                item = FileItem(message.id, message.brel ? kBrelFileType : kCdnFileType,
                                "f" + id + ".txt", url);
                break;
            case Kind::kNobody: item = TextItem(message.id, "T" + id, {}); break;
            case Kind::kNotice: item = NoticeItem(message.id, "Notice " + id, "N" + id); break;
            case Kind::kGroup: {
                std::vector<std::string> removed;
                if (message.removes) {
                    removed.push_back("G" + id + "-");
                }
                item = GroupItem(message.id, std::to_string(message.conversation), {"G" + id + "+"},
                                 removed);
                break;
            }
            case Kind::kLogUpload: item = CommandItem(message.id, kLogUploadCommand); break;
            case Kind::kUpgrade: item = CommandItem(message.id, kUpgradeCommand); break;
        }
        if (message.conversation >= 0) {
            item.set_chatid(ChatOf(message.conversation));
        }
        if (IsGroup(message.conversation)) {
            item.set_group_id(std::to_string(message.conversation));
        }
        std::lock_guard lock(mutex_);
        inbox_[message.id] = item.SerializeAsString();
        conversation_of_[url] = message.conversation;
        brel_[url] = message.brel;
        downloads_[url].assign(message.downloads.begin(), message.downloads.end());
    }
    std::uint64_t last_id() const {
        std::lock_guard lock(mutex_);
        return inbox_.empty() ? 0 : inbox_.rbegin()->first;
    }
    void PlanFetch(Answer answer) {
        std::lock_guard lock(mutex_);
        fetches_.push_back(answer);
    }
    peer::CgiAnswer OnFetch(const peer::CgiRecord& record) {
        std::lock_guard lock(mutex_);
        Answer answer = Answer::kOk;
        if (!fetches_.empty()) {
            answer = fetches_.front();
            fetches_.pop_front();
        }
        switch (answer) {
            case Answer::k503: return peer::CgiAnswer::Status(503);
            case Answer::kClose: return peer::CgiAnswer::Close();
            case Answer::kExpired: return peer::CgiAnswer::Code(peer::kCgiStaleSession);
            default: break;
        }
        message::tq_FetchMsgReq request;
        request.ParseFromString(record.request.body);
        message::tq_FetchMsgRsp data;
        for (auto it = inbox_.lower_bound(request.beg_msg_id());
             it != inbox_.end() && it->first <= request.end_msg_id(); ++it) {
            data.add_msglist()->ParseFromString(it->second);
        }
        peer::CgiAnswer out = peer::CgiAnswer::Data(data);
        if (answer == Answer::kHeld) {
            out.gate = Hold(-1);
        }
        return out;
    }
    peer::Answer OnDownload(const std::string& url) {
        std::lock_guard lock(mutex_);
        const int conversation = conversation_of_[url];
        if (open_requests_[conversation] > 0) {
            violations_.push_back("two downloads of conversation " + ChatOf(conversation) +
                                  " at once (" + url + ")");
        }
        Answer answer = Answer::kOk;
        auto& plan = downloads_[url];
        if (const auto away = server_away_[brel_[url] ? 1 : 0]) {
            answer = *away;
        } else if (!plan.empty()) {
            answer = plan.front();
            plan.pop_front();
        }
        const std::string body = "F" + url.substr(url.rfind('/') + 1);
        switch (answer) {
            case Answer::k503: return peer::Answer::Status(503);
            case Answer::kClose: return peer::Answer::Close();
            case Answer::kHeld: {
                peer::Answer held = peer::Answer::Ok(body);
                held.gate = Hold(conversation);
                return held;
            }
            default: return peer::Answer::Ok(body);
        }
    }
    // Opens every gate: the answers held back go.
    void ReleaseHeld() {
        std::vector<std::shared_ptr<peer::AnswerGate>> gates;
        {
            std::lock_guard lock(mutex_);
            for (auto& [gate, conversation] : held_) {
                if (conversation >= 0) {
                    --open_requests_[conversation];
                }
                gates.push_back(gate);
            }
            held_.clear();
        }
        for (const auto& gate : gates) {
            gate->Open();
        }
    }
    // Nothing fails from now on.
    void Quiet() {
        {
            std::lock_guard lock(mutex_);
            fetches_.clear();
            for (auto& [url, plan] : downloads_) {
                plan.clear();
            }
            away_ = false;
            server_away_ = {};
            refused_.clear();
        }
        ReleaseHeld();
    }
    // Until Quiet, every download from the CDN (or Brel) answers `answer`
    // (503 or closed): the server is out of reach.
    void SetFileServerAway(bool brel, Answer answer) {
        std::lock_guard lock(mutex_);
        server_away_[brel ? 1 : 0] = answer;
    }
    // KELTO and both file servers answer again, as in Quiet, but what is
    // held back stays held.
    void ServersAnswer() {
        std::lock_guard lock(mutex_);
        away_ = false;
        server_away_ = {};
    }
    // A download of the conversation waits for its answer to go.
    bool DownloadHeld(int conversation) const {
        std::lock_guard lock(mutex_);
        const auto found = open_requests_.find(conversation);
        return found != open_requests_.end() && found->second > 0;
    }

    // ---- KELTO ----
    bool Call(const std::string& conversation, const std::string& content, std::int32_t& error) {
        const std::string label = LabelOf(content);
        std::lock_guard lock(mutex_);
        ++calls_;
        if (conversation.size() > 2 && conversation.front() == '{' && conversation[1] == 'c') {
            const int number = std::atoi(conversation.c_str() + 2);
            if (open_requests_[number] > 0) {
                violations_.push_back("a delivery into KELTO in " + conversation +
                                      " while a download of it was under way");
            }
        }
        if (away_) {
            error = logic::kKeltoSessionNotReady;
            return false;
        }
        // A text, a notice or a member change (each of its calls).
        if (!label.empty() && std::string("TNG").find(label[0]) != std::string::npos &&
            refused_.count(std::strtoull(label.c_str() + 1, nullptr, 10)) != 0) {
            error = kKeltoRefused;
            return false;
        }
        // In the log, in the order KELTO took them, among the discard lines.
        base::LogRecord() << "[Kelto] took " << conversation << ' ' << label;
        taken_.insert(label);
        return true;
    }
    void SetAway(bool away) {
        std::lock_guard lock(mutex_);
        away_ = away;
    }
    void Refuse(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        refused_.insert(id);
    }
    void LiftRefusals() {
        std::lock_guard lock(mutex_);
        refused_.clear();
    }
    void AddReadyListener(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        ready_listeners_.push_back(std::move(listener));
    }
    void ReportReady() {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners = ready_listeners_;
        }
        for (const auto& listener : listeners) {
            listener();
        }
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // KELTO took the call `label` names (LabelOf).
    bool Took(const std::string& label) const {
        std::lock_guard lock(mutex_);
        return taken_.count(label) != 0;
    }
    std::vector<std::string> violations() const {
        std::lock_guard lock(mutex_);
        return violations_;
    }

private:
    // Called with the mutex held; `conversation` -1 for a fetch.
    std::shared_ptr<peer::AnswerGate> Hold(int conversation) {
        auto gate = std::make_shared<peer::AnswerGate>();
        held_.emplace_back(gate, conversation);
        if (conversation >= 0) {
            ++open_requests_[conversation];
        }
        return gate;
    }

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::string> inbox_;
    std::deque<Answer> fetches_;
    std::map<std::string, std::deque<Answer>> downloads_;
    std::map<std::string, int> conversation_of_;
    std::map<std::string, bool> brel_;
    // Per file server (the CDN, Brel): what every download answers while it
    // is out of reach.
    std::array<std::optional<Answer>, 2> server_away_;
    std::vector<std::pair<std::shared_ptr<peer::AnswerGate>, int>> held_;
    // Downloads of each conversation whose answer has not gone yet.
    std::map<int, int> open_requests_;
    bool away_ = false;
    std::set<std::uint64_t> refused_;
    std::size_t calls_ = 0;
    std::set<std::string> taken_;
    std::vector<std::function<void()>> ready_listeners_;
    std::vector<std::string> violations_;
};

// KELTO as one run of the bridge sees it: once the run ends (its application
// ended at a stop, or the process killed) nothing it calls reaches KELTO.
class RunSession : public logic::KeltoMessageSessionInterface {
public:
    explicit RunSession(std::shared_ptr<World> world) : world_(std::move(world)) {}
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
    void AddListener(logic::KeltoMessageListener) override {}
    bool SendMessage(const std::shared_ptr<model::KeltoMessage>& message) override {
        return Call(base::WideToUtf8(message->conversationId), base::WideToUtf8(message->text));
    }
    bool SendFile(std::int32_t, const std::u16string& conversation_id, const std::u16string&,
                  const std::u16string&, const fs::path& file_path, bool) override {
        std::error_code error;
        const std::string content = fs::is_regular_file(file_path, error) ? ReadFile(file_path) : "";
        return Call(base::WideToUtf8(conversation_id), content);
    }
    bool SendNotification(const std::u16string&, const std::u16string&, const std::u16string& text,
                          std::int32_t) override {
        return Call("notice", base::WideToUtf8(text));
    }
    // A group's id is its conversation's number; the account names the change.
    bool AddGroupMember(std::int32_t group_id, const std::u16string& account) override {
        return Call(ChatOf(group_id), base::WideToUtf8(account));
    }
    bool RemoveGroupMember(std::int32_t group_id, const std::u16string& account) override {
        return Call(ChatOf(group_id), base::WideToUtf8(account));
    }
    std::int32_t LastDeliveryError() const override {
        std::lock_guard lock(mutex_);
        return last_error_;
    }
    void AddReadyListener(std::function<void()> listener) override {
        world_->AddReadyListener(std::move(listener));
    }
    // Waits for a call under way; every later one fails as KELTO gone.
    void End() {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

private:
    bool Call(const std::string& conversation, const std::string& content) {
        std::lock_guard lock(mutex_);
        if (ended_) {
            last_error_ = logic::kKeltoSessionNotReady;
            return false;
        }
        return world_->Call(conversation, content, last_error_);
    }

    std::shared_ptr<World> world_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::int32_t last_error_ = logic::kKeltoSessionNotReady;
};

// Every thread named holds still between two of its tasks while this lives.
class ParkedThreads {
public:
    explicit ParkedThreads(const std::vector<std::shared_ptr<base::Thread>>& threads)
        : state_(std::make_shared<State>()) {
        for (const auto& thread : threads) {
            thread->Post([state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->parked;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
        }
        std::unique_lock lock(state_->mutex);
        all_ = state_->changed.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return state_->parked == threads.size(); });
    }
    ~ParkedThreads() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    bool all() const { return all_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t parked = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
    bool all_ = false;
};

// ---- The schedule ----

enum class Op {
    kBurst,        // messages written in Taliq; `flag`: a push announces them
    kRun,          // the bridge runs a moment
    kFetchAnswer,  // the next fetch answers `answer`
    kRelease,      // the answers held back go
    kKeltoAway,
    kKeltoBack,    // `flag`: KELTO's application says it is registered again
    kRefuse,       // KELTO refuses message `number` (a text, notice or member
                   // change) for good (until lifted)
    kLift,
    kLoginLost,    // Taliq issues a new session key: the bridge's goes stale
    kReload,       // a login of the bridge (as the wizard's restart)
    kStop,         // stop and start again on the same file; `flag`: another program
                   // holds it as the run starts; `number`: "Config.cfg"'s id set
                   // back by that much before
    kCrash,        // killed; the next run starts from the file as the kill left it
                   // (`flag` and `number` as a stop's)
    kFill,
    kFree,
    kOtherWrites,  // the other direction records `number` items
    kOtherDone,    // ... and hands them on
    kOpenLate,     // the other program lets go of the file
};

struct Step {
    Op op = Op::kRun;
    bool flag = false;
    Answer answer = Answer::kOk;
    std::uint64_t number = 0;
    std::vector<SimMessage> burst;

    std::string Describe() const {
        std::ostringstream out;
        switch (op) {
            case Op::kBurst:
                out << "burst";
                for (const SimMessage& message : burst) {
                    out << ' ' << message.id << ':' << KindName(message.kind)
                        << (message.brel ? " at Brel" : "")
                        << (message.removes ? " (add, remove)" : "");
                    if (message.conversation >= 0) {
                        out << "@c" << message.conversation;
                    }
                    if (!message.downloads.empty()) {
                        out << '[';
                        for (std::size_t i = 0; i < message.downloads.size(); ++i) {
                            out << (i ? "," : "") << AnswerName(message.downloads[i]);
                        }
                        out << ']';
                    }
                }
                out << (flag ? ", pushed" : ", not pushed");
                break;
            case Op::kRun: out << "run"; break;
            case Op::kFetchAnswer: out << "next fetch " << AnswerName(answer); break;
            case Op::kRelease: out << "release held answers"; break;
            case Op::kKeltoAway: out << "KELTO away"; break;
            case Op::kKeltoBack: out << "KELTO back" << (flag ? " (ready told)" : ""); break;
            case Op::kRefuse: out << "KELTO refuses message " << number; break;
            case Op::kLift: out << "KELTO refuses nothing"; break;
            case Op::kLoginLost: out << "session key stale"; break;
            case Op::kReload: out << "login again"; break;
            case Op::kStop:
                out << "stop, start" << (flag ? " with the file held by another program" : "");
                break;
            case Op::kCrash:
                out << "crash, start from the file as left"
                    << (flag ? ", held by another program" : "");
                break;
            case Op::kFill: out << "disk full"; break;
            case Op::kFree: out << "disk freed"; break;
            case Op::kOtherWrites: out << "other direction records " << number; break;
            case Op::kOtherDone: out << "other direction hands on its items"; break;
            case Op::kOpenLate: out << "the other program lets go of the file"; break;
        }
        if ((op == Op::kStop || op == Op::kCrash) && number != 0) {
            out << ", \"Config.cfg\"'s id set back by " << number;
        }
        return out.str();
    }
};

struct Bounds {
    std::size_t max_items = 4;
    std::size_t max_conversation_items = 2;
    std::size_t max_concurrent = 2;
    std::uint64_t journal_max_items = 20;
    std::uint64_t fetch_window = 4;
    std::uint32_t immediate_retries = 1;
    std::uint32_t max_negative_retries = 2;

    std::string Describe() const {
        std::ostringstream out;
        out << "memory " << max_items << " (per conversation " << max_conversation_items
            << "), deliveries at once " << max_concurrent << ", journal " << journal_max_items
            << ", fetch window " << fetch_window << ", immediate retries " << immediate_retries
            << ", negative rounds " << max_negative_retries;
        return out.str();
    }
};

struct Schedule {
    Bounds bounds;
    std::vector<Step> steps;
};

// From a stream of its own, so the steps stay as drawn: one crash in four
// starts the next run with another program holding the file, mostly let go
// a few steps later (else by the next stop or the quiet phase), and half of
// the runs that start so find "Config.cfg"'s id set back first, as a write
// of it that never reached the disk leaves it.
Schedule WithLateStarts(std::uint64_t seed, Schedule schedule) {
    std::mt19937_64 random(seed ^ 0x2545f4914f6cdd1dULL);
    auto below = [&](std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
    };
    std::vector<Step> steps;
    // Steps until the crash's holder lets go.
    std::optional<std::uint64_t> let_go_in;
    for (Step& step : schedule.steps) {
        if (step.op == Op::kCrash && below(4) == 0) {
            step.flag = true;
            if (below(4) != 0) {
                let_go_in = 1 + below(6);
            }
        }
        if ((step.op == Op::kStop || step.op == Op::kCrash) && step.flag && below(2) == 0) {
            step.number = 1 + below(6);
        }
        steps.push_back(std::move(step));
        if (let_go_in && (*let_go_in)-- == 0) {
            Step open;
            open.op = Op::kOpenLate;
            steps.push_back(open);
            let_go_in.reset();
        }
    }
    schedule.steps = std::move(steps);
    return schedule;
}

Schedule Draw(std::uint64_t seed, bool disk) {
    std::mt19937_64 random(seed);
    auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
    auto chance = [&](int percent) { return below(100) < static_cast<std::uint64_t>(percent); };
    Schedule schedule;
    Bounds& bounds = schedule.bounds;
    bounds.max_items = 2 + below(5);
    bounds.max_conversation_items = 1 + below(3);
    bounds.max_concurrent = 1 + below(3);
    bounds.journal_max_items = 6 + below(25);
    bounds.fetch_window = 2 + below(5);
    bounds.immediate_retries = static_cast<std::uint32_t>(below(3));
    bounds.max_negative_retries = static_cast<std::uint32_t>(1 + below(3));

    struct Weighted {
        Op op;
        int weight;
    };
    std::vector<Weighted> ops = {
        {Op::kBurst, 24}, {Op::kRun, 16},      {Op::kFetchAnswer, 8}, {Op::kRelease, 7},
        {Op::kKeltoAway, 4}, {Op::kKeltoBack, 5}, {Op::kRefuse, 3},  {Op::kLift, 2},
        {Op::kLoginLost, 2}, {Op::kReload, 2},  {Op::kStop, 5},       {Op::kCrash, 5},
        {Op::kOtherWrites, 3}, {Op::kOtherDone, 2},
    };
    if (disk) {
        ops.push_back({Op::kFill, 4});
        ops.push_back({Op::kFree, 4});
    }
    int total = 0;
    for (const auto& op : ops) {
        total += op.weight;
    }
    std::uint64_t next_id = 1;
    // What KELTO may refuse: texts, notices and member changes.
    std::vector<std::uint64_t> refusable;
    bool held_writer = false;
    const std::size_t count = 20 + below(21);
    for (std::size_t index = 0; index < count; ++index) {
        Step step;
        int pick = static_cast<int>(below(static_cast<std::uint64_t>(total)));
        for (const auto& op : ops) {
            if (pick < op.weight) {
                step.op = op.op;
                break;
            }
            pick -= op.weight;
        }
        if (held_writer && chance(30)) {
            step = Step{};
            step.op = Op::kOpenLate;
            held_writer = false;
        }
        switch (step.op) {
            case Op::kBurst: {
                const std::uint64_t size = 1 + below(5);
                for (std::uint64_t n = 0; n < size; ++n) {
                    SimMessage message;
                    message.id = next_id++;
                    message.conversation = static_cast<int>(below(kConversations));
                    const auto kind = below(20);
                    message.kind = kind < 10   ? Kind::kText
                                   : kind < 13 ? Kind::kFile
                                   : kind < 15 ? Kind::kLong
                                   : kind < 16 ? Kind::kNobody
                                   : kind < 17 ? Kind::kNotice
                                   : kind < 18 ? Kind::kGroup
                                   : kind < 19 ? Kind::kLogUpload
                                               : Kind::kUpgrade;
                    if (message.kind == Kind::kGroup) {
                        if (!IsGroup(message.conversation)) {
                            message.conversation =
                                kFirstGroup + static_cast<int>(below(kConversations - kFirstGroup));
                        }
                        message.removes = chance(50);
                    }
                    if (message.kind == Kind::kNotice || message.command()) {
                        message.conversation = -1;
                    }
                    if (message.kind == Kind::kFile) {
                        const auto failures = below(3);
                        for (std::uint64_t f = 0; f < failures; ++f) {
                            const auto what = below(3);
                            message.downloads.push_back(what == 0   ? Answer::kClose
                                                        : what == 1 ? Answer::kHeld
                                                                    : Answer::k503);
                        }
                    }
                    if (message.kind == Kind::kText || message.kind == Kind::kNotice ||
                        message.kind == Kind::kGroup) {
                        refusable.push_back(message.id);
                    }
                    step.burst.push_back(message);
                }
                step.flag = chance(70);
                break;
            }
            case Op::kFetchAnswer: {
                const auto what = below(4);
                step.answer = what == 0   ? Answer::k503
                              : what == 1 ? Answer::kClose
                              : what == 2 ? Answer::kHeld
                                          : Answer::kExpired;
                break;
            }
            case Op::kKeltoBack:
                step.flag = chance(50);
                break;
            case Op::kRefuse:
                if (refusable.empty()) {
                    step.op = Op::kRun;
                } else {
                    step.number = refusable[below(refusable.size())];
                }
                break;
            case Op::kStop:
                step.flag = !held_writer && chance(25);
                held_writer = held_writer || step.flag;
                break;
            case Op::kCrash:
                if (held_writer) {
                    step.op = Op::kRun;
                }
                break;
            case Op::kOtherWrites:
                step.number = 1 + below(bounds.journal_max_items);
                break;
            default:
                break;
        }
        schedule.steps.push_back(std::move(step));
    }
    return WithLateStarts(seed, std::move(schedule));
}

// ---- The scripted phases ----

// What the message behind a discarded one calls first.
enum class Next { kText, kCdnFile, kBrelFile };

const char* NextName(Next next) {
    switch (next) {
        case Next::kText: return "a text";
        case Next::kCdnFile: return "a CDN file";
        case Next::kBrelFile: return "a Brel file";
    }
    return "?";
}

// The scripted phases' conversations, beside the schedule's and the quiet
// phase's: the one a discard holds, the one whose older head the bound takes
// too, and the one whose download takes the delivery slot.
constexpr int kHeldConversation = kConversations + 1;
constexpr int kOtherConversation = kConversations + 2;
constexpr int kSlotConversation = kConversations + 3;

// A random schedule seldom has the journal's bound take a conversation's
// head while the disk is full and the servers its next message calls are
// away. In part of the seeds a script does, once the quiet phase has ended
// everything: KELTO away (and, when the next message is a file, its file
// server), a head fails, the bound takes it (and the older head of another
// conversation that made the other server go away) while its removal cannot
// be written, so its conversation is held. In the first script the servers
// answer again while the disk stays full, then the disk has room; in the
// second the disk has room and the servers answer at once, right after the
// heads are taken, so the hold lifts while the waits under way still run.
struct Script {
    bool run = false;
    Next next = Next::kText;
    // With a file next: the held conversation's own head is a file of that
    // server and the other conversation's head a text, or the other way
    // round.
    bool head_file = false;
    // What the file server's downloads answer while it is away.
    Answer away = Answer::k503;
    // The second script: room and answers at once.
    bool at_once = false;
    // In the second script: another conversation's download holds the one
    // delivery slot from before the heads are taken until two waits after
    // the hold has lifted.
    bool slot_taken = false;
};

std::uint64_t Below(std::mt19937_64& random, std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
}

// What both scripts draw, in one seed in `one_in`.
Script DrawHold(std::mt19937_64& random, std::uint64_t one_in) {
    Script script;
    script.run = Below(random, one_in) == 0;
    script.next = static_cast<Next>(Below(random, 3));
    script.head_file = Below(random, 2) == 0;
    script.away = Below(random, 2) == 0 ? Answer::k503 : Answer::kClose;
    return script;
}

// From a stream of its own, so every seed's schedule stays as it is.
Script DrawScript(std::uint64_t seed) {
    std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
    return DrawHold(random, 4);
}

// The delivery slot can be taken only where the seed's bounds let one
// delivery run at a time, and memory holds the slot's message beside the
// burst's (the heads, and as much of the held conversation as its bound
// lets in): a message the journal alone holds would never start.
bool SlotFits(const Bounds& bounds, Next next) {
    const std::size_t burst = (next == Next::kText ? 0 : 1) +
                              std::min<std::size_t>(2, bounds.max_conversation_items);
    return bounds.max_concurrent == 1 && bounds.max_items >= burst + 1;
}

// The second script, from a stream of its own too: the seeds the first runs
// in stay those, and a seed drawn for both runs the first, then the second.
Script DrawLiftScript(std::uint64_t seed, const Bounds& bounds) {
    std::mt19937_64 random(seed ^ 0xd1b54a32d192ed03ULL);
    Script script = DrawHold(random, 8);
    script.at_once = true;
    script.slot_taken = Below(random, 2) == 0 && SlotFits(bounds, script.next);
    return script;
}

// The third script's conversation.
constexpr int kLateConversation = kConversations + 4;

// A message that both the file and a run's fetch could hold. The run before
// stops leaving nothing to deliver; the next starts while another program
// holds the file and goes on from memory, taking a message of a conversation
// of its own while KELTO is away; the file opens and holds it; the run is
// killed before KELTO took it; the next run starts with the file held again,
// KELTO back and a newer message of the conversation at Taliq.
struct LateKill {
    bool run = false;
    // What the file holds: a text, a long text or a file.
    Kind kind = Kind::kText;
    // "Config.cfg"'s id left behind that message at the kill, as a write of
    // it that never reached the disk leaves it: a fetch from there brings it
    // from Taliq while the file holds it too. Else only the newer one is at
    // Taliq, and must not go first.
    bool behind = true;
    // "Config.cfg"'s id set back by this much before the first late start.
    std::uint64_t back_first = 0;
};

// From a stream of its own, in one seed in eight.
LateKill DrawLateKill(std::uint64_t seed) {
    std::mt19937_64 random(seed ^ 0x94d049bb133111ebULL);
    LateKill script;
    script.run = Below(random, 8) == 0;
    const auto kind = Below(random, 4);
    script.kind = kind == 0 ? Kind::kLong : kind == 1 ? Kind::kFile : Kind::kText;
    script.behind = Below(random, 4) != 0;
    script.back_first = Below(random, 2) == 0 ? 0 : 1 + Below(random, 4);
    return script;
}

// A run without its file, ended. The run before stops leaving nothing to
// deliver; the next starts while another program holds the file and goes
// on from memory through a few bursts over several conversations, KELTO
// answering, away or refusing now and then and some downloads held, and is
// stopped or killed before the file opens; the run after it finds the file
// held again or not.
struct WithoutTheFile {
    bool run = false;
    bool kill = false;
    // KELTO away for the last burst (nothing of it taken by the end).
    bool kelto_away = false;
    // The last burst's downloads held at Taliq's file servers.
    bool downloads_held = false;
    // The run after it starts while the file is still held.
    bool late_after = false;
    int bursts = 2;
    // Stopped with the last burst waiting: KELTO away, or refusing one of
    // its texts into negative retrying, and answering again right after the
    // stop's first call into it. The stop's wait must hand everything on.
    bool back_within_stop = false;
    bool refused_at_stop = false;
};

// From a stream of its own, in one seed in four.
WithoutTheFile DrawWithoutTheFile(std::uint64_t seed) {
    std::mt19937_64 random(seed ^ 0xd1b54a32d192ed03ULL);
    WithoutTheFile script;
    script.run = Below(random, 4) == 0;
    script.kill = Below(random, 2) == 0;
    script.kelto_away = Below(random, 3) == 0;
    script.downloads_held = Below(random, 3) == 0;
    script.late_after = Below(random, 2) == 0;
    script.bursts = 1 + static_cast<int>(Below(random, 3));
    script.back_within_stop = !script.kill && Below(random, 2) == 0;
    script.refused_at_stop = Below(random, 2) == 0;
    if (script.back_within_stop) {
        script.kelto_away = !script.refused_at_stop;
        script.downloads_held = false;
    }
    return script;
}

// ---- One seed ----

class ReceivingScheduleTest : public ReceiverFixture {
protected:
    void SetUp() override {
        ReceiverFixture::SetUp();
        cgi_session_ = std::make_shared<network::CgiSession>(Threads()->network_thread, nullptr,
                                                             settings_);
        fs::create_directories(config_dir());
        WriteFile(config_dir() / logic::kClientKeyFileName,
                  "client_key:" + peer_.cgi().account().client_key + "\r\n");
        config_ = std::make_shared<logic::ConfigManager>(config_dir());
        const std::string skey = peer_.cgi().IssueSessionKey();
        config_->SetLoginCredentials(peer_.cgi().account().vid, skey,
                                     peer_.cgi().account().refresh_token);
        cgi_session_->SetVidAndSessionKey(peer_.cgi().account().vid, skey);
        login_session_ = std::make_shared<logic::TaliqLoginSession>(std::chrono::hours(1));
        login_session_->Initialize(cgi_session_, config_, Threads()->logic_thread);
        listener_ = std::make_shared<FakeTaliqListener>();
        fs::create_directories(dir_.path() / "temp");
        fs::create_directories(dir_.path() / "kelto");
        WriteFile(dir_.path() / "Logs" / "Service" / "service.log", "a line\n");
        disk_ = std::make_unique<SmallDisk>(dir_.path() / "disk", "4m");
        logic::StatisticManager::TakeCounts();
    }

    void TearDown() override {
        if (manager_) {
            manager_->Stop();
        }
        Drain();
        manager_.reset();
        journal_.reset();
        holder_.reset();
        login_session_.reset();
        Drain();
        cgi_session_.reset();
        ReceiverFixture::TearDown();
        disk_.reset();
    }

    fs::path config_dir() const { return dir_.path() / "config"; }
    fs::path journal_dir() const {
        return disk_->mounted() ? dir_.path() / "disk" / "journal" : dir_.path() / "journal";
    }
    fs::path journal_file() const { return journal_dir() / "MessageJournal.db"; }

    logic::MessageJournalOptions JournalOptions(bool late) const {
        logic::MessageJournalOptions options;
        options.file = journal_file();
        options.max_items = schedule_.bounds.journal_max_items;
        options.reserve_bytes = 64 * 1024;
        if (!LogKeepsRoom()) {
            options.log_room = 0;
        }
        options.open_wait = late ? std::chrono::milliseconds(0) : std::chrono::milliseconds(5000);
        options.retry_period = std::chrono::milliseconds(5);
        return options;
    }

    void Fail(const std::string& what) { failures_.push_back(what); }

    // The seed's journal keeps room of its log's own (even seeds).
    bool LogKeepsRoom() const { return seed_ % 2 == 0; }

    // ---- Runs ----

    // What the last run that had the file open left there, for a run that
    // starts while another program holds it, read before that program takes
    // it: whether the file may hold messages to deliver, or else where the
    // fetches go on from (kMayHold, kHoldsNone).
    static constexpr std::string_view kMayHold = "may hold messages to deliver: ";
    static constexpr std::string_view kHoldsNone = "holds none to deliver: fetches go on from ";
    std::string LeftInTheFile() {
        if (file_left_by_kill_) {
            return std::string(kMayHold) + "the last run that had it open was killed";
        }
        // Read from a copy: on a full disk a reader cannot build the index
        // of the file's write-ahead log beside it.
        const fs::path copy = dir_.path() / "left" / journal_file().filename();
        fs::remove_all(copy.parent_path());
        fs::create_directories(copy.parent_path());
        bool copied = true;
        for (const char* suffix : {"", "-wal"}) {
            fs::path from = journal_file();
            from += suffix;
            fs::path to = copy;
            to += suffix;
            std::error_code error;
            if (fs::exists(from, error)) {
                copied = fs::copy_file(from, to, error) && copied;
            }
        }
        logic::MessageJournalOptions options;
        options.file = copy;
        options.read_only = true;
        auto file = copied ? logic::MessageJournal::Open(options) : nullptr;
        if (!file) {
            return "what it holds is not known";
        }
        const auto count = file->Count(JournalDirection::kToKelto);
        if (count != 0) {
            return std::string(kMayHold) + "the last run that had it open left " +
                   std::to_string(count) + " there";
        }
        const std::uint64_t id = file->LastReceivedId().value_or(0);
        const std::uint64_t config = config_->GetLocalMaxMessageId();
        return std::string(kHoldsNone) + std::to_string(std::max(id, config)) +
               " (its last received id " + std::to_string(id) + ", \"Config.cfg\"'s " +
               std::to_string(config) + ")";
    }

    void StartRun(bool late) {
        std::string left;
        if (late) {
            left = LeftInTheFile();
            holder_ = std::make_unique<JournalFileHolder>(journal_file());
            if (!holder_->holding()) {
                Fail("harness: the other program could not hold the file");
            }
        }
        journal_ = logic::MessageJournal::Open(JournalOptions(late));
        if (!journal_) {
            Fail("harness: the journal could not be made");
            return;
        }
        bounded_run_ = journal_->IsOpen();
        base::LogRecord() << "[Schedule] run starts" << (bounded_run_ ? "" : ", file not open")
                          << (!bounded_run_ && late ? ": " + left : "");
        if (!bounded_run_) {
            // The manager reads the file back once it opens, in a task its
            // listener posts; this listener is added before it, so its task
            // goes ahead of that read (the first line) and the one it posts
            // behind it (the second).
            journal_->AddOpenedListener([] {
                Threads()->receive_message_thread->Post([] {
                    base::LogRecord() << "[Schedule] file opens";
                    Threads()->receive_message_thread->Post(
                        [] { base::LogRecord() << "[Schedule] file opened"; });
                });
            });
        }
        run_session_ = std::make_shared<RunSession>(world_);
        logic::MessageReceivingManagerOptions options;
        options.fetch_period = std::chrono::milliseconds(40);
        // Scaled down with the rest: the file catches up within kCatchUp.
        options.journal_retry_period = std::chrono::milliseconds(20);
        options.stop_delivery_wait = kStopWait;
        options.fetch_window = schedule_.bounds.fetch_window;
        options.immediate_retries = schedule_.bounds.immediate_retries;
        options.max_negative_retries = schedule_.bounds.max_negative_retries;
        options.unreachable_first_wait = kFirstWait;
        options.unreachable_longest_wait = kLongestWait;
        options.lone_failure_spacing = {};
        options.max_items_in_memory = schedule_.bounds.max_items;
        options.max_conversation_items_in_memory = schedule_.bounds.max_conversation_items;
        options.max_concurrent_deliveries = schedule_.bounds.max_concurrent;
        options.download_root = download_root();
        options.log_folder = dir_.path() / "Logs";
        options.log_uploader.temp_dir = dir_.path() / "temp";
        options.log_uploader.config_dir = config_dir();
        options.log_uploader.install_dir = dir_.path() / "kelto";
        options.ui_thread = ui_thread_;
        options.journal = journal_;
        manager_ = std::make_shared<logic::MessageReceivingManager>(options);
        if (!manager_->Initialize(login_session_, listener_, cgi_session_, config_, run_session_,
                                  file_receiver_, nullptr, nullptr)) {
            Fail("harness: the manager did not initialize");
        }
        manager_->Start();
        journal_watch_ = journal_;
    }

    // A stop as the service makes it, or what remains of a killed run.
    void EndRun(bool killed) {
        if (!manager_) {
            return;
        }
        manager_->Stop();
        ended_without_file_ = !journal_ || !journal_->IsOpen();
        if (!killed) {
            // What memory alone holds goes into KELTO while it still takes
            // deliveries (when no file takes it); then the KELTO application
            // ends, every answer that came is recorded, and what memory
            // alone holds is kept, or the fetch position left before it.
            manager_->HandOnForStop();
            run_session_->End();
            Drain();
            manager_->KeepForStop();
            ended_without_file_ = ended_without_file_ && !journal_->IsOpen();
            base::LogRecord() << "[Schedule] stopped, position " << config_->GetLocalMaxMessageId();
        }
        Drain();
        if (manager_->most_delivering() > schedule_.bounds.max_concurrent) {
            Fail("bound: " + std::to_string(manager_->most_delivering()) +
                 " deliveries at once, bound " + std::to_string(schedule_.bounds.max_concurrent));
        }
        {
            // Its thread goes on for the next run: parked, no timer of this
            // manager's fires while it is taken apart (the service takes its
            // managers apart once its threads have stopped).
            ParkedThreads parked({Threads()->receive_message_thread});
            manager_.reset();
        }
        run_session_->End();
        // A stop closes the file as its run leaves it for the next.
        if (!killed && journal_ && journal_->IsOpen()) {
            file_left_by_kill_ = false;
        }
        // The dead run's downloads end, and with them what holds its journal.
        journal_.reset();
        holder_.reset();
        // A download the run began just before its end may reach the peer
        // after a release: each look releases again.
        if (!WaitUntil(
                [&] {
                    world_->ReleaseHeld();
                    return journal_watch_.expired();
                },
                std::chrono::seconds(30))) {
            Fail("harness: the ended run still holds its journal");
        }
        Drain();
    }

    // "Config.cfg"'s id set back by `back`; the step says from where to where.
    void SetConfigBack(std::uint64_t back) {
        if (back == 0) {
            return;
        }
        const std::uint64_t id = config_->GetLocalMaxMessageId();
        config_->SetLocalMaxMessageId(id - std::min(id, back));
        steps_.back() += " (from " + std::to_string(id) + " to " +
                         std::to_string(config_->GetLocalMaxMessageId()) + ")";
    }

    // The next run starts from the file as the kill left it, while another
    // program holds it if `late`, "Config.cfg"'s id set back by `back`.
    // False when no kill was made.
    bool Crash(bool late, std::uint64_t back) {
        const fs::path copy = dir_.path() / "crash";
        fs::remove_all(copy);
        fs::create_directories(copy);
        if (!journal_ || journal_->AwaitingAdoption(JournalDirection::kToKelto)) {
            steps_.back() += " (skipped: the journal is being read back)";
            return false;
        }
        // Without its file the run's place is "Config.cfg"'s id alone,
        // written as KELTO takes each list: a kill leaves it as it stands.
        const bool without_file = !journal_->IsOpen();
        if (without_file) {
            back = 0;
        }
        std::uint64_t config_id = 0;
        {
            ParkedThreads parked({Threads()->receive_message_thread, ui_thread_,
                                  Threads()->receive_file_thread, Threads()->network_thread,
                                  Threads()->logic_thread});
            if (!parked.all()) {
                // A thread waited on another: no clean instant to take.
                steps_.back() += " (skipped: the threads did not hold still)";
                return false;
            }
            for (const char* suffix : {"", "-wal", ".reserve"}) {
                fs::path from = journal_file();
                if (std::string(suffix) == ".reserve") {
                    from = journal_dir() / "MessageJournal.reserve";
                } else {
                    from += suffix;
                }
                std::error_code error;
                if (fs::exists(from, error)) {
                    fs::copy_file(from, copy / from.filename(), error);
                    if (error) {
                        Fail("harness: copying " + from.string() + ": " + error.message());
                    }
                }
            }
            // What was under way may come again: KELTO may have taken it
            // before its answer was handled.
            // And how long the disk has had room: the journal writes what
            // failed again within a period of its own, so a kill sooner
            // than that finds the file behind.
            const auto room = disk_->mounted() && !disk_full_
                                  ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - disk_freed_)
                                        .count()
                                  : -1;
            config_id = config_->GetLocalMaxMessageId();
            base::LogRecord() << "[Schedule] killed, under way: " << manager_->delivering()
                              << ", room for " << room << " ms, position " << config_id
                              << (without_file ? ", file not open" : "");
            run_session_->End();
        }
        EndRun(true);
        if (without_file) {
            // The file and its mark as the run before left them: this run
            // never opened it.
            config_->SetLocalMaxMessageId(config_id);
            StartRun(late);
            return true;
        }
        // The killed run's file, as the kill left it.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(journal_dir())) {
            left.push_back(entry.path());
        }
        for (const fs::path& path : left) {
            fs::remove(path);
        }
        auto restore = [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(copy)) {
                fs::copy_file(entry.path(), journal_dir() / entry.path().filename(),
                              fs::copy_options::overwrite_existing, error);
                if (error) {
                    return false;
                }
            }
            return true;
        };
        if (!restore()) {
            // The disk is full: the copy goes in, then the disk fills again.
            disk_->Free();
            if (!restore()) {
                Fail("harness: the crash copy could not be put back");
            }
            disk_->Fill();
        }
        // "Config.cfg" as the kill left it.
        config_->SetLocalMaxMessageId(config_id);
        SetConfigBack(back);
        file_left_by_kill_ = true;
        StartRun(late);
        return true;
    }

    // Memory's items, read on the manager's thread where they are counted.
    void CheckMemoryBound() {
        if (!manager_ || !bounded_run_) {
            return;
        }
        std::promise<std::size_t> items;
        auto read = items.get_future();
        Threads()->receive_message_thread->Post([&, manager = manager_] {
            items.set_value(manager->queued() + manager->delivering());
        });
        const std::size_t held = read.get();
        most_items_ = std::max(most_items_, held);
    }

    // ---- Steps ----

    void Run(const Step& step) {
        switch (step.op) {
            case Op::kBurst: {
                for (const SimMessage& message : step.burst) {
                    const std::string path = "/sim/" + std::to_string(seed_) + "/" + std::to_string(message.id);
                    const std::string url =
                        "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path;
                    std::weak_ptr<World> world = world_;
                    peer_.peer().router().SetHandler(path, [world, url](const peer::RecordedRequest&) {
                        auto live = world.lock();
                        return live ? live->OnDownload(url) : peer::Answer::Status(404);
                    });
                    world_->Add(message, url);
                    messages_[message.id] = message;
                }
                if (step.flag) {
                    listener_->Push(world_->last_id());
                }
                break;
            }
            case Op::kRun: {
                const auto ended = manager_->deliveries_ended();
                const auto answered = manager_->fetches_answered();
                // A moment of the bridge's own work: until a delivery or a
                // fetch ends, at most a few periods of its timer.
                WaitUntil(
                    [&] {
                        return manager_->deliveries_ended() > ended ||
                               manager_->fetches_answered() > answered;
                    },
                    std::chrono::milliseconds(100));
                break;
            }
            case Op::kFetchAnswer:
                world_->PlanFetch(step.answer);
                break;
            case Op::kRelease:
                world_->ReleaseHeld();
                break;
            case Op::kKeltoAway:
                world_->SetAway(true);
                break;
            case Op::kKeltoBack:
                world_->SetAway(false);
                if (step.flag) {
                    world_->ReportReady();
                }
                break;
            case Op::kRefuse:
                world_->Refuse(step.number);
                refused_.insert(step.number);
                break;
            case Op::kLift:
                world_->LiftRefusals();
                break;
            case Op::kLoginLost:
                peer_.cgi().IssueSessionKey();
                break;
            case Op::kReload:
                login_session_->Start();
                break;
            case Op::kStop:
                EndRun(false);
                // Without its file the run's place is "Config.cfg"'s id
                // alone: nothing lags behind a file there.
                SetConfigBack(ended_without_file_ ? 0 : step.number);
                StartRun(step.flag);
                break;
            case Op::kCrash:
                Crash(step.flag, step.number);
                break;
            case Op::kFill:
                if (!disk_full_) {
                    // How long it had room: too short a time for the file
                    // to catch up counts as none.
                    base::LogRecord() << "[Schedule] disk full after room for "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - disk_freed_)
                                             .count()
                                      << " ms";
                }
                disk_->Fill();
                disk_full_ = true;
                break;
            case Op::kFree:
                disk_->Free();
                if (disk_full_) {
                    disk_full_ = false;
                    disk_freed_ = std::chrono::steady_clock::now();
                }
                base::LogRecord() << "[Schedule] disk has room";
                break;
            case Op::kOtherWrites: {
                logic::JournalEntry entry;
                entry.conversation = "other";
                entry.payload = "x";
                journal_->Record(JournalDirection::kToTaliq,
                                 std::vector<logic::JournalEntry>(step.number, entry));
                break;
            }
            case Op::kOtherDone:
                HandOnOtherDirection();
                break;
            case Op::kOpenLate:
                holder_.reset();
                break;
        }
    }

    void HandOnOtherDirection() {
        if (!journal_) {
            return;
        }
        for (const auto& item : journal_->Pending(JournalDirection::kToTaliq)) {
            journal_->Delivered(item.key);
        }
    }

    // Everything answers until nothing is left: every message fetched, none
    // queued or under way, the journal holding nothing.
    void Quiet() {
        world_->Quiet();
        disk_->Free();
        if (disk_full_) {
            disk_full_ = false;
            disk_freed_ = std::chrono::steady_clock::now();
        }
        base::LogRecord() << "[Schedule] disk has room";
        holder_.reset();
        world_->ReportReady();
        HandOnOtherDirection();
        std::uint64_t fillers = 0;
        std::uint64_t filler_fetched = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            std::promise<std::pair<std::size_t, std::size_t>> counts;
            auto read = counts.get_future();
            std::size_t negative = 0;
            Threads()->receive_message_thread->Post([&, manager = manager_] {
                negative = manager->queued_in_negative_retry();
                counts.set_value({manager->queued(), manager->delivering()});
            });
            const auto [queued, delivering] = read.get();
            if (journal_ && journal_->IsOpen() && journal_->Count(JournalDirection::kToTaliq) != 0) {
                // Written while the file could not take the removals.
                HandOnOtherDirection();
            }
            const auto journal_id = journal_ ? journal_->LastReceivedId() : std::nullopt;
            // Taliq held nothing at all: no list ever moved the id.
            const bool fetched =
                world_->last_id() == 0 || (journal_id && *journal_id >= world_->last_id());
            const bool empty = journal_ && journal_->IsOpen() &&
                               journal_->Count(JournalDirection::kToKelto) == 0 &&
                               journal_->Count(JournalDirection::kToTaliq) == 0;
            if (fetched && queued == 0 && delivering == 0 && empty) {
                break;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                Fail("quiet phase: still not done after 20 s (fetched " +
                     (journal_id ? std::to_string(*journal_id) : std::string("none")) + " of " +
                     std::to_string(world_->last_id()) + ", queued " + std::to_string(queued) +
                     ", delivering " + std::to_string(delivering) + ", journal " +
                     (journal_ && journal_->IsOpen()
                          ? std::to_string(journal_->Count(JournalDirection::kToKelto))
                          : std::string("not open")) +
                     ")");
                break;
            }
            if (queued != 0 && queued == negative && delivering == 0 && fillers < 50 &&
                manager_->fetches_answered() > filler_fetched) {
                // Only messages in negative retry are left: they go round
                // again with the next list.
                SimMessage filler;
                filler.id = world_->last_id() + 1;
                filler.conversation = kQuietConversation;
                const std::string path = "/sim/" + std::to_string(seed_) + "/" + std::to_string(filler.id);
                world_->Add(filler, "http://127.0.0.1/" + path);
                messages_[filler.id] = filler;
                ++fillers;
                // The next one once a fetch has come after this one.
                filler_fetched = manager_->fetches_answered();
            }
            if (!fetched || fillers > 0) {
                listener_->Push(world_->last_id());
            }
            const auto ended = manager_->deliveries_ended();
            const auto answered = manager_->fetches_answered();
            WaitUntil(
                [&] {
                    return manager_->deliveries_ended() > ended ||
                           manager_->fetches_answered() > answered;
                },
                std::chrono::milliseconds(50));
        }
    }

    // ---- The scripted phase ----

    // A step of the scripted phase: in the schedule a failing seed prints,
    // and in the log.
    void Note(const std::string& what) {
        steps_.push_back(std::to_string(script_step_++) + ": scripted: " + what);
        base::LogRecord() << "[Schedule] step " << steps_.back();
    }

    void ScriptedBurst(const std::vector<SimMessage>& messages) {
        Step step;
        step.op = Op::kBurst;
        step.flag = true;
        step.burst = messages;
        Note(step.Describe());
        Run(step);
    }

    // What a scripted phase has set up once the hold is in place: the held
    // conversation's next message, the keys the bound took, and how the
    // failures name them.
    struct HeldNext {
        SimMessage next;
        std::vector<logic::JournalKey> taken;
        // KELTO's waits ended as the bound took the heads.
        std::uint64_t kelto_waits = 0;
        // Who is held, for the failures.
        std::string held;
        // The next message's file server, by name ("the CDN", "Brel").
        std::string server;
    };

    void RunScript(const Script& script) {
        const auto held = HoldNext(script);
        if (!held) {
            return;
        }
        if (script.at_once) {
            RoomAndAnswersAtOnce(script, *held);
        } else {
            AnswersThenRoom(script, *held);
        }
    }

    // KELTO away (and, when the next message is a file, its file server), a
    // head fails, the bound takes it (and the older head of another
    // conversation that made the other server go away) while its removal
    // cannot be written, so its conversation is held. The outages in
    // progress are KELTO's and, with a file next, its server's; no other
    // (the CDN file first ends any the schedule left, and only the scripts
    // call Brel). With the delivery slot taken, a third conversation's
    // download holds the one place in flight from before the heads are taken
    // until the phase lets it go. None when the harness could not set it up.
    std::optional<HeldNext> HoldNext(const Script& script) {
        const bool file = script.next != Next::kText;
        const bool brel = script.next == Next::kBrelFile;
        const std::string server = brel ? "Brel" : "the CDN";
        std::uint64_t id = world_->last_id();
        auto message = [&](int conversation, Kind kind, bool at_brel) {
            SimMessage made;
            made.id = ++id;
            made.conversation = conversation;
            made.kind = kind;
            made.brel = at_brel;
            return made;
        };
        if (!journal_ || !journal_->IsOpen()) {
            Fail("harness: scripted: the journal is not open after the quiet phase");
            return std::nullopt;
        }
        if (journal_->AwaitingAdoption(JournalDirection::kToTaliq)) {
            // The file opened late, and no owner of the other direction (a
            // sending manager) has read it back: its writes would fail.
            journal_->Adopt(JournalDirection::kToTaliq);
        }
        // The schedule may have left the CDN's outage on with nobody waiting
        // on it, its waits ending one after another: a download from it that
        // gets through ends it (the quiet phase's ready word ends KELTO's).
        ScriptedBurst({message(kOtherConversation, Kind::kFile, false)});
        Quiet();
        if (!failures_.empty()) {
            return std::nullopt;
        }

        world_->SetAway(true);
        if (file) {
            world_->SetFileServerAway(brel, script.away);
        }
        Note(std::string("KELTO away") +
             (file ? ", " + server + " away (downloads " + AnswerName(script.away) + ")" : ""));
        const auto kelto_failures = manager_->kelto_unreachable_failures();
        const auto file_failures = manager_->taliq_unreachable_failures();
        // The heads first: the bound takes the oldest.
        std::vector<SimMessage> burst;
        if (!file) {
            burst = {message(kHeldConversation, Kind::kText, false),
                     message(kHeldConversation, Kind::kText, false)};
        } else if (script.head_file) {
            burst = {message(kOtherConversation, Kind::kText, false),
                     message(kHeldConversation, Kind::kFile, brel),
                     message(kHeldConversation, Kind::kFile, brel)};
        } else {
            burst = {message(kOtherConversation, Kind::kFile, brel),
                     message(kHeldConversation, Kind::kText, false),
                     message(kHeldConversation, Kind::kFile, brel)};
        }
        const SimMessage next = burst.back();
        const std::size_t heads = burst.size() - 1;
        ScriptedBurst(burst);
        if (!WaitUntil(
                [&] {
                    const auto fetched = journal_->LastReceivedId();
                    return fetched && *fetched >= next.id &&
                           manager_->kelto_unreachable_failures() > kelto_failures &&
                           (!file || manager_->taliq_unreachable_failures() > file_failures);
                },
                kGiveUp)) {
            Fail("harness: scripted: the heads never found their servers away");
            return std::nullopt;
        }
        if (script.at_once) {
            // The waits grow to their longest first: the hold lifts right
            // after the heads are taken, and a wait under way then is one
            // long enough to run on past it.
            int doublings = 0;
            for (auto wait = kFirstWait; wait < kLongestWait; wait *= 2) {
                ++doublings;
            }
            const auto kelto_from = manager_->kelto_retries();
            const auto files_from = manager_->file_server_waits_ended();
            if (!WaitUntil(
                    [&] {
                        return manager_->kelto_retries() >= kelto_from + doublings &&
                               (!file ||
                                manager_->file_server_waits_ended() >= files_from + doublings);
                    },
                    kGiveUp)) {
                Fail("harness: scripted: the servers' waits never grew to their longest");
                return std::nullopt;
            }
        }
        // What the journal holds once the heads are to be taken.
        std::vector<std::uint64_t> expected;
        for (const SimMessage& made : burst) {
            expected.push_back(made.id);
        }
        // Deliveries under way as the bound takes the heads: the slot's.
        std::size_t busy = 0;
        if (script.slot_taken) {
            // Only once the heads have found their servers away, which it
            // would otherwise keep them from. It starts the one way anything
            // does while KELTO is away, with KELTO's try, and downloads from
            // a server that is there (the other one than the next message's).
            SimMessage slot =
                message(kSlotConversation, Kind::kFile, script.next == Next::kCdnFile);
            slot.downloads = {Answer::kHeld};
            ScriptedBurst({slot});
            if (!WaitUntil([&] { return world_->DownloadHeld(kSlotConversation); }, kGiveUp)) {
                Fail("harness: scripted: the other conversation's download never took the "
                     "delivery slot");
                return std::nullopt;
            }
            expected.push_back(slot.id);
            busy = 1;
        }

        // The bound takes the heads while no delivery of theirs is under way
        // (it would pass over that one and take the next message instead),
        // the manager's thread held so that its notice comes once the disk
        // is full.
        std::vector<logic::JournalKey> taken;
        std::uint64_t kelto_waits = 0;
        for (int attempt = 0; taken.empty() && attempt < 50; ++attempt) {
            WaitUntil([&] { return manager_->delivering() == busy; }, kGiveUp);
            ParkedThreads parked({Threads()->receive_message_thread});
            if (!parked.all() || manager_->delivering() != busy) {
                continue;
            }
            // KELTO's outage has a wait armed, or its try due for a delivery
            // about to start, which finds KELTO away and arms one: either way
            // a wait of KELTO's ends after this.
            kelto_waits = manager_->kelto_retries();
            const auto pending = journal_->Pending(JournalDirection::kToKelto);
            std::vector<std::uint64_t> ids;
            for (const auto& item : pending) {
                const auto payload = logic::DecodeJournalPayload(item.entry.payload);
                ids.push_back(payload ? payload->message->id : 0);
            }
            if (ids != expected) {
                Fail("harness: scripted: the journal holds other messages than the burst's");
                return std::nullopt;
            }
            // With the write-ahead log emptied, the other direction's write
            // past the bound finds the disk full: it gives up the reserve
            // and goes through. The disk is filled again, so the removals of
            // what the bound took cannot be written.
            journal_->Flush();
            Step fill;
            fill.op = Op::kFill;
            Run(fill);
            const std::uint64_t count = journal_->Count(JournalDirection::kToKelto) +
                                        journal_->Count(JournalDirection::kToTaliq);
            logic::JournalEntry entry;
            entry.conversation = "other";
            entry.payload = "x";
            const auto keys = journal_->Record(
                JournalDirection::kToTaliq,
                std::vector<logic::JournalEntry>(schedule_.bounds.journal_max_items + heads - count,
                                                 entry));
            if (keys.empty() || keys.front() == 0) {
                Fail("harness: scripted: the other direction's write failed on the full disk");
                return std::nullopt;
            }
            journal_->Flush();
            disk_->Fill();
            for (std::size_t n = 0; n < heads; ++n) {
                taken.push_back(pending[n].key);
            }
        }
        if (taken.empty()) {
            Fail("harness: scripted: a delivery was under way at every look");
            return std::nullopt;
        }
        std::string heads_text;
        for (std::size_t n = 0; n < heads; ++n) {
            heads_text += (n ? " and " : "") + std::to_string(burst[n].id);
        }
        Note("disk full; the other direction's write gives up the reserve, and the bound takes " +
             heads_text + "; disk filled again");
        // Held: the removals wait for room (a delivery the notice found under
        // way ends first, and its removal with it).
        if (!WaitUntil(
                [&] {
                    return manager_->delivering() == busy &&
                           std::all_of(taken.begin(), taken.end(), [&](logic::JournalKey key) {
                               return journal_->RemovalPending(key);
                           });
                },
                kGiveUp)) {
            Fail("harness: scripted: a removal of what the bound took found room: nothing holds");
            return std::nullopt;
        }
        Drain();
        CheckMemoryBound();
        HeldNext held;
        held.next = next;
        held.taken = std::move(taken);
        held.kelto_waits = kelto_waits;
        held.held = "c" + std::to_string(kHeldConversation) + " held by a discard (next " +
                    std::to_string(next.id) + ", " + NextName(script.next) + ")";
        held.server = server;
        return held;
    }

    // A conversation held by a discard whose removal the full disk keeps out
    // of the file is live. While it holds, each server its next message
    // calls (KELTO, and a file's server first) keeps its due try for it, so
    // once the servers answer, the disk still full, at most the wait each had
    // under way then ends. Once the disk has room the message goes with the
    // tries that came due while it held: from the servers answering to its
    // delivery no server's wait ends beyond that one. The hold lets the waits
    // under way end in it; one that did not, as the hold lifts, is still no
    // reason to give up a try kept meanwhile.
    void AnswersThenRoom(const Script& script, const HeldNext& hold) {
        const bool file = script.next != Next::kText;
        const SimMessage& next = hold.next;
        const std::string& held = hold.held;
        const std::size_t calls_held = world_->calls();
        // Each server's wait under way ends while the conversation holds:
        // KELTO's for certain, then time for the file server's.
        if (!WaitUntil([&] { return manager_->kelto_retries() > hold.kelto_waits; }, kGiveUp)) {
            Fail("harness: scripted: no wait of KELTO's ended");
            return;
        }
        std::this_thread::sleep_for(kLongestWait);

        // Nothing tells the manager: only a call that gets through would.
        world_->Quiet();
        const auto kelto_back = manager_->kelto_retries();
        const auto files_back = manager_->file_server_waits_ended();
        const std::uint64_t files_allowed = file ? 1 : 0;
        Note(std::string("KELTO") + (file ? " and " + hold.server : "") +
             " answer again, the disk still full (waits ended so far: KELTO's " +
             std::to_string(kelto_back) + ", the file servers' " + std::to_string(files_back) +
             ")");
        // Long enough for the waits under way to end, and for a due try
        // given up to cost the next wait too.
        std::this_thread::sleep_for(2 * kLongestWait);
        const auto kelto_held = manager_->kelto_retries() - kelto_back;
        const auto files_held = manager_->file_server_waits_ended() - files_back;
        if (kelto_held > 1 || files_held > files_allowed) {
            Fail("liveness: with " + held + " and every server answering, the disk full, " +
                 std::to_string(kelto_held) + " of KELTO's waits and " +
                 std::to_string(files_held) + " of the file servers' ended (at most 1 and " +
                 std::to_string(files_allowed) + ": those under way as the servers answered)");
        }
        if (world_->calls() != calls_held) {
            Fail("scripted: KELTO was called while only " + held + " was left");
        }
        const auto kelto_freed = manager_->kelto_retries();
        const auto files_freed = manager_->file_server_waits_ended();
        Step free;
        free.op = Op::kFree;
        Note(free.Describe() + " (meanwhile waits ended: KELTO's " + std::to_string(kelto_held) +
             ", the file servers' " + std::to_string(files_held) + ")");
        Run(free);
        const std::string label = (file ? "F" : "T") + std::to_string(next.id);
        if (!WaitUntil([&] { return world_->Took(label); }, kGiveUp)) {
            Fail("liveness: " + held + " never moved once the disk had room");
            return;
        }
        Drain();
        const auto kelto_all = manager_->kelto_retries() - kelto_back;
        const auto files_all = manager_->file_server_waits_ended() - files_back;
        const bool late = manager_->kelto_retries() > kelto_freed ||
                          manager_->file_server_waits_ended() > files_freed;
        if (files_all > files_allowed || kelto_all > 1) {
            Fail("liveness: " + held + " moved once the disk had room after " +
                 std::to_string(kelto_all) + " of KELTO's waits and " + std::to_string(files_all) +
                 " of the file servers' since they answered (at most 1 and " +
                 std::to_string(files_allowed) + ": those under way then)");
        }
        late_waits_ += late ? 1 : 0;
        Note(std::to_string(next.id) + " delivered; waits ended since the servers answered: KELTO's " +
             std::to_string(kelto_all) + ", the file servers' " + std::to_string(files_all) +
             (late ? " (some after the disk had room)" : ""));
    }

    // The hold lifts while the servers' waits run. Right after the heads are
    // taken the disk has room and every server answers, at once, so the
    // removals are in the file within the journal's retry period while the
    // waits under way still run, or, with the delivery slot taken, while
    // another conversation's download holds the one place in flight (for two
    // waits more after the hold lifts). The held conversation then starts by
    // itself: the try of each server its next message calls that came due
    // while it held, or comes due as it waits for another server's wait or
    // for the slot, is its own. From the servers answering to its next
    // message's delivery no server's wait ends beyond the one under way then.
    void RoomAndAnswersAtOnce(const Script& script, const HeldNext& hold) {
        const bool file = script.next != Next::kText;
        const std::string& held = hold.held;
        // Nothing tells the manager: only a call that gets through would.
        // The slot's download stays held.
        world_->ServersAnswer();
        const auto kelto_back = manager_->kelto_retries();
        const auto files_back = manager_->file_server_waits_ended();
        const std::uint64_t files_allowed = file ? 1 : 0;
        Step free;
        free.op = Op::kFree;
        Note(free.Describe() + ", and KELTO" + (file ? " and " + hold.server : "") +
             " answer again at once" +
             (script.slot_taken ? ", the other conversation's download holding the delivery slot"
                                : "") +
             " (waits ended so far: KELTO's " + std::to_string(kelto_back) +
             ", the file servers' " + std::to_string(files_back) + ")");
        Run(free);
        if (!WaitUntil(
                [&] {
                    return std::none_of(hold.taken.begin(), hold.taken.end(),
                                        [&](logic::JournalKey key) {
                                            return journal_->RemovalPending(key);
                                        });
                },
                kGiveUp)) {
            Fail("liveness: with " + held + ", the removals were never written once the disk had "
                 "room");
            return;
        }
        const auto kelto_lifted = manager_->kelto_retries();
        const auto files_lifted = manager_->file_server_waits_ended();
        if (script.slot_taken) {
            // Two waits more: a wait under way as the hold lifted ends while
            // the slot is taken, and so would the next one, had a due try
            // been given up; each try waits for the held conversation.
            std::this_thread::sleep_for(2 * kLongestWait);
            if (!world_->DownloadHeld(kSlotConversation)) {
                Fail("harness: scripted: the other conversation's download let go of the slot");
            }
            Note("the hold lifted (waits ended since the servers answered: KELTO's " +
                 std::to_string(manager_->kelto_retries() - kelto_back) + ", the file servers' " +
                 std::to_string(manager_->file_server_waits_ended() - files_back) +
                 "); the other conversation's download goes, freeing the delivery slot");
            world_->ReleaseHeld();
        }
        const std::string label = (file ? "F" : "T") + std::to_string(hold.next.id);
        if (!WaitUntil([&] { return world_->Took(label); }, kGiveUp)) {
            Fail("liveness: " + held + " never moved once the disk had room and the servers "
                 "answered");
            return;
        }
        Drain();
        const auto kelto_all = manager_->kelto_retries() - kelto_back;
        const auto files_all = manager_->file_server_waits_ended() - files_back;
        const bool after_lift = manager_->kelto_retries() > kelto_lifted ||
                                manager_->file_server_waits_ended() > files_lifted;
        if (kelto_all > 1 || files_all > files_allowed) {
            Fail("liveness: " + held + " moved once the hold lifted after " +
                 std::to_string(kelto_all) + " of KELTO's waits and " + std::to_string(files_all) +
                 " of the file servers' since the disk had room and they answered (at most 1 "
                 "and " +
                 std::to_string(files_allowed) + ": those under way then)" +
                 (script.slot_taken ? "; the delivery slot was taken as the hold lifted" : ""));
        }
        waits_after_lift_ += after_lift ? 1 : 0;
        Note(std::to_string(hold.next.id) +
             " delivered; waits ended since the servers answered: KELTO's " +
             std::to_string(kelto_all) + ", the file servers' " + std::to_string(files_all) +
             (after_lift ? " (some after the hold lifted)" : ""));
    }

    // A run that never opens its file keeps how far KELTO has taken where
    // the next run reads it (WithoutTheFile): the checks at the end tell
    // whether anything it delivered came again, or anything it took was
    // lost.
    void EndWithoutTheFile(const WithoutTheFile& script) {
        std::uint64_t id = world_->last_id();
        std::mt19937_64 random(seed_ ^ 0x8cb92ba72f3d8dd7ULL);
        Step stop;
        stop.op = Op::kStop;
        stop.flag = true;
        Note(stop.Describe());
        Run(stop);
        if (!journal_ || journal_->IsOpen() || journal_->MayHoldUnread(JournalDirection::kToKelto)) {
            // The stop left something to deliver in the file: this run waits
            // for it and takes nothing. Not this phase's question.
            Note("the file may hold messages to deliver: the run waits for it");
            ++without_file_waited_;
        } else {
            for (int burst = 0; burst < script.bursts; ++burst) {
                const bool last = burst + 1 == script.bursts;
                if (last && script.kelto_away) {
                    world_->SetAway(true);
                    Note("KELTO away");
                }
                const bool refuse_one = last && script.back_within_stop && script.refused_at_stop;
                if (last) {
                    unreachable_before_stop_ = manager_->kelto_unreachable_failures();
                    fetches_before_stop_ = manager_->fetches_answered();
                }
                std::vector<SimMessage> messages;
                const int count = 2 + static_cast<int>(Below(random, 4));
                for (int n = 0; n < count; ++n) {
                    SimMessage made;
                    made.id = ++id;
                    made.conversation = static_cast<int>(Below(random, kConversations));
                    const auto kind = Below(random, 6);
                    made.kind = kind < 4 ? Kind::kText : kind < 5 ? Kind::kFile : Kind::kLong;
                    if (made.kind == Kind::kFile && last && script.downloads_held) {
                        made.downloads.push_back(Answer::kHeld);
                    }
                    if (refuse_one && n == 0) {
                        // A text KELTO refuses until the stop.
                        made.kind = Kind::kText;
                        world_->Refuse(made.id);
                        Note("KELTO refuses " + std::to_string(made.id));
                    }
                    messages.push_back(made);
                }
                ScriptedBurst(messages);
                if (!last) {
                    // Delivered before the next: lists KELTO takes whole.
                    Step run;
                    run.op = Op::kRun;
                    Note(run.Describe());
                    Run(run);
                }
            }
            Step end;
            end.op = script.kill ? Op::kCrash : Op::kStop;
            end.flag = script.late_after;
            Note(end.Describe());
            if (script.kill) {
                if (!Crash(end.flag, 0)) {
                    Fail("harness: scripted: the run without its file could not be killed");
                    return;
                }
            } else if (script.back_within_stop) {
                StopWithKeltoBackWithinTheWait(script);
                StartRun(end.flag);
            } else {
                EndRun(false);
                StartRun(end.flag);
            }
            ++without_file_ended_[script.kill];
        }
        world_->SetAway(false);
        world_->ReleaseHeld();
        world_->ReportReady();
        Note("KELTO back (ready told), held downloads let go");
        if (holder_) {
            Step open;
            open.op = Op::kOpenLate;
            Note(open.Describe());
            Run(open);
        }
    }

    // The stop of a run without its file, the last burst waiting on KELTO
    // (away, or refusing one text until it waits for the next list): KELTO
    // answers again right after the stop's first call into it, and the stop
    // delivers everything within its wait (the checks at the end: nothing of
    // the run is left for the next to fetch). A stop slowed past its wait
    // (a loaded machine) is not held to that.
    void StopWithKeltoBackWithinTheWait(const WithoutTheFile& script) {
        const bool waiting = WaitUntil(
            [&] {
                // Refused: all that is left waits for the next list (the
                // refused text, unless its rounds ran out already).
                return manager_->delivering() == 0 &&
                       (script.refused_at_stop
                            ? manager_->fetches_answered() > fetches_before_stop_ &&
                                  manager_->queued() == manager_->queued_in_negative_retry()
                            : manager_->kelto_unreachable_failures() > unreachable_before_stop_);
            },
            kGiveUp);
        Note(std::string("the stop, KELTO ") + (script.refused_at_stop ? "refusing" : "away") +
             (waiting ? "" : " (the burst never waited on it)") + ", back after its first call");
        const std::size_t calls = world_->calls();
        base::LogRecord() << "[Schedule] the stop hands on everything";
        std::atomic<bool> ended{false};
        std::thread back([&] {
            WaitUntil([&] { return world_->calls() > calls || ended.load(); }, kGiveUp);
            world_->SetAway(false);
            world_->LiftRefusals();
        });
        const auto began = std::chrono::steady_clock::now();
        EndRun(false);
        const auto took = std::chrono::steady_clock::now() - began;
        ended = true;
        back.join();
        if (took >= kStopWait) {
            base::LogRecord() << "[Schedule] the stop's wait ran out";
        } else {
            ++handed_on_at_stop_;
        }
    }

    // A message that both the file and a late run's fetch could hold reaches
    // KELTO once, ahead of the newer one behind it (LateKill). The run that
    // takes it while the file is held may fetch: the stop before left nothing
    // to deliver. The next, after the kill, may not until it has read the
    // file: what its fetch would bring goes behind what the file holds, and
    // Taliq gives nothing the file already has. The checks at the end tell.
    void KillAfterALateOpen(const LateKill& script) {
        std::uint64_t id = world_->last_id();
        auto message = [&](Kind kind) {
            SimMessage made;
            made.id = ++id;
            made.conversation = kLateConversation;
            made.kind = kind;
            return made;
        };
        Step stop;
        stop.op = Op::kStop;
        stop.flag = true;
        stop.number = script.back_first;
        Note(stop.Describe());
        Run(stop);
        if (!journal_ || journal_->IsOpen()) {
            Fail("harness: scripted: the file opened while another program held it");
            return;
        }
        world_->SetAway(true);
        Note("KELTO away");
        const auto kelto_failures = manager_->kelto_unreachable_failures();
        const SimMessage held = message(script.kind);
        ScriptedBurst({held});
        if (!WaitUntil([&] { return manager_->kelto_unreachable_failures() > kelto_failures; },
                       kGiveUp)) {
            Fail("liveness: after a stop that left nothing to deliver, a run whose file another "
                 "program held never took message " +
                 std::to_string(held.id) + " to KELTO");
            return;
        }
        Step open;
        open.op = Op::kOpenLate;
        Note(open.Describe());
        Run(open);
        if (!WaitUntil(
                [&] {
                    return journal_->IsOpen() &&
                           !journal_->AwaitingAdoption(JournalDirection::kToKelto) &&
                           journal_->LastReceivedId().value_or(0) >= held.id &&
                           journal_->Count(JournalDirection::kToKelto) != 0;
                },
                kGiveUp)) {
            Fail("harness: scripted: the file never opened holding message " +
                 std::to_string(held.id));
            return;
        }
        Step kill;
        kill.op = Op::kCrash;
        kill.flag = true;
        if (script.behind) {
            const std::uint64_t config = config_->GetLocalMaxMessageId();
            kill.number = config - std::min(config, held.id - 1);
        }
        Note(kill.Describe());
        if (!Crash(kill.flag, kill.number)) {
            Fail("harness: scripted: the run could not be killed");
            return;
        }
        world_->SetAway(false);
        world_->ReportReady();
        Note("KELTO back (ready told)");
        const auto pushes = manager_->pushes_handled();
        ScriptedBurst({message(Kind::kText)});
        if (!WaitUntil([&] { return manager_->pushes_handled() > pushes; }, kGiveUp)) {
            Fail("harness: scripted: the push was never handled");
            return;
        }
        Drain();
        Note(open.Describe());
        Run(open);
    }

    // ---- The checks ----

    // One message's deliveries (per piece) and discard lines, each at its
    // place in the log. A member change counts by its last call: a retry
    // applies the whole change again, and KELTO takes a member added twice
    // as one.
    struct Seen {
        std::map<int, std::vector<std::size_t>> pieces;
        std::vector<std::size_t> discards;
        bool replaced = false;
    };

    // Where the log says a run ended, and what may come twice across it.
    struct EndMark {
        std::size_t at = 0;
        std::string step;
        bool killed = false;
        // Deliveries under way at the kill: each may come again.
        std::size_t under_way = 0;
        // The disk had no room from this line to the end (none: it had).
        std::optional<std::size_t> full_since;
        std::size_t repeats = 0;
    };

    // A list a run took (its "Update local max message id" line), the ids
    // it held, and the commands carried out after it: the manager carries
    // out a list's commands as it takes it, in the list's order, and their
    // lines name no id.
    struct TakenList {
        std::size_t at = 0;
        // It held the ids after `from` up to `to`.
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        // Taken before its run's file opened: the file may never hold it.
        bool from_memory = false;
        std::map<Kind, std::vector<std::size_t>> carried;
    };

    // A run that started while another program held its file, from its
    // start to the task ahead of the manager's read of the file once it
    // opens: what the last run that had the file open left there (when none
    // to deliver, where the fetches go on from), and whether it fetched.
    struct Unread {
        std::string left;
        bool may_hold = false;
        std::optional<std::uint64_t> from;
        std::string step;
        bool fetched = false;
    };

    // A fetch begun at log line `at`, from `last_id` on. Before the file has
    // been read back nothing is fetched where the last run that had it open
    // may have left messages to deliver: a fetch would bring newer ones of
    // their conversations ahead of them, or bring them again. Where it left
    // none the first fetch goes on from the file's last received id, even
    // where "Config.cfg" fell behind it: from further back it would bring
    // what was delivered before again.
    void CheckUnreadFetch(std::optional<Unread>& unread, std::uint64_t last_id, std::size_t at) {
        if (!unread) {
            return;
        }
        const bool first = !std::exchange(unread->fetched, true);
        late_fetched_ += first && unread->from ? 1 : 0;
        const std::string run = "the run that started at " + unread->step +
                                " while another program held its file (" + unread->left + ")";
        if (unread->may_hold) {
            Fail(run + " fetched from " + std::to_string(last_id) + " at log line " +
                 std::to_string(at) + " before it had read the file back");
        } else if (unread->from && first && last_id != *unread->from) {
            Fail(run + " fetched first from " + std::to_string(last_id) + " at log line " +
                 std::to_string(at));
        }
    }

    static std::string NameOf(const SimMessage& message) {
        return "message " + std::to_string(message.id) + " (" + KindName(message.kind) + ")";
    }

    static bool InWindow(const std::vector<std::pair<std::size_t, std::size_t>>& windows,
                         std::size_t at) {
        return std::any_of(windows.begin(), windows.end(), [&](const auto& window) {
            return window.first <= at && at < window.second;
        });
    }

    // Whether a second outcome at `second` of a message whose outcome came
    // at `first` is one the world allows. A delivery may come again across a
    // kill it was under way at (a budget per kill), across the end of a run
    // in which the disk had no room from before the delivery to that end
    // (its removal held back), and after a run whose file never opened.
    // Nothing lets a discard come again. Empty when allowed, else why not,
    // told by the first end after `first`: that run left the file behind.
    std::string Repeat(std::uint64_t id, std::size_t first, std::size_t second, bool delivery,
                       std::set<std::size_t>& charged) {
        EndMark* end = nullptr;
        EndMark* kill = nullptr;
        bool held_back = false;
        for (EndMark& mark : ends_) {
            if (first < mark.at && mark.at < second) {
                if (end == nullptr) {
                    end = &mark;
                }
                // The first kill after the delivery is the one it may have
                // been under way at; the later runs may just not have
                // reached it again before theirs.
                if (mark.killed && kill == nullptr) {
                    kill = &mark;
                }
                held_back = held_back || (mark.full_since && *mark.full_since < first);
            }
        }
        if (!end) {
            return "with no stop or crash between";
        }
        const MemoryRun* memory = MemoryRunOf(first);
        if (delivery) {
            // A run without its file leaves "Config.cfg" past what KELTO
            // took of it: only what it had not taken whole may come again.
            if (held_back || (memory && memory->MayComeAgain(id))) {
                return {};
            }
            if (kill && !memory) {
                // A delivery under way at a kill may have been taken before
                // its answer was handled; the next runs bring it again.
                if (charged.insert(kill->at).second) {
                    ++kill->repeats;
                }
                return {};
            }
        }
        std::string why = "across the " + end->step;
        why += end->full_since && *end->full_since < first
                   ? " (the disk full from before the first to that end)"
                   : " (the disk had room at that end)";
        if (memory) {
            why += ", the first in a run whose file never opened (" +
                   (memory->untaken == std::numeric_limits<std::uint64_t>::max()
                        ? std::string("KELTO took everything it took")
                        : "the first message KELTO had not taken: " + std::to_string(memory->untaken)) +
                   "; it left the position at " + std::to_string(memory->position) + ")";
        } else if (InWindow(late_windows_, first)) {
            why += ", the first before its run's file opened";
        }
        return why;
    }

    // Where a message's pieces were taken: the first piece's first take, the
    // last piece's first take and the last take of any.
    struct Deliveries {
        std::size_t first = std::numeric_limits<std::size_t>::max();
        std::size_t last_first = 0;
        std::size_t last = 0;
    };
    static std::optional<Deliveries> DeliveriesOf(const Seen& its) {
        Deliveries deliveries;
        for (const auto& [piece, at] : its.pieces) {
            if (at.empty()) {
                return std::nullopt;
            }
            deliveries.first = std::min(deliveries.first, at.front());
            deliveries.last_first = std::max(deliveries.last_first, at.front());
            deliveries.last = std::max(deliveries.last, at.back());
        }
        return deliveries;
    }

    // The first take of any piece after `at`; none when nothing came after.
    static std::optional<std::size_t> TakenAfter(const Seen& its, std::size_t at) {
        std::optional<std::size_t> first;
        for (const auto& [piece, takes] : its.pieces) {
            auto later = std::upper_bound(takes.begin(), takes.end(), at);
            if (later != takes.end() && (!first || *later < *first)) {
                first = *later;
            }
        }
        return first;
    }

    // Delivered in a run whose file never opened, discarded after that run
    // ended: Taliq gave the message again, as designed, and that delivery
    // was never kept. (Discarded there and delivered after are two outcomes.)
    bool DeliveredInAMemoryRun(std::uint64_t id, const Seen& its) const {
        const auto deliveries = DeliveriesOf(its);
        if (!deliveries) {
            return false;
        }
        return std::any_of(memory_runs_.begin(), memory_runs_.end(), [&](const MemoryRun& run) {
            return run.from < deliveries->first && deliveries->last_first < run.to &&
                   its.discards.front() > run.to && run.MayComeAgain(id);
        });
    }

    // Delivered, then brought again where a delivery may come again (a kill
    // it was under way at, or a removal a full disk held back across the end
    // of its run), and discarded that time: KELTO refused it, or the next
    // run's bound took it.
    bool DiscardedOnARepeat(std::uint64_t id, const Seen& its, std::set<std::size_t>& charged) {
        const auto deliveries = DeliveriesOf(its);
        return deliveries && deliveries->last < its.discards.front() &&
               Repeat(id, deliveries->last, its.discards.front(), true, charged).empty();
    }

    // Some pieces of a long text taken, then the rest discarded with its
    // line (a run ended in its delivery, and the next one's bound took it).
    static bool RestDiscarded(const Seen& its, int pieces) {
        if (static_cast<int>(its.pieces.size()) >= pieces) {
            return false;
        }
        for (const auto& [piece, at] : its.pieces) {
            if (at.empty() || at.back() > its.discards.front()) {
                return false;
            }
        }
        return true;
    }

    // The command a line of the manager says it carried out, if any. A log
    // upload asked for while one runs is carried out by being ignored.
    static std::optional<Kind> CommandOf(const std::string& line) {
        if (line == "[MessageReceivingManager] Begin uploading log." ||
            line == "[MessageReceivingManager] Uploading log, ignore the command.") {
            return Kind::kLogUpload;
        }
        if (line == "[MessageReceivingManager] Receive upgrade notification.") {
            return Kind::kUpgrade;
        }
        return std::nullopt;
    }

    // One "[Kelto] took <where> <label>" line.
    void Took(const std::string& took, std::size_t at, std::map<std::uint64_t, Seen>& seen,
              std::map<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>>& shown) {
        const std::size_t space = took.find(' ');
        const std::string where = took.substr(0, space);
        const std::string label = space == std::string::npos ? "" : took.substr(space + 1);
        if (label == "file-failed") {
            shown[where].push_back({at, 0});
            return;
        }
        char* end = nullptr;
        const std::uint64_t id = label.size() > 1 ? std::strtoull(label.c_str() + 1, &end, 10) : 0;
        auto known = messages_.find(id);
        if (known == messages_.end() || known->second.where() != where ||
            (known->second.kind != Kind::kNobody && LetterOf(known->second.kind) != label[0])) {
            Fail("KELTO took something unknown in " + where + ": " + label);
            return;
        }
        const SimMessage& message = known->second;
        if (message.kind == Kind::kNobody) {
            Fail(NameOf(message) + ": KELTO took it");
            return;
        }
        shown[where].push_back({at, id});
        int piece = 0;
        if (message.kind == Kind::kLong) {
            piece = end && *end == '.' ? std::atoi(end + 1) : -1;
        }
        if (message.kind == Kind::kGroup && message.removes && end && *end == '+') {
            // The change's first call: it counts by its last.
            return;
        }
        seen[id].pieces[piece].push_back(at);
    }

    void Check(const std::vector<std::string>& lines) {
        std::map<std::uint64_t, Seen> seen;
        // Per conversation: each delivery's message (0: a failed file's
        // text) and its place, for the order and the failed files.
        std::map<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>> shown;
        std::vector<TakenList> lists;
        ends_.clear();
        memory_runs_.clear();
        late_windows_.clear();
        bool dying = false;
        std::optional<std::size_t> full_since;
        std::optional<std::size_t> full_before_room;
        std::optional<std::size_t> memory_run;
        // The stop coming next must hand on everything its run took.
        bool must_hand_on = false;
        // The run's file is open; the id its last fetch began after.
        bool file_open = true;
        std::optional<std::uint64_t> fetched_from;
        std::optional<Unread> unread;
        for (std::size_t at = 0; at < lines.size(); ++at) {
            const std::string& line = lines[at];
            auto after = [&](const std::string& prefix) -> std::optional<std::string> {
                if (line.rfind(prefix, 0) != 0) {
                    return std::nullopt;
                }
                return line.substr(prefix.size());
            };
            if (after("[Schedule] killed")) {
                // What the killed run logs from here on never happened.
                dying = true;
                unread.reset();
                EndMark mark;
                mark.at = at;
                mark.killed = true;
                mark.step = "crash at step " + std::to_string(step_);
                const std::string killed = *after("[Schedule] killed, under way: ");
                mark.under_way = std::stoull(killed);
                const long long room = std::stoll(killed.substr(killed.find("room for ") + 9));
                mark.full_since = full_since;
                if (!full_since && room >= 0 && room < kCatchUp.count()) {
                    // Freed too short a time ago for the file to catch up.
                    mark.full_since = full_before_room;
                }
                ends_.push_back(mark);
                if (memory_run) {
                    late_windows_.push_back({*memory_run, at});
                }
                if (memory_run && killed.find("file not open") != std::string::npos) {
                    // Its file never opened: what it took lived in memory,
                    // its place in "Config.cfg".
                    const std::size_t from = killed.find("position ") + 9;
                    MemoryRun run;
                    run.from = *memory_run;
                    run.to = at;
                    run.position = std::stoull(killed.substr(from));
                    run.killed = true;
                    run.under_way = mark.under_way;
                    memory_runs_.push_back(run);
                }
                memory_run.reset();
                continue;
            }
            if (auto step = after("[Schedule] step ")) {
                step_ = std::stoull(*step);
            }
            if (after("[Schedule] run starts")) {
                dying = false;
                file_open = line.find("file not open") == std::string::npos;
                fetched_from.reset();
                unread.reset();
                if (!file_open) {
                    memory_run = at;
                }
                if (auto left = after("[Schedule] run starts, file not open: ")) {
                    unread = Unread{*left, left->rfind(kMayHold, 0) == 0, std::nullopt,
                                    "step " + std::to_string(step_)};
                    if (left->rfind(kHoldsNone, 0) == 0) {
                        unread->from = std::stoull(left->substr(kHoldsNone.size()));
                    }
                    ++(unread->may_hold ? late_may_hold_
                       : unread->from   ? late_holds_none_
                                        : late_unknown_);
                }
                continue;
            }
            if (after("[Schedule] the stop hands on everything")) {
                must_hand_on = true;
                continue;
            }
            if (after("[Schedule] the stop's wait ran out")) {
                if (!memory_runs_.empty()) {
                    memory_runs_.back().must_hand_on = false;
                }
                continue;
            }
            if (memory_run && (after("[Schedule] file opened") || after("[Schedule] stopped"))) {
                late_windows_.push_back({*memory_run, at});
            }
            if (dying) {
                continue;
            }
            if (after("[Schedule] file opens")) {
                // The manager's read of the file comes next on its thread.
                unread.reset();
            } else if (after("[Schedule] file opened") && memory_run) {
                memory_run.reset();
                file_open = true;
            } else if (after("[Schedule] stopped")) {
                unread.reset();
                EndMark mark;
                mark.at = at;
                mark.step = "stop at step " + std::to_string(step_);
                mark.full_since = full_since;
                ends_.push_back(mark);
                if (memory_run) {
                    // Its file never opened: what it took lived in memory only.
                    const std::string position = *after("[Schedule] stopped, position ");
                    MemoryRun run;
                    run.from = *memory_run;
                    run.to = at;
                    run.position = std::stoull(position);
                    run.must_hand_on = must_hand_on;
                    memory_runs_.push_back(run);
                    memory_run.reset();
                }
                must_hand_on = false;
            } else if (auto filled = after("[Schedule] disk full after room for ")) {
                if (!full_since) {
                    full_since = at;
                    if (full_before_room && std::stoll(*filled) < kCatchUp.count()) {
                        full_since = full_before_room;
                    }
                }
            } else if (after("[Schedule] disk has room")) {
                if (full_since) {
                    full_before_room = full_since;
                }
                full_since.reset();
            } else if (auto took = after("[Kelto] took ")) {
                Took(*took, at, seen, shown);
            } else if (line.find("The tick's check found") != std::string::npos) {
                Fail("the tick's check: " + line);
            } else if (auto from = after(
                           "[MessageReceivingManager] Begin fetching messages. LastMessageId: ")) {
                fetched_from = std::stoull(*from);
                CheckUnreadFetch(unread, *fetched_from, at);
            } else if (auto to =
                           after("[MessageReceivingManager] Update local max message id to ")) {
                if (!fetched_from) {
                    Fail("harness: a list taken at log line " + std::to_string(at) +
                         " with no fetch begun in its run");
                    continue;
                }
                TakenList list;
                list.at = at;
                list.from = *fetched_from;
                list.to = std::stoull(*to);
                list.from_memory = !file_open;
                lists.push_back(list);
            } else if (const auto command = CommandOf(line)) {
                if (lists.empty()) {
                    Fail(std::string("a ") + KindName(*command) +
                         " carried out before any list was taken");
                } else {
                    lists.back().carried[*command].push_back(at);
                }
            } else if (auto retry = after("[MessageReceivingManager] Enter negateive retrying. MessageId: ")) {
                // Refused: it goes behind the others of its conversation.
                refused_.insert(std::strtoull(retry->c_str(), nullptr, 10));
            } else if (line.rfind("[MessageReceivingManager] ", 0) == 0) {
                std::size_t mark = line.find("Discard message: ");
                if (mark == std::string::npos) {
                    mark = line.find("discard message: ");
                }
                if (mark == std::string::npos) {
                    continue;
                }
                const std::string name = line.substr(mark + 17, line.size() - mark - 18);
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                    Fail("a discard line names no message: " + line);
                    continue;
                }
                seen[std::stoull(name)].discards.push_back(at);
            }
        }
        // A failed file's text stands for the first file of its
        // conversation not yet delivered or discarded.
        for (auto& [conversation, deliveries] : shown) {
            for (auto& [at, id] : deliveries) {
                if (id != 0) {
                    continue;
                }
                for (const auto& [file, message] : messages_) {
                    Seen& file_seen = seen[file];
                    if (message.kind != Kind::kFile || ChatOf(message.conversation) != conversation ||
                        file_seen.replaced || !file_seen.discards.empty()) {
                        continue;
                    }
                    auto& first = file_seen.pieces[0];
                    if (!first.empty() && first.front() < at) {
                        continue;
                    }
                    file_seen.replaced = true;
                    first.insert(first.begin(), at);
                    id = file;
                    break;
                }
                if (id == 0) {
                    Fail("a failed file's text in " + conversation + " stands for no file");
                }
            }
            std::string text = conversation + ":";
            for (const auto& [at, id] : deliveries) {
                text += " " + std::to_string(id) + "@" + std::to_string(at);
            }
            kelto_shows_.push_back(text);
        }
        SettleMemoryRuns(seen, lists);
        for (const MemoryRun& run : memory_runs_) {
            if (run.must_hand_on && run.untaken != std::numeric_limits<std::uint64_t>::max()) {
                Fail("a stop whose KELTO answered again within its wait left message " +
                     std::to_string(run.untaken) + " of its run for the next to fetch");
            }
        }
        std::map<int, std::vector<std::pair<std::size_t, std::uint64_t>>> order;
        for (const auto& [id, message] : messages_) {
            if (message.command()) {
                continue;
            }
            const std::string name = NameOf(message);
            Seen& its = seen[id];
            std::set<std::size_t> charged;
            std::string first_line;
            if (!its.discards.empty()) {
                // Which discard it was, for a replay's reader.
                const std::string& line = lines[its.discards.front()];
                first_line = "; the first line: \"" + line.substr(line.find("] ") + 2) + "\"";
            }
            for (std::size_t n = 1; n < its.discards.size(); ++n) {
                Fail(name + ": a second discard line " +
                     Repeat(id, its.discards[n - 1], its.discards[n], false, charged) + first_line);
            }
            const bool delivered = !its.pieces.empty();
            const bool discarded = !its.discards.empty();
            if (discarded && delivered && !DeliveredInAMemoryRun(id, its) &&
                !RestDiscarded(its, message.pieces()) && !DiscardedOnARepeat(id, its, charged)) {
                if (const auto later = TakenAfter(its, its.discards.front())) {
                    Fail(name + ": discarded, then delivered " +
                         Repeat(id, its.discards.front(), *later, false, charged) + first_line);
                } else {
                    Fail(name + ": delivered and discarded");
                }
            }
            if (!discarded && !delivered) {
                Fail(name + ": neither delivered nor discarded (lost)");
            }
            if (!delivered) {
                continue;
            }
            for (int piece = 0; piece < message.pieces(); ++piece) {
                auto occurrences = its.pieces.find(piece);
                if (occurrences == its.pieces.end() || occurrences->second.empty()) {
                    if (!discarded) {
                        Fail(name + ": piece " + std::to_string(piece) + " never delivered");
                    }
                    continue;
                }
                const auto& at = occurrences->second;
                for (std::size_t n = 1; n < at.size(); ++n) {
                    const std::string why = Repeat(id, at[n - 1], at[n], true, charged);
                    if (!why.empty()) {
                        Fail(name + ": delivered twice " + why);
                    }
                }
            }
            if (!message.ordered()) {
                continue;
            }
            // Where KELTO first took it, whichever run delivered it: one
            // taken before a late run read its file back counts as much as
            // the file's own. (Where a first try began says nothing: a run
            // killed after it leaves the message to the next.)
            std::size_t first = std::numeric_limits<std::size_t>::max();
            for (const auto& [piece, at] : its.pieces) {
                if (!at.empty()) {
                    first = std::min(first, at.front());
                }
            }
            if (const MemoryRun* run = MemoryRunOf(first); run && !run->MayComeAgain(id)) {
                ++kept_by_position_;
            }
            // A delivery after its own discard failed above: its place in
            // the order says nothing more.
            const bool after_its_discard = !its.discards.empty() && its.discards.front() < first;
            if (!refused_.count(id) && !after_its_discard) {
                order[message.conversation].push_back({first, id});
            }
        }
        CheckCommands(lists);
        for (const EndMark& mark : ends_) {
            if (mark.repeats > mark.under_way) {
                Fail("the " + mark.step + " repeated " + std::to_string(mark.repeats) +
                     " messages with " + std::to_string(mark.under_way) + " deliveries under way");
            }
        }
        for (auto& [conversation, firsts] : order) {
            std::sort(firsts.begin(), firsts.end());
            for (std::size_t n = 1; n < firsts.size(); ++n) {
                if (firsts[n].second < firsts[n - 1].second) {
                    Fail("order in " + ChatOf(conversation) + ": message " +
                         std::to_string(firsts[n - 1].second) + " delivered before " +
                         std::to_string(firsts[n].second) +
                         (InWindow(late_windows_, firsts[n - 1].first)
                              ? ", in a run before its file was read back"
                              : ""));
                }
            }
        }
        if (most_items_ > schedule_.bounds.max_items) {
            Fail("bound: " + std::to_string(most_items_) + " items in memory, bound " +
                 std::to_string(schedule_.bounds.max_items));
        }
        for (const std::string& violation : world_->violations()) {
            Fail("one at a time: " + violation);
        }
    }

    // Each command carried out once, with the list that held it; again only
    // when the list that brought it before was taken before its run's file
    // opened (Taliq gives that list again, as designed). Their lines name no
    // id: the commands of a kind carried out after a list are its own, in
    // its order, so a list carrying out one too few and another one too
    // many is seen, but not which of a list's commands of one kind went.
    void CheckCommands(const std::vector<TakenList>& lists) {
        // Per command: where it was carried out, and whether from memory.
        std::map<std::uint64_t, std::vector<std::pair<std::size_t, bool>>> carried;
        for (const TakenList& list : lists) {
            for (const Kind kind : {Kind::kLogUpload, Kind::kUpgrade}) {
                std::vector<std::uint64_t> held;
                for (auto it = messages_.upper_bound(list.from);
                     it != messages_.end() && it->first <= list.to; ++it) {
                    if (it->second.kind == kind) {
                        held.push_back(it->first);
                    }
                }
                const auto found = list.carried.find(kind);
                const std::size_t count = found == list.carried.end() ? 0 : found->second.size();
                if (count != held.size()) {
                    Fail("the list taken at log line " + std::to_string(list.at) + " (messages " +
                         std::to_string(list.from + 1) + " to " + std::to_string(list.to) +
                         ") held " + std::to_string(held.size()) + " of kind " + KindName(kind) +
                         ", " + std::to_string(count) + " carried out");
                }
                for (std::size_t n = 0; n < std::min(count, held.size()); ++n) {
                    carried[held[n]].push_back({found->second[n], list.from_memory});
                }
            }
        }
        for (const auto& [id, message] : messages_) {
            if (!message.command()) {
                continue;
            }
            const auto& times = carried[id];
            std::string text = std::to_string(id) + " " + KindName(message.kind) + ":";
            for (const auto& [at, from_memory] : times) {
                text += " @" + std::to_string(at) + (from_memory ? " (memory)" : "");
            }
            carried_out_.push_back(text);
            if (times.empty()) {
                Fail(NameOf(message) + ": never carried out");
            }
            for (std::size_t n = 1; n < times.size(); ++n) {
                if (!times[n - 1].second) {
                    Fail(NameOf(message) + ": carried out at log line " +
                         std::to_string(times[n - 1].first) +
                         " from a list the file took, and again at " +
                         std::to_string(times[n].first));
                }
            }
        }
    }

    // The file once closed, read as it stands.
    void CheckFile() {
        logic::MessageJournalOptions options;
        options.file = journal_file();
        options.read_only = true;
        auto file = logic::MessageJournal::Open(options);
        if (!file) {
            Fail("the journal file cannot be read");
            return;
        }
        const auto kelto = file->Count(JournalDirection::kToKelto);
        const auto taliq = file->Count(JournalDirection::kToTaliq);
        if (kelto != 0 || taliq != 0) {
            Fail("the journal file still holds " + std::to_string(kelto) + " fetched and " +
                 std::to_string(taliq) + " other items");
        }
        const auto id = file->LastReceivedId();
        if (id.value_or(0) != world_->last_id()) {
            Fail("the journal file's last received id is " + (id ? std::to_string(*id) : "none") +
                 ", Taliq's last " + std::to_string(world_->last_id()));
        }
    }

    // Runs one seed; its failures, each with the seed's schedule.
    void RunSeed(std::uint64_t seed) {
        seed_ = seed;
        schedule_ = Draw(seed, disk_->mounted());
        world_ = std::make_shared<World>();
        messages_.clear();
        refused_.clear();
        late_windows_.clear();
        failures_.clear();
        steps_.clear();
        kelto_shows_.clear();
        carried_out_.clear();
        disk_full_ = false;
        file_left_by_kill_ = false;
        most_items_ = 0;
        const fs::path logs = dir_.path() / "seed-logs";
        fs::remove_all(logs);
        base::InitializeLogging(logs, "", false);
        fs::remove_all(journal_dir());
        config_->SetLocalMaxMessageId(0);
        {
            std::weak_ptr<World> world = world_;
            peer_.cgi().SetServedHandler("tq_fetchmsg", [world](const peer::CgiRecord& record) {
                auto live = world.lock();
                return live ? live->OnFetch(record) : peer::CgiAnswer::Code(peer::kCgiBadRequest);
            });
        }
        StartRun(false);
        for (std::size_t index = 0; index < schedule_.steps.size(); ++index) {
            const Step& step = schedule_.steps[index];
            steps_.push_back(std::to_string(index) + ": " + step.Describe());
            base::LogRecord() << "[Schedule] step " << steps_.back();
            Run(step);
            Drain();
            if (std::getenv("TALIQ_SIM_TRACE")) {
                std::error_code error;
                const auto space = fs::space(journal_dir().parent_path(), error);
                steps_.back() += " [free " + std::to_string(space.available / 1024) + " KiB, KELTO calls " +
                                 std::to_string(world_->calls()) + "]";
            }
            CheckMemoryBound();
        }
        steps_.push_back("quiet");
        base::LogRecord() << "[Schedule] quiet";
        Quiet();
        script_step_ = schedule_.steps.size();
        const Script script = DrawScript(seed);
        if (script.run && disk_->mounted() && !LogKeepsRoom() && failures_.empty()) {
            ++scripted_[script.next];
            RunScript(script);
            steps_.push_back("quiet");
            base::LogRecord() << "[Schedule] quiet";
            Quiet();
        }
        const Script lift = DrawLiftScript(seed, schedule_.bounds);
        if (lift.run && disk_->mounted() && !LogKeepsRoom() && failures_.empty()) {
            ++lifted_[{lift.next, lift.slot_taken}];
            RunScript(lift);
            steps_.push_back("quiet");
            base::LogRecord() << "[Schedule] quiet";
            Quiet();
        }
        const WithoutTheFile without = DrawWithoutTheFile(seed);
        if ((without.run || force_without_file_) && failures_.empty()) {
            EndWithoutTheFile(without);
            steps_.push_back("quiet");
            base::LogRecord() << "[Schedule] quiet";
            Quiet();
        }
        const LateKill late_kill = DrawLateKill(seed);
        if ((late_kill.run || force_late_kill_) && failures_.empty()) {
            ++late_kills_[{late_kill.kind, late_kill.behind}];
            KillAfterALateOpen(late_kill);
            steps_.push_back("quiet");
            base::LogRecord() << "[Schedule] quiet";
            Quiet();
        }
        EndRun(false);
        base::ShutdownLogging();
        Check(ReadLogTexts(logs));
        CheckFile();
        disk_->Free();
        peer_.peer().router().ClearRequests();
        peer_.cgi().ClearRecords();
        if (!failures_.empty()) {
            std::ostringstream out;
            out << "seed " << seed << " failed (replay: TALIQ_SIM_FIRST_SEED=" << seed
                << " TALIQ_SIM_SEEDS=1)\n";
            for (const std::string& failure : failures_) {
                out << "  " << failure << "\n";
            }
            out << " KELTO took (message@log line, 0 a failed file's text):\n";
            for (const std::string& line : kelto_shows_) {
                out << "  " << line << "\n";
            }
            if (!carried_out_.empty()) {
                out << " commands carried out (message: @log line):\n";
                for (const std::string& line : carried_out_) {
                    out << "  " << line << "\n";
                }
            }
            out << " bounds: " << schedule_.bounds.Describe() << "\n schedule:\n";
            for (const std::string& step : steps_) {
                out << "  " << step << "\n";
            }
            if (const char* keep = std::getenv("TALIQ_SIM_LOGS"); keep && *keep) {
                // The seed's log, for a replay's reader.
                const fs::path kept = fs::path(keep) / ("seed-" + std::to_string(seed));
                fs::remove_all(kept);
                fs::create_directories(kept);
                fs::copy(logs, kept, fs::copy_options::recursive);
            }
            ADD_FAILURE() << out.str();
        }
    }

    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<logic::ConfigManager> config_;
    std::shared_ptr<logic::TaliqLoginSession> login_session_;
    std::shared_ptr<FakeTaliqListener> listener_;
    std::unique_ptr<SmallDisk> disk_;
    // Where a log upload command's bundle goes.
    peer::LogCollectionService log_collection_{peer_.peer().router()};

    std::uint64_t seed_ = 0;
    Schedule schedule_;
    std::shared_ptr<World> world_;
    std::map<std::uint64_t, SimMessage> messages_;
    std::set<std::uint64_t> refused_;
    // Read from the seed's log: where runs ended, where runs took from
    // memory before their file opened [first, last), and those among them
    // whose file never opened; the step the log is at.
    std::vector<EndMark> ends_;
    std::vector<std::pair<std::size_t, std::size_t>> late_windows_;
    // A run whose file never opened [from, to), ended by a kill or a stop,
    // and the fetch position it said it left in "Config.cfg" (for a replay's
    // reader: the checks go by what KELTO took). Once the log is read
    // (SettleMemoryRuns): the first message of its lists that had no
    // outcome when it ended, and the lists it took, by their last id.
    struct MemoryRun {
        std::size_t from = 0;
        std::size_t to = 0;
        std::uint64_t position = 0;
        bool killed = false;
        // Deliveries under way at its kill: KELTO may have taken as many of
        // them without the run having heard.
        std::size_t under_way = 0;
        std::uint64_t untaken = std::numeric_limits<std::uint64_t>::max();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> lists;
        // Stopped with KELTO answering within the stop's wait: it left
        // nothing untaken.
        bool must_hand_on = false;
        // Whether a delivery of message `id` in this run may come again: a
        // stop and a kill leave the position before the first message KELTO
        // did not take (at a kill, one whose answer the run had not heard
        // may be that first).
        bool MayComeAgain(std::uint64_t id) const {
            return killed ? id >= untaken : id > untaken;
        }
    };
    // Once the log is read: what each run without its file left untaken.
    void SettleMemoryRuns(const std::map<std::uint64_t, Seen>& seen,
                          const std::vector<TakenList>& lists) {
        for (MemoryRun& run : memory_runs_) {
            // Per conversation, the message KELTO took last in the run: at a
            // kill, its answer may not have been handled yet.
            std::map<int, std::pair<std::size_t, std::uint64_t>> last_taken;
            for (const TakenList& list : lists) {
                if (list.at < run.from || run.to <= list.at) {
                    continue;
                }
                run.lists.push_back({list.from, list.to});
                for (auto it = messages_.upper_bound(list.from);
                     it != messages_.end() && it->first <= list.to; ++it) {
                    if (it->second.command()) {
                        continue;
                    }
                    auto found = seen.find(it->first);
                    bool outcome = false;
                    if (found != seen.end()) {
                        const Seen& its = found->second;
                        const bool discarded = !its.discards.empty() && its.discards.front() < run.to;
                        bool delivered = static_cast<int>(its.pieces.size()) == it->second.pieces();
                        for (const auto& [piece, at] : its.pieces) {
                            delivered = delivered && !at.empty() && at.front() < run.to;
                        }
                        outcome = discarded || delivered;
                    }
                    if (!outcome) {
                        run.untaken = std::min(run.untaken, it->first);
                        continue;
                    }
                    std::size_t took = 0;
                    for (const auto& [piece, at] : found->second.pieces) {
                        for (const std::size_t take : at) {
                            if (take < run.to) {
                                took = std::max(took, take);
                            }
                        }
                    }
                    auto& last = last_taken[it->second.conversation];
                    if (took >= last.first) {
                        last = {took, it->first};
                    }
                }
            }
            if (run.killed) {
                // The kill's deliveries under way among those, the oldest
                // (the most any choice of them leaves untaken).
                std::vector<std::uint64_t> doubtful;
                for (const auto& [conversation, last] : last_taken) {
                    doubtful.push_back(last.second);
                }
                std::sort(doubtful.begin(), doubtful.end());
                if (run.under_way != 0 && !doubtful.empty()) {
                    run.untaken = std::min(run.untaken, doubtful.front());
                }
            }
        }
    }
    std::vector<MemoryRun> memory_runs_;
    const MemoryRun* MemoryRunOf(std::size_t at) const {
        for (const MemoryRun& run : memory_runs_) {
            if (run.from <= at && at < run.to) {
                return &run;
            }
        }
        return nullptr;
    }
    // The run that ended last did so without its file open.
    bool ended_without_file_ = false;
    std::size_t step_ = 0;
    // The disk is full now; when it last got room again.
    bool disk_full_ = false;
    std::chrono::steady_clock::time_point disk_freed_;
    std::vector<std::string> failures_;
    std::vector<std::string> steps_;
    std::vector<std::string> kelto_shows_;
    std::vector<std::string> carried_out_;
    std::size_t most_items_ = 0;
    // The scripted phase's steps are numbered on from the schedule's.
    std::uint64_t script_step_ = 0;
    // Seeds that ran the scripted phase, by the held conversation's next
    // message; those in which a server's wait ended after the disk had room.
    std::map<Next, std::uint64_t> scripted_;
    std::uint64_t late_waits_ = 0;
    // Seeds that ran the second, by the held conversation's next message
    // and whether the delivery slot was taken; those in which a server's
    // wait ended after the hold had lifted.
    std::map<std::pair<Next, bool>, std::uint64_t> lifted_;
    std::uint64_t waits_after_lift_ = 0;
    // Every seed runs the third; those that ran it, by what the file held
    // and whether "Config.cfg" was left behind it.
    bool force_late_kill_ = false;
    bool force_without_file_ = false;
    // The fourth phase's runs ended [by a kill], and those that found the
    // file might hold messages; deliveries of runs without their file at or
    // before the position they left (each must not come again).
    std::map<bool, std::uint64_t> without_file_ended_;
    std::uint64_t without_file_waited_ = 0;
    std::uint64_t kept_by_position_ = 0;
    // Stops of a run without its file that had to hand on everything, and
    // did so within their wait; KELTO's tries that failed before such a
    // stop's last burst.
    std::uint64_t handed_on_at_stop_ = 0;
    std::uint64_t unreachable_before_stop_ = 0;
    std::uint64_t fetches_before_stop_ = 0;
    std::map<std::pair<Kind, bool>, std::uint64_t> late_kills_;
    // Runs that started while another program held the file, by what the
    // last run that had it open left there; those that fetched before it
    // had been read back.
    std::uint64_t late_may_hold_ = 0;
    std::uint64_t late_holds_none_ = 0;
    std::uint64_t late_unknown_ = 0;
    std::uint64_t late_fetched_ = 0;

    std::shared_ptr<logic::MessageJournal> journal_;
    std::weak_ptr<logic::MessageJournal> journal_watch_;
    // Another program holding the file.
    std::unique_ptr<JournalFileHolder> holder_;
    // The last run that had the file open was killed: it may hold anything.
    bool file_left_by_kill_ = false;
    // The run's journal was open from its start: memory keeps its bound.
    bool bounded_run_ = false;
    std::shared_ptr<RunSession> run_session_;
    std::shared_ptr<logic::MessageReceivingManager> manager_;
};

TEST_F(ReceivingScheduleTest, EveryMessageIsDeliveredOnceInOrderOrDiscardedWithOneLine) {
    const std::uint64_t first = EnvNumber("TALIQ_SIM_FIRST_SEED", 1);
    const std::uint64_t seeds = EnvNumber("TALIQ_SIM_SEEDS", kDefaultSeeds);
    if (!disk_->mounted()) {
        std::cout << "No small disk can be mounted here: the schedules fill no disk.\n";
    }
    // A soak of the second scripted phase runs only the seeds drawn for it.
    const bool lift_only = EnvNumber("TALIQ_SIM_LIFT_ONLY", 0) != 0;
    force_late_kill_ = EnvNumber("TALIQ_SIM_LATE_KILL", 0) != 0;
    force_without_file_ = EnvNumber("TALIQ_SIM_WITHOUT_FILE", 0) != 0;
    const auto began = std::chrono::steady_clock::now();
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        if (lift_only && !DrawLiftScript(seed, Draw(seed, disk_->mounted()).bounds).run) {
            continue;
        }
        RunSeed(seed);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::cout << seeds << " seeds from " << first << " in " << took.count() << " ms\n";
    std::cout << "scripted phase: " << scripted_[Next::kText] << " seeds held a text, "
              << scripted_[Next::kCdnFile] << " a CDN file, " << scripted_[Next::kBrelFile]
              << " a Brel file; in " << late_waits_
              << " a server's wait ended after the disk had room\n";
    std::cout << "second scripted phase (room and answers at once): "
              << lifted_[{Next::kText, false}] + lifted_[{Next::kText, true}]
              << " seeds held a text (" << lifted_[{Next::kText, true}]
              << " with the delivery slot taken), "
              << lifted_[{Next::kCdnFile, false}] + lifted_[{Next::kCdnFile, true}]
              << " a CDN file (" << lifted_[{Next::kCdnFile, true}] << "), "
              << lifted_[{Next::kBrelFile, false}] + lifted_[{Next::kBrelFile, true}]
              << " a Brel file (" << lifted_[{Next::kBrelFile, true}] << "); in "
              << waits_after_lift_ << " a server's wait ended after the hold lifted\n";
    auto late_kills = [&](Kind kind) {
        return std::to_string(late_kills_[{kind, true}] + late_kills_[{kind, false}]) + " " +
               KindName(kind) + " (" + std::to_string(late_kills_[{kind, true}]) + ")";
    };
    std::cout << "runs started while another program held the file: " << late_may_hold_
              << " where it may have held messages to deliver, " << late_holds_none_
              << " where it held none (" << late_fetched_
              << " of them fetched before it was read back), " << late_unknown_
              << " where what it held was not known\n";
    std::cout << "third scripted phase (killed after a late open, late again; in brackets "
                 "\"Config.cfg\" behind): the file held "
              << late_kills(Kind::kText) << ", " << late_kills(Kind::kLong) << ", "
              << late_kills(Kind::kFile) << "\n";
    std::cout << "fourth scripted phase (a run without its file ended): " << without_file_ended_[false]
              << " stopped, " << without_file_ended_[true] << " killed, " << without_file_waited_
              << " waited for a file that might hold messages; " << kept_by_position_
              << " messages delivered by runs without their file at or before the position they "
                 "left (none came again); "
              << handed_on_at_stop_
              << " stops handed everything on with KELTO back within their wait\n";
}

}  // namespace
}  // namespace taliq::test
