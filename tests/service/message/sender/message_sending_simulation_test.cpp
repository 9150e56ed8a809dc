// The sending manager with its journal in a simulated world, for many seeds:
// each seed draws a schedule (bursts of KELTO messages, Taliq answering at
// random, answers held back and released, connections cut, uploads held and
// failing, the journal's disk filling and freeing, the other direction
// writing past the journal's bound, the journal opening late (another program
// holds its file), stops, crashes and restarts on the same file, reloads,
// lost logins, clock jumps; KELTO's events one by one or batched on a thread
// of their own), runs it, lets everything answer until nothing is left, and
// checks what Taliq received and what the log says against what KELTO handed
// over.
//
// TALIQ_SIM_SEEDS (how many) and TALIQ_SIM_FIRST_SEED (from which) choose the
// seeds; a failing seed prints itself and the steps it ran, so
// TALIQ_SIM_FIRST_SEED=<seed> TALIQ_SIM_SEEDS=1 runs it again (the same
// steps; the threads may meet in another order). TALIQ_SIM_PRINT_LOG=1 adds
// the seed's log.
//
// A crash is the journal's file as a kill -9 leaves it: the send thread is
// held between two of its tasks (the test thread, the only other caller of
// the journal, is busy crashing), the database, its write-ahead log and the
// mark beside it (or its absence) are copied, and from that moment Taliq
// takes nothing more from the run that crashed (its requests find the
// connection closed) while it is taken down. The next run starts from the
// copy. What a killed process would still have had on its way to Taliq may
// have arrived: a message Taliq took whose answer the crashed run had not
// handled may be sent again, once per crash, and no more of them than
// attempts were in flight. Taliq cutting its connections loses answers the
// same way. A message sent whose removal a full disk kept out of the file
// when its run ended may come again too, and that repeat may be discarded.
// Nothing else: a message discarded is never sent afterwards nor discarded
// again, whatever happened to the disk. Nothing may be lost, except what a
// crash or a stop finds in memory only because the disk was full or the
// journal could not be opened (a stop says how many).
//
// Every kind of message goes through: texts (in discussion groups too),
// files, images, an attachment missing from the file store, the notice of a
// file sent directly between clients, broadcasts, alerts and system messages;
// to nobody (no account, or the sender alone), to an account the reloads take
// away and give back, and to one Taliq refuses for good (an attachment gives
// way to its notice, a text runs past the negative-retry limit); attachments
// Taliq refuses whatever the receiver, taken as their notice.
//
// Each conversation reaches Taliq in the order KELTO handed it over, whatever
// the run that took a message (only an attachment whose slow upload the tick
// left behind, and a text refused into negative retrying, may come later): a
// run whose journal cannot be opened at its start sends nothing ahead of what
// the file holds. So while such a run's journal is not read back, and the
// mark the last run to close the file left beside it does not say it holds
// nothing to send (a kill leaves none), no send of that run reaches Taliq and
// no upload of it starts (HoldBack); with that mark, it sends from memory.
//
// Half the seeds' journals keep no room of their log's own, as on a disk
// that cannot allocate ahead: only there does a full disk refuse removals.
// A random schedule seldom holds a conversation (a discard of it not yet in
// the journal's file) while its server is away, so some of those seeds end
// with that scripted (HeldWhileAway): once the servers answer, no outage's
// wait ends beyond the one under way, and once the disk has room the held
// conversation goes on with the try that came due meanwhile.
//
// Four more moments the clock seldom makes are scripted in some seeds, each
// drawn from a stream of its own. The adoption window (AdoptionWindow): a run
// whose journal opens late is held while its adoption waits, and KELTO hands
// messages over meanwhile (in the one-by-one path while the adoption itself
// is under way, held by an upload it began). The slow answer (SlowAnswer): a
// text Taliq refuses for good goes on the wire again and its answer is held
// past the slow-attempt time while texts of its conversation queue behind
// it; Taliq then refuses the first of those once, and they still arrive in
// order. The answer behind the adoption (AnswerBehindAdoption): while a late
// journal's adoption is held by an upload it began, KELTO hands over messages
// that miss it, and an upload's failure queued behind the adoption, ahead of
// their hand-over's take, takes them first: right after that task nothing
// taken since the journal opened is in memory only, and a kill there loses
// none of it. The stop after a blip (StopAfterABlip): a run whose journal
// another program holds takes texts while Taliq answers 503 to every send,
// and Taliq answers again right after the stop's first try: the stop hands
// them all on within its wait, none lost. The own backlog (OwnBacklog):
// Taliq away while KELTO hands over texts until the journal's own records
// fill its disk to the last page, and more that memory alone holds; some
// seeds stop then, within the stop's wait, losing only what memory held and
// the stop counts; then Taliq answers, the file drains and the journal has
// room again. TALIQ_SIM_PHASES (a list of "held", "adoption", "slow",
// "answer", "stop", "own", or "all") names the scripted phases every seed
// runs, whatever its draw.
//
// Between steps (FileKeepsOrder) the journal's file never holds a later
// message of a conversation while an earlier one, handed over in the same
// run and neither sent nor discarded, is in memory only: a kill -9 then
// would lose the earlier one and the next run would send its successor. And
// once a run's journal has been writing for a few ticks, the disk with room
// for a while, a kill -9 would lose nothing at all (NothingLostToAKill).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/base/log/log.h"
#include "common/base/thread/asio_thread.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "peers/taliq/answer_gate.h"
#include "service/login/login_fixture.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/journal/journal_mark.h"
#include "service/message/journal/message_journal.h"
#include "service/message/retry/taliq_failure.h"
#include "sender_fixture.h"
#include "support/journal_holder.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

using test::MakeKeltoFile;
using test::MakeKeltoMessage;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// A few hundred seeds run in seconds; under a sanitizer each takes several
// times as long, and a handful stands for the rest.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kDefaultSeeds = 16;
#else
constexpr std::uint64_t kDefaultSeeds = 240;
#endif

// Enough seeds that every kind of message and discard comes up: a run of
// that many that misses one has a schedule that no longer goes there.
constexpr std::uint64_t kSeedsReachingEveryKind = 200;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    return std::strtoull(value, nullptr, 10);
}

// The scripted phases, and those TALIQ_SIM_PHASES has every seed run.
enum class Phase { kHeld, kAdoption, kSlow, kAnswer, kStop, kOwn };
std::set<Phase> ForcedPhases() {
    const char* value = std::getenv("TALIQ_SIM_PHASES");
    const std::string names = value == nullptr ? "" : value;
    const auto named = [&](const char* name) {
        return names.find(name) != std::string::npos || names.find("all") != std::string::npos;
    };
    std::set<Phase> phases;
    for (const auto& [phase, name] :
         {std::pair{Phase::kHeld, "held"}, std::pair{Phase::kAdoption, "adoption"},
          std::pair{Phase::kSlow, "slow"}, std::pair{Phase::kAnswer, "answer"},
          std::pair{Phase::kStop, "stop"}, std::pair{Phase::kOwn, "own"}}) {
        if (named(name)) {
            phases.insert(phase);
        }
    }
    return phases;
}

// The three discard lines; a message discarded has exactly one of them.
constexpr std::array<std::string_view, 3> kDiscardLines = {
    "[MessageSendingManager] Queue item exceeds max count. Discard message: ",
    "[MessageSendingManager] Cannot retry error, discard message: ",
    "[MessageSendingManager] Exceed max negative retry time. Discard message: ",
};
constexpr std::string_view kTickCheck = "The tick's check found";
constexpr std::string_view kNegativeLine =
    "[MessageSendingManager] Enter negative retrying. MessageLocalId: ";
// A stop on a full disk loses what memory alone held, and says how many.
constexpr std::string_view kLostAtStop = " messages held in memory only could not be kept in the journal";
constexpr std::string_view kClosedWithout = "Message journal closed without ";
// Written by the test around the time a crashed run is taken down: what that
// run logs then, a killed process would never have written.
constexpr std::string_view kCrashLine = "[Simulation] crash";
constexpr std::string_view kRunLine = "[Simulation] run";
constexpr std::string_view kCutLine = "[Simulation] connections cut";
constexpr std::string_view kStopLine = "[Simulation] stopped";
constexpr std::string_view kSenderLine = "[MessageSender] ";
constexpr std::string_view kBeginSend = "Begin send taliq message. KeltoMessageId: ";
// Written by Taliq as it takes a message: the send's place among the lines.
constexpr std::string_view kTakenLine = "[Simulation] Taliq took ";
// In the name of an attachment the file store does not have.
constexpr std::string_view kMissingFile = "-missing";
// In the name of an attachment Taliq refuses every time (its notice it takes).
constexpr std::string_view kRefusedFile = "-refused";
// An account KELTO has and Taliq refuses every message to.
constexpr std::string_view kRefusedForGood = "zed";

// What a discard line says, by kDiscardLines.
constexpr std::array<const char*, 3> kDiscardNames = {"the journal's bound", "no receivers",
                                                      "the negative-retry limit"};

// The kinds of message KELTO hands over, and what Taliq takes of them.
enum class Kind {
    kText,
    kGroupText,
    kFile,
    kImage,
    kMissingFile,
    kDirect,
    kBroadcast,
    kAlert,
    kSystem,
};
constexpr std::size_t kKinds = 9;
constexpr std::array<const char*, kKinds> kKindNames = {
    "text", "group text", "file", "image", "file missing from the store", "direct-transfer notice",
    "broadcast", "alert", "system message"};

// The kinds of the scripted held conversation's next message: a text calls
// Taliq first, an attachment its file server first and Taliq after.
constexpr std::array<Kind, 3> kHeldNextKinds = {Kind::kText, Kind::kFile, Kind::kImage};

// What a seed reached: to show that the schedule goes where the checks look.
// The scripted phase's messages count only in `held`, so the rest still
// shows what the random schedule reaches.
struct Coverage {
    // Taken by Taliq, by the kind handed over: attachments as themselves,
    // and as the notice text that replaced them.
    std::array<std::size_t, kKinds> taken{};
    std::array<std::size_t, kKinds> notices{};
    // Discard lines, by kDiscardLines.
    std::array<std::size_t, kDiscardLines.size()> discards{};
    // Items of this direction the other direction's writes took past the
    // journal's bound.
    std::size_t taken_by_other = 0;
    // Seeds that ran the scripted phase (it needs the small disk); of them,
    // those that held its conversation while Taliq was away, by the kind of
    // its next message (kHeldNextKinds), and of those, the ones whose Taliq
    // refused connections rather than answering 503; and those that found
    // no hold (the removal found room after all).
    std::size_t phases = 0;
    std::array<std::size_t, kHeldNextKinds.size()> held{};
    std::size_t held_refusing = 0;
    std::size_t not_held = 0;
    // Seeds that ran the adoption window, by the path of KELTO's events;
    // of the one-by-one ones, those whose adoption began an upload that held
    // it before it wrote what memory held (the messages handed over then
    // came after its cut).
    std::size_t adoption_one_by_one = 0;
    std::size_t adoption_batched = 0;
    std::size_t adoption_cut = 0;
    // Seeds that ran the slow answer, and of them those whose first text
    // waited for the refused message's wire past the slow-attempt time.
    std::size_t slow_answers = 0;
    std::size_t slow_waited = 0;
    // Runs of the random schedule whose journal could not be opened at their
    // start: those that held back (no mark saying the file holds nothing to
    // send) and the messages handed over to them before the adoption, and
    // those that sent from memory.
    std::size_t late_held_back = 0;
    std::size_t waited_for_journal = 0;
    std::size_t late_from_memory = 0;
    // Messages a stop sent while its run's journal was not read back.
    std::size_t sent_ahead_at_stops = 0;
    // Seeds that ran the answer behind the adoption; of them, those whose
    // answer's task took the tails (no tick between the adoption and it),
    // and those killed right after it.
    std::size_t answer_phases = 0;
    std::size_t answer_took_tails = 0;
    std::size_t answer_crashes = 0;
    // Seeds that ran the stop after a blip; of them, those whose stop handed
    // everything on within its wait (the others' wait ran out on a slow
    // machine, or the file might hold older messages).
    std::size_t stop_phases = 0;
    std::size_t stops_handed_on = 0;
    // Seeds that ran the own backlog; of them, those that stopped on the
    // full disk, and those whose file drained with room found again.
    std::size_t own_phases = 0;
    std::size_t own_stops = 0;
    std::size_t own_drained = 0;

    void Add(const Coverage& other) {
        for (std::size_t kind = 0; kind < kKinds; ++kind) {
            taken[kind] += other.taken[kind];
            notices[kind] += other.notices[kind];
        }
        for (std::size_t kind = 0; kind < discards.size(); ++kind) {
            discards[kind] += other.discards[kind];
        }
        taken_by_other += other.taken_by_other;
        phases += other.phases;
        for (std::size_t kind = 0; kind < held.size(); ++kind) {
            held[kind] += other.held[kind];
        }
        held_refusing += other.held_refusing;
        not_held += other.not_held;
        adoption_one_by_one += other.adoption_one_by_one;
        adoption_batched += other.adoption_batched;
        adoption_cut += other.adoption_cut;
        slow_answers += other.slow_answers;
        slow_waited += other.slow_waited;
        late_held_back += other.late_held_back;
        waited_for_journal += other.waited_for_journal;
        late_from_memory += other.late_from_memory;
        sent_ahead_at_stops += other.sent_ahead_at_stops;
        answer_phases += other.answer_phases;
        answer_took_tails += other.answer_took_tails;
        answer_crashes += other.answer_crashes;
        stop_phases += other.stop_phases;
        stops_handed_on += other.stops_handed_on;
        own_phases += other.own_phases;
        own_stops += other.own_stops;
        own_drained += other.own_drained;
    }
    // The kinds never reached, by name.
    std::vector<std::string> Missing() const {
        std::vector<std::string> missing;
        for (std::size_t kind = 0; kind < kKinds; ++kind) {
            if (static_cast<Kind>(kind) != Kind::kMissingFile && taken[kind] == 0) {
                missing.push_back(std::string("taken: ") + kKindNames[kind]);
            }
        }
        for (const Kind kind : {Kind::kFile, Kind::kImage, Kind::kMissingFile}) {
            if (notices[static_cast<std::size_t>(kind)] == 0) {
                missing.push_back(std::string("taken as its notice: ") +
                                  kKindNames[static_cast<std::size_t>(kind)]);
            }
        }
        for (std::size_t kind = 0; kind < discards.size(); ++kind) {
            if (discards[kind] == 0) {
                missing.push_back(std::string("discarded for ") + kDiscardNames[kind]);
            }
        }
        if (taken_by_other == 0) {
            missing.push_back("taken by the other direction's write");
        }
        if (adoption_one_by_one == 0) {
            missing.push_back("the adoption window, events one by one");
        } else if (adoption_cut == 0) {
            missing.push_back("the adoption window held by an upload it began");
        }
        if (adoption_batched == 0) {
            missing.push_back("the adoption window, events batched");
        }
        if (slow_waited == 0) {
            missing.push_back("a text waiting for the wire of a refused message's slow answer");
        }
        if (waited_for_journal == 0) {
            missing.push_back(late_held_back == 0
                                  ? "a run holding back while its journal could not be read"
                                  : "a message waiting for a journal that could not be read");
        }
        if (answer_took_tails == 0) {
            missing.push_back("an upload's failure behind the adoption taking memory-only tails");
        } else if (answer_crashes == 0) {
            missing.push_back("a kill right after an upload's failure took memory-only tails");
        }
        if (stops_handed_on == 0) {
            missing.push_back("a stop handing on what memory alone held after a blip of Taliq");
        }
        if (own_phases != 0 && (own_stops == 0 || own_drained == 0)) {
            missing.push_back("a stop on a disk the journal's own backlog filled, and its drain");
        }
        if (phases == 0) {
            // No small disk here: no seed can hold a conversation so.
            return missing;
        }
        std::size_t holds = 0;
        for (std::size_t kind = 0; kind < held.size(); ++kind) {
            holds += held[kind];
            if (held[kind] == 0) {
                missing.push_back(std::string("held while Taliq was away, its next message a ") +
                                  kKindNames[static_cast<std::size_t>(kHeldNextKinds[kind])]);
            }
        }
        if (held_refusing == 0) {
            missing.push_back("held while Taliq refused connections");
        }
        if (held_refusing == holds) {
            missing.push_back("held while Taliq answered 503");
        }
        return missing;
    }
    std::string Describe() const {
        std::ostringstream out;
        out << "taken by Taliq:";
        for (std::size_t kind = 0; kind < kKinds; ++kind) {
            out << (kind ? ", " : " ") << kKindNames[kind] << " " << taken[kind];
        }
        out << "; attachments as their notice:";
        for (const Kind kind : {Kind::kFile, Kind::kImage, Kind::kMissingFile}) {
            out << (kind == Kind::kFile ? " " : ", ") << kKindNames[static_cast<std::size_t>(kind)]
                << " " << notices[static_cast<std::size_t>(kind)];
        }
        out << "; discard lines:";
        for (std::size_t kind = 0; kind < discards.size(); ++kind) {
            out << (kind ? ", " : " ") << kDiscardNames[kind] << " " << discards[kind];
        }
        out << " (items the other direction's writes took " << taken_by_other << ")";
        out << "; scripted phases " << phases << ", holds by the next message:";
        for (std::size_t kind = 0; kind < held.size(); ++kind) {
            out << (kind ? ", " : " ") << kKindNames[static_cast<std::size_t>(kHeldNextKinds[kind])]
                << " " << held[kind];
        }
        out << " (" << held_refusing << " with Taliq refusing connections; " << not_held
            << " found no hold)";
        out << "; adoption windows: events one by one " << adoption_one_by_one << " ("
            << adoption_cut << " held by an upload the adoption began), batched "
            << adoption_batched << "; slow answers " << slow_answers << " (" << slow_waited
            << " with a text waiting for its wire past the slow-attempt time)";
        out << "; runs whose journal could not be opened at the start: " << late_held_back
            << " holding back (" << waited_for_journal << " messages waited for the journal), "
            << late_from_memory << " sending from memory; " << sent_ahead_at_stops
            << " messages sent by their stop while the journal was not read back";
        out << "; answers behind the adoption " << answer_phases << " (" << answer_took_tails
            << " taking the tails, " << answer_crashes << " killed right after)";
        out << "; stops after a blip " << stop_phases << " (" << stops_handed_on
            << " handing everything on within their wait)";
        out << "; own backlogs filling the disk " << own_phases << " (" << own_stops
            << " stopped on it, " << own_drained << " drained with room again)";
        return out.str();
    }
};

// How Taliq answers one "tq_sendmsg".
enum class Answer { kOk, kHeldOk, k503, kHeld503, kClose, kHeldClose, kRefused, kExpired };
constexpr std::size_t kAnswerKinds = 8;
constexpr std::array<const char*, kAnswerKinds> kAnswerNames = {
    "ok", "held ok", "503", "held 503", "close", "held close", "refused", "expired"};

// Weights of the answers, by the schedule's choice.
using Mood = std::array<int, kAnswerKinds>;
struct NamedMood {
    const char* name;
    Mood weights;
};
constexpr std::array<NamedMood, 4> kMoods = {{
    {"calm", {1, 0, 0, 0, 0, 0, 0, 0}},
    {"slow", {6, 4, 0, 0, 0, 0, 0, 0}},
    {"flaky", {8, 3, 3, 1, 2, 1, 1, 1}},
    {"stormy", {2, 2, 4, 2, 4, 2, 2, 2}},
}};
// Taliq's sends away, answered without holding anything back.
constexpr Mood kEvery503 = {0, 0, 1, 0, 0, 0, 0, 0};

// The share of seeds that end with the scripted hold, and what its stream
// of its own starts from besides the seed.
constexpr double kHeldPhaseShare = 0.25;
constexpr std::uint64_t kHeldPhaseStream = 0x4e1d0a11c0deULL;
// The same for the adoption window and the slow answer.
constexpr double kAdoptionPhaseShare = 0.1;
constexpr std::uint64_t kAdoptionPhaseStream = 0xad0971a7e0c0ULL;
constexpr double kSlowAnswerPhaseShare = 0.1;
constexpr std::uint64_t kSlowAnswerPhaseStream = 0x51075e9d5a11ULL;
constexpr double kAnswerPhaseShare = 0.1;
constexpr std::uint64_t kAnswerPhaseStream = 0xa45e7be41d0aULL;
constexpr double kStopPhaseShare = 0.1;
constexpr std::uint64_t kStopPhaseStream = 0x5709b11b5e0dULL;
// The own backlog: its share, its stream, and its texts (a few hundred bytes
// each, so a couple of thousand fill the small disk), how many memory holds
// beyond the full disk, and how many at most before the disk must have
// filled.
constexpr double kOwnPhaseShare = 0.05;
constexpr std::uint64_t kOwnPhaseStream = 0x0b0ac1060f111ULL;
constexpr std::size_t kOwnTextPad = 600;
constexpr std::size_t kOwnBeyondFull = 300;
constexpr std::size_t kOwnMostTexts = 12000;
// In the adoption window's run, how long a record waits for the adoption
// before it is refused: the window holds the adoption back, so any wait runs
// out, and a short one keeps the seed short.
constexpr std::chrono::milliseconds kWindowAdoptionWait{1};
// The stop's wait for answers and for handing on what memory alone holds.
constexpr std::chrono::milliseconds kStopWait{1000};

// A run whose journal could not be opened at its start, while the file may
// hold messages the run before did not send (no mark beside it says it holds
// none): until the journal is open and read back, nothing of the run may
// reach a server, or it could go ahead of an older message of its
// conversation in the file. Asked as a send reaches Taliq and as an upload
// starts (on the send thread, where the adoption runs); safe from any thread.
class HoldBack {
public:
    void Watch(std::shared_ptr<MessageJournal> journal, int run) {
        std::lock_guard lock(mutex_);
        journal_ = std::move(journal);
        run_ = run;
    }
    // The run ends: its journal goes with it.
    void Stop() {
        std::lock_guard lock(mutex_);
        journal_.reset();
        stopping_ = false;
    }
    // The run's stop begins: what it sends now while the journal is still
    // not read back goes ahead of what the file may hold, as the stop says;
    // each such message is noted (SentAhead), not a problem.
    void Stopping() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    std::set<std::string> SentAhead() const {
        std::lock_guard lock(mutex_);
        return sent_ahead_;
    }
    // The watched run's journal is not read back yet.
    bool Holding() const {
        std::lock_guard lock(mutex_);
        return HoldingLocked();
    }
    // `what` ("Taliq received c1-3") happened now.
    void Check(const std::string& what, const std::string& id = {}) {
        std::lock_guard lock(mutex_);
        if (HoldingLocked() && stopping_) {
            if (!id.empty()) {
                sent_ahead_.insert(id);
            }
        } else if (HoldingLocked()) {
            problems_.push_back(what + " in run " + std::to_string(run_) +
                                " before its journal, which may hold messages the run before "
                                "did not send, was read back");
        }
    }
    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

private:
    // Under the lock.
    bool HoldingLocked() const {
        return journal_ &&
               (!journal_->IsOpen() || journal_->AwaitingAdoption(JournalDirection::kToTaliq));
    }

    mutable std::mutex mutex_;
    std::shared_ptr<MessageJournal> journal_;
    int run_ = 0;
    bool stopping_ = false;
    std::vector<std::string> problems_;
    std::set<std::string> sent_ahead_;
};

// The file servers as the fakes answer them, each upload's start shown to
// HoldBack.
class WatchedFiles : public test::FakeFileSendingManager {
public:
    explicit WatchedFiles(HoldBack& hold_back) : hold_back_(hold_back) {}

    void Send(const std::shared_ptr<model::KeltoFile>& file, ResultCallback callback) override {
        hold_back_.Check("the upload of " + base::WideToUtf8(file->fileName) + " started");
        FakeFileSendingManager::Send(file, std::move(callback));
    }

private:
    HoldBack& hold_back_;
};

// The Taliq side of "tq_sendmsg": answers as the mood says (and refuses
// every message to kRefusedForGood, every kRefusedFile), keeps what it accepted in arrival order,
// and watches the rules it can see: one request of a conversation at a time,
// at most the in-flight bound at once. Each KELTO message names its
// conversation after itself (chatname), so whatever an item carries (a
// notice in an attachment's place, a notification) it is told apart. A
// scripted phase may have it hold one answer or refuse one message once.
class SimulatedTaliq {
public:
    struct Accepted {
        std::string conversation;
        std::string id;
        // A plain text: for an attachment, its notice.
        bool text = false;
        // Moments of lost answers before it came.
        int epoch = 0;
    };

    SimulatedTaliq(std::uint64_t seed, HoldBack& hold_back)
        : random_(seed ^ 0x7a11c0ffeeULL), hold_back_(hold_back) {}

    peer::CgiAnswer Handle(const peer::CgiRecord& record) {
        message::tq_SendMsgReq request;
        if (!request.ParseFromString(record.request.body)) {
            return peer::CgiAnswer::Code(peer::kCgiBadRequest);
        }
        const auto& item = request.msgitem();
        const std::string conversation = item.chatid();
        const std::string id = item.chatname();
        const bool text = item.content_type() == 0;
        bool refused_for_good =
            std::find(item.to_userid_list().begin(), item.to_userid_list().end(),
                      kRefusedForGood) != item.to_userid_list().end();
        if (!text) {
            message::tq_FileMessage file;
            refused_for_good =
                refused_for_good || (file.ParseFromString(item.content()) &&
                                     file.file_name().find(kRefusedFile) != std::string::npos);
        }
        std::lock_guard lock(mutex_);
        ++requests_;
        if (dead_) {
            // The run that crashed: nothing of it arrives any more.
            ++after_crash_;
            return peer::CgiAnswer::Close();
        }
        hold_back_.Check("Taliq received " + id, id);
        if (refusing_) {
            // Read just before the connections were cut: not taken, so the
            // moment of the cut is after every message Taliq took.
            return peer::CgiAnswer::Close();
        }
        if (open_[conversation] > 0) {
            problems_.push_back("two requests of conversation " + conversation +
                                " at once at Taliq (the second: " + id + ")");
        }
        ++requests_of_[id];
        Answer answer = refused_for_good ? Answer::kRefused : Draw();
        if (refuse_next_.erase(id) != 0) {
            answer = Answer::kRefused;
        }
        if (!holding_) {
            // Taliq answers within the stop's wait.
            answer = answer == Answer::kHeldOk      ? Answer::kOk
                     : answer == Answer::kHeld503   ? Answer::k503
                     : answer == Answer::kHeldClose ? Answer::kClose
                                                    : answer;
        }
        ++answers_[static_cast<std::size_t>(answer)];
        std::shared_ptr<peer::AnswerGate> gate;
        if (auto next = hold_next_.find(conversation); next != hold_next_.end()) {
            gate = std::move(next->second);
            hold_next_.erase(next);
        }
        const bool held = gate || answer == Answer::kHeldOk || answer == Answer::kHeld503 ||
                          answer == Answer::kHeldClose;
        peer::CgiAnswer reply = peer::CgiAnswer::Code(0);
        switch (answer) {
            case Answer::kOk:
            case Answer::kHeldOk:
                accepted_.push_back({conversation, id, text, epoch_});
                // Under the lock, as the moments are marked: the line's place
                // among the bridge's lines is the send's.
                base::LogRecord() << kTakenLine << id << ".";
                break;
            case Answer::k503:
            case Answer::kHeld503:
                reply = peer::CgiAnswer::Status(503);
                break;
            case Answer::kClose:
            case Answer::kHeldClose:
                reply = peer::CgiAnswer::Close();
                break;
            case Answer::kRefused:
                reply = peer::CgiAnswer::Code(peer::kCgiBadRequest);
                break;
            case Answer::kExpired:
                reply = peer::CgiAnswer::Code(peer::kCgiStaleSession);
                break;
        }
        if (held) {
            reply.gate = gate ? gate : std::make_shared<peer::AnswerGate>();
            held_.push_back({conversation, reply.gate});
            ++open_[conversation];
            std::size_t open = 0;
            for (const auto& [name, count] : open_) {
                open += count;
            }
            most_open_ = std::max(most_open_, open);
        }
        return reply;
    }

    void SetMood(const Mood& mood) {
        std::lock_guard lock(mutex_);
        mood_ = mood;
    }

    // While false, no answer is held back.
    void SetHolding(bool holding) {
        std::lock_guard lock(mutex_);
        holding_ = holding;
    }

    // The next request of `conversation` Taliq handles is answered as it
    // would be, but only once the returned gate opens (Release, or
    // ReleaseHeld with the rest).
    std::shared_ptr<peer::AnswerGate> HoldNext(const std::string& conversation) {
        std::lock_guard lock(mutex_);
        auto gate = std::make_shared<peer::AnswerGate>();
        hold_next_[conversation] = gate;
        return gate;
    }
    // Taliq refuses the next request of message `id`, once.
    void RefuseNext(const std::string& id) {
        std::lock_guard lock(mutex_);
        refuse_next_.insert(id);
    }
    // The answer behind `gate` goes now, if it is still held.
    void Release(const std::shared_ptr<peer::AnswerGate>& gate) {
        {
            std::lock_guard lock(mutex_);
            auto found = std::find_if(held_.begin(), held_.end(),
                                      [&](const Held& one) { return one.gate == gate; });
            if (found == held_.end()) {
                return;
            }
            --open_[found->conversation];
            held_.erase(found);
        }
        gate->Open();
    }
    // Requests of message `id` Taliq handled in live runs.
    std::size_t RequestsOf(const std::string& id) const {
        std::lock_guard lock(mutex_);
        const auto found = requests_of_.find(id);
        return found == requests_of_.end() ? 0 : found->second;
    }

    // Every answer held back goes now, and none is held for HoldNext any more.
    void ReleaseHeld() {
        std::vector<Held> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            hold_next_.clear();
            // Its conversation may send again once the answer is out: marked
            // before, so the next request is never taken for an overlap.
            for (const Held& one : held) {
                --open_[one.conversation];
            }
        }
        for (const Held& one : held) {
            one.gate->Open();
        }
    }

    // The run crashed: from now on its requests arrive no more. Returns, per
    // conversation, the last message Taliq had taken of it.
    std::set<std::string> Crash() {
        std::lock_guard lock(mutex_);
        dead_ = true;
        ++epoch_;
        return LastTakenLocked();
    }
    // A moment that may lose answers (the connections cut, a stop): returns
    // the last message taken of each conversation.
    std::set<std::string> Mark() {
        std::lock_guard lock(mutex_);
        ++epoch_;
        return LastTakenLocked();
    }
    // Taliq stops taking anything (its connections are being cut), as a
    // moment that may lose answers (Mark); or takes again.
    std::set<std::string> Refuse() {
        std::lock_guard lock(mutex_);
        refusing_ = true;
        ++epoch_;
        return LastTakenLocked();
    }
    void Listen() {
        std::lock_guard lock(mutex_);
        refusing_ = false;
    }
    // A new run starts (after the one that crashed has gone).
    void NewRun() {
        std::lock_guard lock(mutex_);
        dead_ = false;
    }

    std::vector<Accepted> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }
    std::size_t most_open() const {
        std::lock_guard lock(mutex_);
        return most_open_;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::string Summary() const {
        std::lock_guard lock(mutex_);
        std::ostringstream out;
        out << requests_ << " requests (";
        for (std::size_t kind = 0; kind < kAnswerKinds; ++kind) {
            out << (kind ? ", " : "") << kAnswerNames[kind] << " " << answers_[kind];
        }
        out << "), " << after_crash_ << " after crashes";
        return out.str();
    }

private:
    struct Held {
        std::string conversation;
        std::shared_ptr<peer::AnswerGate> gate;
    };

    // Under the lock.
    std::set<std::string> LastTakenLocked() const {
        std::map<std::string, std::string> last;
        for (const Accepted& accepted : accepted_) {
            last[accepted.conversation] = accepted.id;
        }
        std::set<std::string> ids;
        for (const auto& [conversation, id] : last) {
            ids.insert(id);
        }
        return ids;
    }

    // Under the lock.
    Answer Draw() {
        std::discrete_distribution<std::size_t> pick(mood_.begin(), mood_.end());
        return static_cast<Answer>(pick(random_));
    }

    mutable std::mutex mutex_;
    std::mt19937_64 random_;
    HoldBack& hold_back_;
    Mood mood_ = kMoods[0].weights;
    bool dead_ = false;
    bool refusing_ = false;
    bool holding_ = true;
    int epoch_ = 0;
    std::vector<Accepted> accepted_;
    std::vector<Held> held_;
    std::map<std::string, std::shared_ptr<peer::AnswerGate>> hold_next_;
    std::set<std::string> refuse_next_;
    std::map<std::string, std::size_t> requests_of_;
    std::map<std::string, std::size_t> open_;
    std::size_t most_open_ = 0;
    std::vector<std::string> problems_;
    std::size_t requests_ = 0;
    std::size_t after_crash_ = 0;
    std::array<std::size_t, kAnswerKinds> answers_{};
};

// The bounds and periods of one seed.
struct Settings {
    std::size_t max_in_flight = 0;
    std::size_t max_queue_items = 0;
    std::size_t max_waiting_items = 0;
    std::size_t journal_page = 0;
    std::uint64_t journal_max_items = 0;
    std::uint64_t reserve_bytes = 0;
    std::chrono::milliseconds retry_period{0};
    std::chrono::milliseconds tick{0};
    std::chrono::milliseconds first_retry{0};
    std::chrono::milliseconds longest_retry{0};
    bool lone_failures_count = false;
    std::size_t conversations = 0;
    // KELTO's events come on a thread of their own and are committed in
    // batches of at most max_batch.
    bool batched = false;
    std::size_t max_batch = 64;
    // The journal's log keeps room of its own, as shipped: removals go in on
    // a full disk. Without it (a disk that cannot allocate ahead) a full disk
    // refuses removals too, which is what holds a conversation behind its
    // discard. Half the seeds each, by the seed's parity (no draw moves).
    bool log_room = true;

    std::string Describe() const {
        std::ostringstream out;
        out << "max_in_flight " << max_in_flight << ", max_queue_items " << max_queue_items
            << ", max_waiting_items " << max_waiting_items << ", journal_page " << journal_page
            << ", journal max_items " << journal_max_items << ", reserve " << reserve_bytes
            << ", journal retry " << retry_period.count() << " ms, tick " << tick.count()
            << " ms, outage waits " << first_retry.count() << "-" << longest_retry.count()
            << " ms, lone failures " << (lone_failures_count ? "count" : "spaced") << ", "
            << conversations << " conversations, "
            << (batched ? "events batched by " + std::to_string(max_batch) : "events one by one")
            << (log_room ? "" : ", the journal's log without room of its own");
        return out.str();
    }
};

// What KELTO handed over.
struct HandedOver {
    std::string conversation;
    // An attachment: it may come after later messages (a slow upload), and
    // as its notice.
    bool file = false;
    // The journal's disk had filled (or the journal opened late) in the run
    // before it came: it, or an older one of its conversation, may have
    // found no room, and a crash or a stop may find it in memory only.
    bool met_full_disk = false;
    int crashes_before = 0;
    Kind kind = Kind::kText;
    // Handed over by the scripted phase: left out of the coverage.
    bool scripted = false;
    // The run it was handed to.
    int run = 0;
};

// A moment whose answers may never have been handled: a crash, or Taliq
// cutting its connections. A message Taliq had taken then may be sent again
// (Taliq has it, the bridge never heard): only the last one taken of its
// conversation, once, and no more of them than attempts were in flight. A
// stop is such a moment only while the journal's disk is full.
struct AnswersLost {
    const char* what = "connections cut";
    bool crash = false;
    // The journal's disk was full then, or had not had room for long: the
    // removals of what was sent or dropped may not be in the file yet, and
    // any of those messages may come again.
    bool disk_trouble = false;
    // In flight when the send thread was held.
    std::uint64_t in_flight = 0;
    // The last message Taliq took of each conversation.
    std::set<std::string> last_taken;
};

// What became of a message: Taliq took it, or its discard line.
struct Outcome {
    // Moments of lost answers before it.
    int epoch = 0;
    bool sent = false;
};

// What a crash left.
struct CrashRecord : AnswersLost {
    // The messages the copy of the file holds; none when it could not be read.
    std::optional<std::set<std::string>> in_file;
    // What Taliq had taken by then.
    std::set<std::string> taken;
};

// A message Taliq had again after a send of it (another send, or its discard
// line), with the moments of lost answers before its first outcome and
// before the repeat: one of the moments between must explain it.
struct Repeat {
    std::string id;
    int first = 0;
    int epoch = 0;
};

// For each repeat, the moment that explains it (its place in `losses`), in
// an assignment that explains as many as any can; none for those left over.
// A full disk explains any number, so a repeat it can explain takes it. A
// crash or a cut explains a message among the last taken, once, and no more
// of them than were in flight: handed out in the order met, one repeat could
// take the only moment another had. So they are matched all at once, a flow
// from each repeat through its message at a moment (once) to the moment.
std::vector<std::optional<std::size_t>> Excuses(const std::vector<AnswersLost>& losses,
                                                const std::vector<Repeat>& repeats) {
    std::vector<std::optional<std::size_t>> excuses(repeats.size());
    // The repeats are the first nodes, the end the next; edges in pairs, each
    // with its reverse.
    struct Edge {
        std::size_t to = 0;
        std::uint64_t room = 0;
    };
    std::vector<Edge> edges;
    std::vector<std::vector<std::size_t>> out(repeats.size() + 1);
    const std::size_t end = repeats.size();
    const auto node = [&] {
        out.emplace_back();
        return out.size() - 1;
    };
    const auto link = [&](std::size_t from, std::size_t to, std::uint64_t room) {
        out[from].push_back(edges.size());
        edges.push_back({to, room});
        out[to].push_back(edges.size());
        edges.push_back({from, 0});
    };
    std::map<std::size_t, std::size_t> moments;
    std::map<std::pair<std::string, std::size_t>, std::size_t> once;
    // Per repeat, its edges and the moment each leads to.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> choices(repeats.size());
    for (std::size_t at = 0; at < repeats.size(); ++at) {
        const Repeat& repeat = repeats[at];
        const std::size_t from = static_cast<std::size_t>(std::max(repeat.first, 0));
        const std::size_t to =
            std::min(static_cast<std::size_t>(std::max(repeat.epoch, 0)), losses.size());
        for (std::size_t moment = from; moment < to && !excuses[at]; ++moment) {
            if (losses[moment].disk_trouble) {
                excuses[at] = moment;
            }
        }
        for (std::size_t moment = from; moment < to && !excuses[at]; ++moment) {
            const AnswersLost& loss = losses[moment];
            if (loss.in_flight == 0 || loss.last_taken.count(repeat.id) == 0) {
                continue;
            }
            auto [slots, new_moment] = moments.try_emplace(moment, 0);
            if (new_moment) {
                slots->second = node();
                link(slots->second, end, loss.in_flight);
            }
            auto [message, new_message] = once.try_emplace({repeat.id, moment}, 0);
            if (new_message) {
                message->second = node();
                link(message->second, slots->second, 1);
            }
            choices[at].emplace_back(edges.size(), moment);
            link(at, message->second, 1);
        }
    }
    // A path with room from a repeat to the end, taken: it may move repeats
    // matched before to other moments.
    std::vector<bool> seen;
    const std::function<bool(std::size_t)> take = [&](std::size_t at) {
        if (at == end) {
            return true;
        }
        seen[at] = true;
        for (const std::size_t edge : out[at]) {
            if (edges[edge].room > 0 && !seen[edges[edge].to] && take(edges[edge].to)) {
                --edges[edge].room;
                ++edges[edge ^ 1].room;
                return true;
            }
        }
        return false;
    };
    for (std::size_t at = 0; at < repeats.size(); ++at) {
        if (!choices[at].empty()) {
            seen.assign(out.size(), false);
            take(at);
        }
    }
    for (std::size_t at = 0; at < repeats.size(); ++at) {
        for (const auto& [edge, moment] : choices[at]) {
            if (edges[edge].room == 0) {
                excuses[at] = moment;
            }
        }
    }
    return excuses;
}

class MessageSendingSimulationTest : public test::LoginFixture {
protected:
    void SetUp() override {
        LoginFixture::SetUp();
        // Each seed logs into a folder of its own.
        log_.Texts();
        settings_.ca_file = dir_.path() / "cacert.pem";
        settings_.expected_ca_md5 = peer_.WriteCaBundle(settings_.ca_file);
        settings_.connect_to = peer_.ConnectTo();
    }

    network::NetworkSettings settings_;
};

// One seed's world.
class World {
public:
    World(std::uint64_t seed, peer::CgiPeer& peer, const network::NetworkSettings& network,
          const std::shared_ptr<ConfigManager>& config, std::set<Phase> forced)
        : random_(seed),
          script_random_(seed ^ kHeldPhaseStream),
          adoption_random_(seed ^ kAdoptionPhaseStream),
          slow_random_(seed ^ kSlowAnswerPhaseStream),
          answer_random_(seed ^ kAnswerPhaseStream),
          stop_random_(seed ^ kStopPhaseStream),
          own_random_(seed ^ kOwnPhaseStream),
          log_room_(seed % 2 == 0),
          forced_(std::move(forced)),
          peer_(peer),
          network_(network),
          config_(config),
          taliq_(seed, hold_back_) {}

    ~World() {
        peer_.cgi().SetServedHandler("tq_sendmsg", nullptr);
        peer_.peer().SetRefusing(false);
        if (event_thread_) {
            event_thread_->Stop();
            event_thread_->Join();
            event_thread_->Release();
        }
    }

    // Runs the seed; returns what went wrong, empty when nothing did.
    std::vector<std::string> Run() {
        Draw();
        if (settings_.batched) {
            event_thread_ = std::make_shared<base::AsioThread>("EventThread");
            event_thread_->Start();
        }
        peer_.cgi().SetServedHandler("tq_sendmsg", [this](const peer::CgiRecord& record) {
            return taliq_.Handle(record);
        });
        peer_.cgi().ClearRecords();
        log_.emplace();
        disk_.emplace(dir_.path() / "disk", "2m");
        journal_options_.file = (disk_->mounted() ? dir_.path() / "disk" : dir_.path() / "plain") /
                                "journal" / "MessageJournal.db";
        journal_options_.max_items = settings_.journal_max_items;
        journal_options_.reserve_bytes = settings_.reserve_bytes;
        journal_options_.retry_period = settings_.retry_period;
        if (!settings_.log_room) {
            journal_options_.log_room = 0;
        }
        Note("settings: " + settings_.Describe() + (disk_->mounted() ? "" : " (no small disk)"));

        if (!StartRun()) {
            return Finish();
        }
        const int steps = std::uniform_int_distribution<int>(20, 40)(random_);
        for (int step = 0; step < steps && problems_.empty(); ++step) {
            RandomStep();
            if (problems_.empty()) {
                const std::string when = "after the step \"" + schedule_.back() + "\"";
                FileKeepsOrder(when);
                NothingLostToAKill(when);
            }
        }
        if (problems_.empty()) {
            Quiet();
        }
        // Drawn whatever the steps before did: whether a seed ends so, and
        // how, is the seed's alone.
        const bool held_phase = std::bernoulli_distribution(kHeldPhaseShare)(script_random_) ||
                                forced_.count(Phase::kHeld) != 0;
        // A hold needs a removal the full disk refuses.
        if (problems_.empty() && held_phase && disk_->mounted() && !settings_.log_room) {
            HeldWhileAway();
        }
        const bool adoption_phase =
            std::bernoulli_distribution(kAdoptionPhaseShare)(adoption_random_) ||
            forced_.count(Phase::kAdoption) != 0;
        if (problems_.empty() && adoption_phase) {
            AdoptionWindow();
        }
        const bool slow_phase = std::bernoulli_distribution(kSlowAnswerPhaseShare)(slow_random_) ||
                                forced_.count(Phase::kSlow) != 0;
        if (problems_.empty() && slow_phase) {
            SlowAnswer();
        }
        const bool answer_phase = std::bernoulli_distribution(kAnswerPhaseShare)(answer_random_) ||
                                  forced_.count(Phase::kAnswer) != 0;
        if (problems_.empty() && answer_phase) {
            AnswerBehindAdoption();
        }
        const bool stop_phase = std::bernoulli_distribution(kStopPhaseShare)(stop_random_) ||
                                forced_.count(Phase::kStop) != 0;
        if (problems_.empty() && stop_phase) {
            StopAfterABlip();
        }
        const bool own_phase = std::bernoulli_distribution(kOwnPhaseShare)(own_random_) ||
                               forced_.count(Phase::kOwn) != 0;
        // Its file drains on a full disk only where its log keeps its room.
        if (problems_.empty() && own_phase && disk_->mounted() && settings_.log_room) {
            OwnBacklog();
        }
        return Finish();
    }

    const std::vector<std::string>& schedule() const { return schedule_; }
    // The seed's log, once it has ended.
    const std::vector<std::string>& log() const { return all_lines_; }
    std::string TaliqSummary() const { return taliq_.Summary(); }

private:
    struct RunState {
        std::shared_ptr<network::CgiSession> cgi;
        std::shared_ptr<TaliqLoginSession> login;
        std::shared_ptr<test::FakeMessageSession> session =
            std::make_shared<test::FakeMessageSession>();
        // Made with the run (WatchedFiles needs the world's HoldBack).
        std::shared_ptr<WatchedFiles> files;
        std::shared_ptr<test::FakeDatabaseMonitor> database =
            std::make_shared<test::FakeDatabaseMonitor>();
        std::shared_ptr<MessageJournal> journal;
        std::shared_ptr<MessageSendingManager> manager;
    };

    // Holds the thread that reaches it, once, until Go.
    struct Pause {
        void Hold() {
            if (reached.exchange(true)) {
                return;
            }
            entered.set_value();
            going.wait();
        }
        bool Reached(std::chrono::milliseconds within) {
            return entered_future.wait_for(within) == std::future_status::ready;
        }
        void Go() {
            if (!gone.exchange(true)) {
                go.set_value();
            }
        }

        std::atomic<bool> reached{false};
        std::atomic<bool> gone{false};
        std::promise<void> entered;
        std::future<void> entered_future = entered.get_future();
        std::promise<void> go;
        std::shared_future<void> going = go.get_future().share();
    };
    // A phase that gives up lets every thread it holds go on its way out.
    struct LetGo {
        ~LetGo() {
            for (const auto& pause : pauses) {
                pause->Go();
            }
        }
        std::vector<std::shared_ptr<Pause>> pauses;
    };

    static std::shared_ptr<base::Thread> SendThread() {
        return base::ThreadManager::Instance()->send_message_thread;
    }

    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

    void Note(const std::string& line) { schedule_.push_back(line); }
    void Problem(const std::string& line) { problems_.push_back(line); }

    void Draw() {
        settings_.max_in_flight = static_cast<std::size_t>(Uniform(1, 4));
        settings_.max_queue_items = static_cast<std::size_t>(Uniform(1, 4));
        settings_.max_waiting_items = static_cast<std::size_t>(Uniform(2, 8));
        settings_.journal_page = static_cast<std::size_t>(Uniform(1, 4));
        settings_.journal_max_items = static_cast<std::uint64_t>(Uniform(4, 40));
        settings_.reserve_bytes = Chance(0.5) ? 0 : 64 * 1024;
        settings_.retry_period = std::chrono::milliseconds(Uniform(0, 10));
        settings_.tick = std::chrono::milliseconds(Uniform(2, 6));
        settings_.first_retry = std::chrono::milliseconds(Uniform(1, 5));
        settings_.longest_retry = settings_.first_retry * Uniform(2, 8);
        settings_.lone_failures_count = Chance(0.5);
        settings_.conversations = static_cast<std::size_t>(Uniform(2, 5));
        settings_.batched = Chance(0.5);
        settings_.max_batch = static_cast<std::size_t>(Uniform(1, 8));
        settings_.log_room = log_room_;
    }

    // `window`: the adoption window's run (kWindowAdoptionWait).
    MessageSendingOptions ManagerOptions(bool window) {
        MessageSendingOptions options;
        if (window) {
            options.adoption_wait = kWindowAdoptionWait;
        }
        options.tick_period = settings_.tick;
        options.now = [clock = clock_] { return clock->Now(); };
        options.unreachable_first_retry = settings_.first_retry;
        options.unreachable_longest_retry = settings_.longest_retry;
        if (settings_.lone_failures_count) {
            options.lone_failure_spacing = Clock::duration::zero();
        }
        options.max_in_flight = settings_.max_in_flight;
        options.max_queue_items = settings_.max_queue_items;
        options.max_waiting_items = settings_.max_waiting_items;
        options.journal_page = settings_.journal_page;
        options.journal = run_.journal;
        options.event_thread = event_thread_;
        options.max_batch = settings_.max_batch;
        // A stop that hands on what memory alone holds spends its whole wait
        // on a message Taliq refuses for good (or a disk that keeps a
        // conversation held): scaled down with the rest. Answers on the wire
        // come at once (Stop lets them go); one slowed past it is still
        // recorded before the run ends (WaitForAttempts).
        options.stop_answer_wait = kStopWait;
        return options;
    }

    std::vector<std::string> Accounts() const {
        std::vector<std::string> accounts = {"alice", "bob", "carol", std::string(kRefusedForGood)};
        if (dave_) {
            accounts.push_back("dave");
        }
        return accounts;
    }

    // How a run starts: as the schedule draws it; late, another program
    // holding the journal's file (a scripted phase's window, whose records
    // wait kWindowAdoptionWait); or with its journal open. A scripted start
    // logs in and draws nothing from the schedule's stream.
    enum class Start { kDrawn, kLate, kPlain };

    // A run on the journal's file: a manager, a journal, a login of its own.
    bool StartRun(Start how = Start::kDrawn) {
        const bool window = how == Start::kLate;
        ++runs_;
        taliq_.NewRun();
        base::LogRecord() << kRunLine << " " << runs_ << " starts.";
        run_ = RunState{};
        run_.files = std::make_shared<WatchedFiles>(hold_back_);
        run_.cgi = std::make_shared<network::CgiSession>(
            base::ThreadManager::Instance()->network_thread, nullptr, network_);
        run_.login = std::make_shared<TaliqLoginSession>(std::chrono::milliseconds(10));
        run_.login->Initialize(run_.cgi, config_);
        run_.files->SetAnswer([this](const model::KeltoFile& file) {
            if (base::WideToUtf8(file.fileName).find(kMissingFile) != std::string::npos) {
                // Not in the file store: it never will be.
                return MakeErrorResult(kResultFileNotFound);
            }
            if (!uploads_fail_.load()) {
                return test::FakeFileSendingManager::Success(file);
            }
            // The file server out of reach.
            auto result = MakeResult();
            if (file.kind == model::KeltoFile::kImage) {
                result->transferError = kCdnPackNoRetriesLeft;
            } else {
                result->transportError = 7;  // CURLE_COULDNT_CONNECT
            }
            return result;
        });
        run_.files->SetHold(uploads_held_);
        auto options = journal_options_;
        if (window || (how == Start::kDrawn && !disk_full_ && Chance(0.1))) {
            // Another program (a backup, a reader) has the file: this run's
            // journal opens late, on a tick once that one lets go.
            std::filesystem::create_directories(journal_options_.file.parent_path());
            holder_ = std::make_unique<test::JournalFileHolder>(journal_options_.file);
            if (!holder_->holding()) {
                Problem("no other program could hold the journal's file at run " +
                        std::to_string(runs_));
                return false;
            }
            options.open_wait = std::chrono::milliseconds(0);
        }
        // What the journal goes by while it cannot open the file: no file,
        // or the mark the last run to close it left (a kill leaves none).
        const bool may_hold = std::filesystem::exists(journal_options_.file) &&
                              !ReadJournalMark(MarkFileOf(journal_options_.file)).drained_to_taliq;
        run_.journal = MessageJournal::Open(options);
        if (!run_.journal) {
            Problem("no journal at run " + std::to_string(runs_));
            return false;
        }
        held_back_ = false;
        if (!run_.journal->IsOpen()) {
            // Held by another, or the full disk: it opens later, on a tick.
            Note(std::string("  (the journal opens late") +
                 (holder_ ? ", another program holds the file" : "") +
                 (may_hold ? "; it may hold messages the run before did not send: nothing is "
                             "sent until it is read back)"
                           : "; the run before left it nothing to send)"));
            journal_failed_in_run_ = true;
            held_back_ = may_hold;
            if (may_hold) {
                hold_back_.Watch(run_.journal, runs_);
            }
            if (how == Start::kDrawn) {
                ++(may_hold ? coverage_.late_held_back : coverage_.late_from_memory);
            }
        }
        if (disk_full_) {
            journal_failed_in_run_ = true;
        }
        run_.manager = std::make_shared<MessageSendingManager>(ManagerOptions(window));
        if (!run_.manager->Initialize(run_.login, run_.session, run_.cgi, run_.files,
                                      run_.database)) {
            Problem("the manager did not initialize");
            return false;
        }
        run_.manager->Start();
        if (!WaitUntil([&] { return run_.manager->counters().recovered; })) {
            Problem("the journal was not read back at the start of run " + std::to_string(runs_));
            return false;
        }
        if (how != Start::kDrawn || Chance(0.7)) {
            LogIn();
        } else {
            Note("  (not logged in yet)");
        }
        Reload();
        return true;
    }

    void LogIn() { run_.login->Start(); }

    void Reload() {
        const auto before = run_.manager->counters().account_reloads;
        run_.database->Change(Accounts());
        if (!WaitUntil([&] { return run_.manager->counters().account_reloads > before; })) {
            Problem("an account reload was never handled");
        }
    }

    // Ticks of the manager pass: time for what is under way.
    void LetRun(int ticks) {
        const auto before = run_.manager->counters().timer_waits_ended;
        WaitUntil([&] { return run_.manager->counters().timer_waits_ended >= before + ticks; },
                  std::chrono::seconds(5));
    }

    // Every attempt the run began has ended.
    bool WaitForAttempts(const char* when) {
        const bool ended = WaitUntil(
            [&] {
                test::DrainThread(SendThread());
                auto counters = run_.manager->counters();
                return counters.attempts_finished == counters.attempts_started;
            },
            std::chrono::seconds(60));
        if (!ended) {
            auto counters = run_.manager->counters();
            Problem(std::string("attempts never ended ") + when + ": " +
                    std::to_string(counters.attempts_started) + " started, " +
                    std::to_string(counters.attempts_finished) + " finished");
        }
        return ended;
    }

    // The counters the run leaves, checked before it goes.
    void EndRun() {
        hold_back_.Stop();
        const auto counters = run_.manager->counters();
        // What the journal could not take stays in memory, over the bound if
        // need be: each message handed over since the journal last failed a
        // write in this run may be one of those.
        const std::uint64_t bound = settings_.max_waiting_items + memory_only_allowance_;
        if (counters.most_queued > bound) {
            Problem("memory held " + std::to_string(counters.most_queued) +
                    " items at once in run " + std::to_string(runs_) + ", bound " +
                    std::to_string(settings_.max_waiting_items) + " and " +
                    std::to_string(memory_only_allowance_) +
                    " the journal could not take");
        }
        memory_only_allowance_ = 0;
        journal_failed_in_run_ = false;
        test::DrainThread(SendThread());
        {
            // Its thread goes on for the next run: held, no timer of this
            // manager's fires while it is taken apart (the service takes its
            // managers apart once its threads have stopped).
            auto hold = test::HoldThread(SendThread());
            run_.manager.reset();
            hold->set_value();
        }
        run_.journal.reset();
        run_.login.reset();
        DrainNetwork();
        run_.cgi.reset();
        DrainNetwork();
        run_ = RunState{};
    }

    static void DrainNetwork() {
        auto threads = base::ThreadManager::Instance();
        for (const auto& thread : {threads->network_thread, threads->logic_thread,
                                   threads->network_thread, threads->logic_thread}) {
            test::DrainThread(thread);
        }
    }

    // ---- Steps ----

    void RandomStep() {
        if (disk_full_ && Chance(0.2)) {
            // A full disk lasts a few steps.
            Disk();
        }
        const int kind = Uniform(0, 99);
        if (kind < 28) {
            Burst();
        } else if (kind < 35) {
            const auto& mood = kMoods[static_cast<std::size_t>(Uniform(0, kMoods.size() - 1))];
            Note(std::string("Taliq answers ") + mood.name);
            taliq_.SetMood(mood.weights);
        } else if (kind < 42) {
            Note("held answers released (" + std::to_string(taliq_.held()) + ")");
            taliq_.ReleaseHeld();
        } else if (kind < 48) {
            const int ticks = Uniform(1, 6);
            Note("let run " + std::to_string(ticks) + " ticks");
            LetRun(ticks);
        } else if (kind < 55) {
            Uploads();
        } else if (kind < 61) {
            // Past the slow-attempt time half the time, now and then past the
            // negative-retry limit.
            const auto jump = std::chrono::milliseconds(
                Chance(0.15) ? Uniform(3600, 7300) * 1000 : Uniform(100, 4000));
            Note("clock jumps " + std::to_string(jump.count()) + " ms");
            clock_->Advance(jump);
        } else if (kind < 65) {
            dave_ = !dave_;
            Note(std::string("accounts reloaded, dave ") + (dave_ ? "in" : "out"));
            Reload();
        } else if (kind < 68) {
            Note("the login is lost (a new session key at Taliq)");
            peer_.cgi().IssueSessionKey();
        } else if (kind < 71) {
            Refusing();
        } else if (kind < 73) {
            Note("log in");
            LogIn();
        } else if (kind < 78) {
            Restart();
        } else if (kind < 83) {
            Crash();
        } else if (kind < 89) {
            if (!disk_full_) {
                Disk();
                if (Chance(0.3)) {
                    // A moment's shortage: what failed meanwhile is written
                    // again while the rest goes on.
                    const int ticks = Uniform(1, 3);
                    Note("let run " + std::to_string(ticks) + " ticks");
                    LetRun(ticks);
                    Disk();
                }
            }
        } else if (kind < 95) {
            OtherDirection();
        } else if (holder_) {
            Note("the journal's other holder lets go");
            holder_.reset();
        } else {
            const int ticks = Uniform(1, 3);
            Note("let run " + std::to_string(ticks) + " ticks");
            LetRun(ticks);
        }
    }

    // Taliq refuses connections, and cuts those it has: the answers on their
    // way are lost.
    void Refusing() {
        refusing_ = !refusing_;
        Note(std::string("Taliq ") + (refusing_ ? "refuses connections" : "listens again"));
        if (!refusing_) {
            taliq_.Listen();
            peer_.peer().SetRefusing(false);
            return;
        }
        AnswersLost cut;
        {
            auto hold = test::HoldThread(SendThread());
            const auto counters = run_.manager->counters();
            cut.in_flight = counters.attempts_started - counters.attempts_finished;
            cut.last_taken = taliq_.Refuse();
            peer_.peer().SetRefusing(true);
            base::LogRecord() << kCutLine << ".";
            hold->set_value();
        }
        // Their connections are gone.
        taliq_.ReleaseHeld();
        losses_.push_back(std::move(cut));
    }

    void Burst() {
        const int count = Uniform(1, 6);
        std::ostringstream line;
        line << "burst:";
        last_burst_.clear();
        for (int i = 0; i < count; ++i) {
            const std::string conversation =
                "c" + std::to_string(Uniform(1, static_cast<int>(settings_.conversations)));
            const std::string id = conversation + "-" + std::to_string(++messages_);
            const int to = Uniform(0, 99);
            std::string receiver = "bob";
            if (to < 4) {
                receiver = "eve";  // no account: nobody to send to
            } else if (to < 6) {
                // The sender alone: nobody either (an alert or a system
                // message has no sender, and goes to alice).
                receiver = "alice";
            } else if (to < 10) {
                receiver = kRefusedForGood;
            } else if (to < 25) {
                receiver = "dave";  // an account while the reloads keep it
            }
            auto message = MakeKeltoMessage(id, conversation, receiver, id);
            // See SimulatedTaliq.
            message->conversationName = base::Utf8ToWide(id);
            const int draw = Uniform(0, 99);
            Kind kind = Kind::kText;
            // One attachment in four Taliq refuses: it gives way to its notice.
            const std::string refused = Chance(0.25) ? std::string(kRefusedFile) : "";
            if (draw < 13) {
                kind = Kind::kFile;
                message->files.push_back(MakeKeltoFile(id + refused + ".pdf"));
            } else if (draw < 22) {
                kind = Kind::kImage;
                message->files.push_back(
                    MakeKeltoFile(id + refused + ".png", model::KeltoFile::kImage));
            } else if (draw < 25) {
                kind = Kind::kMissingFile;
                message->files.push_back(MakeKeltoFile(id + std::string(kMissingFile) + ".pdf"));
            } else if (draw < 29) {
                kind = Kind::kDirect;
                message->p2pFileNames.push_back(base::Utf8ToWide(id + ".zip"));
            } else if (draw < 31) {
                kind = Kind::kBroadcast;
                message->type = model::KeltoMessage::kBroadcast;
                message->title = u"notice";
                message->receiversText = base::Utf8ToWide(receiver);
            } else if (draw < 33) {
                kind = Kind::kAlert;
                message->type = model::KeltoMessage::kAlert;
            } else if (draw < 35) {
                kind = Kind::kSystem;
                message->type = model::KeltoMessage::kSystemMessage;
            } else if (draw < 45) {
                kind = Kind::kGroupText;
                message->groupId = static_cast<std::int32_t>(conversation.back() - '0');
            }
            const bool file = !message->files.empty();
            if (file || kind == Kind::kDirect) {
                // One item a message: its discard line names it alone.
                message->text.clear();
            }
            line << " " << id;
            if (kind != Kind::kText) {
                line << "(" << kKindNames[static_cast<std::size_t>(kind)]
                     << (file && !refused.empty() ? ", refused" : "") << ")";
            }
            line << (receiver == "bob" ? "" : "->" + receiver);
            Expect(id, conversation, file, kind, false);
            last_burst_.push_back(id);
            Deliver(message);
        }
        if (event_thread_) {
            // Every event handled (their batch's commit may still be queued).
            std::promise<void> handled;
            event_thread_->Post([&] { handled.set_value(); });
            handled.get_future().wait();
        }
        Note(line.str());
    }

    void Uploads() {
        const int what = Uniform(0, 3);
        if (what == 0) {
            uploads_held_ = !uploads_held_;
            Note(std::string("uploads ") + (uploads_held_ ? "held" : "go"));
            run_.files->SetHold(uploads_held_);
            if (!uploads_held_) {
                run_.files->Release();
            }
        } else if (what == 1) {
            Note("held uploads answer (" + std::to_string(run_.files->held()) + ")");
            run_.files->Release();
        } else {
            uploads_fail_.store(!uploads_fail_.load());
            Note(std::string("file servers ") + (uploads_fail_.load() ? "out of reach" : "back"));
        }
    }

    // The journal may hold removals it could not write: its disk is full, or
    // freed so lately that it has not had its retry period and a couple of
    // ticks to catch up.
    bool DiskTrouble() const {
        if (disk_full_) {
            return true;
        }
        if (freed_run_ != runs_ || !run_.manager) {
            return false;
        }
        return Clock::now() - freed_at_ < settings_.retry_period + std::chrono::milliseconds(20) ||
               run_.manager->counters().timer_waits_ended < freed_ticks_ + 3;
    }

    void Disk() {
        if (!disk_->mounted()) {
            return;
        }
        disk_full_ = !disk_full_;
        Note(std::string("the journal's disk ") + (disk_full_ ? "fills" : "frees"));
        if (disk_full_) {
            disk_->Fill();
            journal_failed_in_run_ = true;
            if (event_thread_) {
                // The last burst's batch may not be committed yet: it may
                // find the disk full.
                for (const auto& id : last_burst_) {
                    handed_[id].met_full_disk = true;
                }
            }
        } else {
            disk_->Free();
            freed_at_ = Clock::now();
            freed_ticks_ = run_.manager->counters().timer_waits_ended;
            freed_run_ = runs_;
        }
    }

    // The other direction records fetched items: past the journal's bound
    // they take this direction's oldest. Later it delivers them.
    void OtherDirection() {
        if (!other_.empty() && Chance(0.5)) {
            Note("the other direction delivers its " + std::to_string(other_.size()) + " items");
            for (const JournalKey key : other_) {
                run_.journal->Delivered(key);
            }
            other_.clear();
            return;
        }
        const int count = Uniform(1, 6);
        Note("the other direction records " + std::to_string(count) + " items");
        JournalEntry fetched;
        fetched.conversation = "chat:other";
        fetched.payload = "other";
        std::optional<std::vector<JournalKey>> keys;
        {
            // Nothing else writes meanwhile: what this direction's count
            // loses is what the bound took in this write.
            std::shared_ptr<std::promise<void>> events;
            if (event_thread_) {
                events = test::HoldThread(event_thread_);
            }
            auto hold = test::HoldThread(SendThread());
            const auto before = run_.journal->Count(JournalDirection::kToTaliq);
            keys = run_.journal->RecordFetched(std::vector<JournalEntry>(count, fetched),
                                               ++fetched_id_);
            const auto after = run_.journal->Count(JournalDirection::kToTaliq);
            coverage_.taken_by_other += before > after ? before - after : 0;
            hold->set_value();
            if (events) {
                events->set_value();
            }
        }
        if (keys) {
            other_.insert(other_.end(), keys->begin(), keys->end());
        }
    }

    // A stop as the service's: what is on the wire is answered, what memory
    // holds is kept, and the next run starts on the same file as `how` says
    // (StartRun). False when the new run did not start.
    bool Restart(Start how = Start::kDrawn) {
        Note(how == Start::kLate
                 ? "stop and start again, another program holding the journal's file"
                 : "stop and start again");
        return StopRun("at a stop") && StartRun(how);
    }

    // The service's stop, and the run gone with it. False when it did not
    // end.
    bool StopRun(const char* when) {
        const bool trouble = DiskTrouble();
        if (!Stop(when)) {
            return false;
        }
        EndRun();
        ReleaseHolder();
        // What the stop could not write on a full disk may come again.
        AnswersLost stop;
        stop.what = "a stop";
        stop.disk_trouble = trouble || DiskTrouble();
        taliq_.Mark();
        base::LogRecord() << kStopLine << ".";
        losses_.push_back(std::move(stop));
        return true;
    }

    // The service's stop: answers come within its wait.
    bool Stop(const char* when) {
        hold_back_.Stopping();
        taliq_.SetHolding(false);
        taliq_.ReleaseHeld();
        run_.manager->BeginStop();
        run_.files->SetHold(false);
        run_.files->Release();
        if (event_thread_) {
            // The service runs what its threads hold before the keep: the
            // events' queued commit hands them over.
            std::promise<void> handled;
            event_thread_->Post([&] { handled.set_value(); });
            handled.get_future().wait();
        }
        run_.manager->KeepForStop();
        run_.manager->Stop();
        const bool ended = WaitForAttempts(when);
        taliq_.SetHolding(true);
        return ended;
    }

    // The process killed: the file as it is at a moment between two of the
    // send thread's tasks, the next run from it, started as `next` says.
    // `send_held`: a scripted phase holds the send thread there already.
    void Crash(const std::shared_ptr<Pause>& send_held = nullptr, Start next = Start::kDrawn) {
        Note("crash");
        CrashRecord record;
        record.what = "a crash";
        record.crash = true;
        record.disk_trouble = DiskTrouble();
        {
            // Behind the event thread's queued commit: a batch is never half
            // in the copy (a kill before its commit loses it whole, and KELTO
            // gave those events to a process that ended).
            std::shared_ptr<std::promise<void>> events;
            if (event_thread_) {
                events = test::HoldThread(event_thread_);
            }
            std::shared_ptr<std::promise<void>> hold;
            if (!send_held) {
                hold = test::HoldThread(SendThread());
            }
            const auto counters = run_.manager->counters();
            record.in_flight = counters.attempts_started - counters.attempts_finished;
            CopyJournal(Stash());
            record.last_taken = taliq_.Crash();
            base::LogRecord() << kCrashLine << " " << crashes_.size() + 1 << ".";
            if (hold) {
                hold->set_value();
            } else {
                send_held->Go();
            }
            if (events) {
                events->set_value();
            }
        }
        for (const auto& accepted : taliq_.accepted()) {
            record.taken.insert(accepted.id);
        }
        // The crashed run goes without touching the copy.
        taliq_.ReleaseHeld();
        run_.files->SetHold(false);
        run_.files->Release();
        run_.manager->Stop();
        if (!WaitForAttempts("after a crash")) {
            return;
        }
        EndRun();
        ReleaseHolder();
        record.in_file = MessagesIn(Stash());
        losses_.push_back(record);
        crashes_.push_back(std::move(record));
        // The copy back where the file was, on a disk as full as it was.
        if (disk_full_) {
            disk_->Free();
        }
        CopyJournalFiles(Stash(), journal_options_.file);
        if (disk_full_) {
            disk_->Fill();
        }
        StartRun(next);
    }

    void ReleaseHolder() {
        if (holder_) {
            Note("  (the journal's other holder lets go)");
            holder_.reset();
        }
    }

    std::filesystem::path Stash() const { return dir_.path() / "crash" / "MessageJournal.db"; }

    void CopyJournal(const std::filesystem::path& to) const {
        std::filesystem::create_directories(to.parent_path());
        CopyJournalFiles(journal_options_.file, to);
    }

    // The journal's file at `from` in place of the one at `to`: the database,
    // its write-ahead log, and the mark beside it or its absence (the crashed
    // run's close, after the copy, leaves one a kill would not).
    static void CopyJournalFiles(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(to.string() + suffix);
        }
        std::filesystem::remove(MarkFileOf(to));
        for (const char* suffix : {"", "-wal"}) {
            const std::filesystem::path file = from.string() + suffix;
            if (std::filesystem::exists(file)) {
                std::filesystem::copy_file(file, to.string() + suffix);
            }
        }
        if (std::filesystem::exists(MarkFileOf(from))) {
            std::filesystem::copy_file(MarkFileOf(from), MarkFileOf(to));
        }
    }

    // The message a journal item holds.
    static std::string IdOf(const JournalItem& item) {
        auto payload = DecodeJournalPayload(item.entry.payload);
        return payload ? payload->message->sourceMessageId : std::string("?");
    }

    // The messages a journal file holds, read as it is.
    static std::optional<std::set<std::string>> MessagesIn(const std::filesystem::path& file) {
        MessageJournalOptions options;
        options.file = file;
        options.read_only = true;
        auto journal = MessageJournal::Open(options);
        if (!journal) {
            // Made by another program holding it, and no run's open has made
            // its tables yet (a full disk cut the first short): nothing in it.
            return HasNoTables(file) ? std::optional(std::set<std::string>{}) : std::nullopt;
        }
        std::set<std::string> ids;
        for (const JournalItem& item : journal->Pending(JournalDirection::kToTaliq)) {
            ids.insert(IdOf(item));
        }
        return ids;
    }

    static bool HasNoTables(const std::filesystem::path& file) {
        if (!std::filesystem::exists(file)) {
            return true;
        }
        sqlite3* db = nullptr;
        bool none = false;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            constexpr const char* kTables = "SELECT count(*) FROM sqlite_master";
            sqlite3_stmt* count = nullptr;
            if (sqlite3_prepare_v2(db, kTables, -1, &count, nullptr) == SQLITE_OK &&
                sqlite3_step(count) == SQLITE_ROW) {
                none = sqlite3_column_int(count, 0) == 0;
            }
            sqlite3_finalize(count);
        }
        sqlite3_close_v2(db);
        return none;
    }

    // Everything answers until nothing is left.
    void Quiet() {
        Note("quiet");
        ReleaseHolder();
        taliq_.SetMood(kMoods[0].weights);
        taliq_.Listen();
        peer_.peer().SetRefusing(false);
        refusing_ = false;
        if (disk_full_) {
            disk_->Free();
            disk_full_ = false;
        }
        uploads_fail_.store(false);
        uploads_held_ = false;
        run_.files->SetHold(false);
        run_.files->Release();
        taliq_.ReleaseHeld();
        if (!other_.empty()) {
            for (const JournalKey key : other_) {
                run_.journal->Delivered(key);
            }
            other_.clear();
        }
        dave_ = true;
        LogIn();
        if (!WaitUntil([&] { return run_.login->IsLoggedIn(); })) {
            Problem("the login never came back");
            return;
        }
        Reload();
        // Given up when nothing has moved for a while (the attempts, the
        // queues, the journal): a slow machine still moves.
        auto last_move = Clock::now();
        int rounds = 0;
        std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> last{};
        while (!Done()) {
            const auto counters = run_.manager->counters();
            const auto now = std::make_tuple(counters.attempts_started, counters.attempts_finished,
                                             counters.queued, counters.journal_loaded,
                                             run_.journal->Count(JournalDirection::kToTaliq));
            if (now != last) {
                last = now;
                last_move = Clock::now();
            } else if (Clock::now() - last_move > std::chrono::seconds(10)) {
                std::ostringstream out;
                out << "still holding messages after ten quiet seconds without a change: queued "
                    << counters.queued << ", started " << counters.attempts_started
                    << ", finished " << counters.attempts_finished << ", waiting for wire "
                    << counters.waiting_for_wire << ", in journal "
                    << run_.journal->Count(JournalDirection::kToTaliq) << ":";
                for (const JournalItem& item : run_.journal->Pending(JournalDirection::kToTaliq)) {
                    auto payload = DecodeJournalPayload(item.entry.payload);
                    out << " " << (payload ? payload->message->sourceMessageId : "?") << " (key "
                        << item.key << ")";
                }
                Problem(out.str());
                return;
            }
            // What waits for a start (a refused message's retry, a delayed
            // one) is started again, as a new message or a reload would; now
            // and then past the negative-retry limit, which is all that ends
            // a message Taliq refuses for good.
            clock_->Advance(++rounds % 8 == 0 ? std::chrono::seconds(3601)
                                              : std::chrono::seconds(3));
            taliq_.ReleaseHeld();
            Reload();
            LetRun(2);
        }
    }

    // ---- The scripted hold ----

    // Once the quiet phase has sent everything: Taliq goes away, a fresh
    // conversation's first message (a text) fails, and the journal's bound
    // takes it while the disk is full, so its removal cannot be written and
    // the conversation holds with its next message (a text, a file or an
    // image) behind. Held past Taliq's wait under way; Taliq answers again
    // with the disk still full; the disk frees. The outages' waits are
    // counted from the moment Taliq answers (NoFurtherWait).
    void HeldWhileAway() {
        const Kind next_kind = kHeldNextKinds[static_cast<std::size_t>(
            std::uniform_int_distribution<int>(0, kHeldNextKinds.size() - 1)(script_random_))];
        const bool refuse = std::bernoulli_distribution(0.5)(script_random_);
        ++coverage_.phases;
        Note(std::string("scripted hold: Taliq ") +
             (refuse ? "refusing connections" : "answering 503") +
             ", the held conversation's next message a " +
             kKindNames[static_cast<std::size_t>(next_kind)]);

        // A call of each kind gets through first: no outage the random steps
        // began is still under way, so Taliq's is the only one the count
        // can see.
        std::ostringstream line;
        line << "every server answers:";
        std::vector<std::string> first_calls;
        for (std::size_t kind = 0; kind < kHeldNextKinds.size(); ++kind) {
            first_calls.push_back(
                HandScripted("first" + std::to_string(kind + 1), kHeldNextKinds[kind], line));
        }
        WaitForEvents();
        Note(line.str());
        const auto all_taken = [&] {
            return std::all_of(first_calls.begin(), first_calls.end(),
                               [&](const std::string& id) { return Taken(id); }) &&
                   Done();
        };
        if (!WaitUntil(all_taken, std::chrono::seconds(60))) {
            Problem("the scripted hold's first calls were never all sent");
            return;
        }

        if (refuse) {
            Refusing();
        } else {
            Note("Taliq answers 503 to every send");
            taliq_.SetMood(kEvery503);
        }
        const std::uint64_t failures = run_.manager->counters().unreachable_failures;
        line.str("");
        line << "burst:";
        const std::string first = HandScripted("held", Kind::kText, line);
        const std::string next = HandScripted("held", next_kind, line);
        WaitForEvents();
        Note(line.str());
        // Taliq's outage has begun, and both are in the file.
        JournalKey first_key = 0;
        const auto outage_begun = [&] {
            if (run_.manager->counters().unreachable_failures == failures ||
                !run_.journal->Committed()) {
                return false;
            }
            for (const JournalItem& item : run_.journal->Pending(JournalDirection::kToTaliq)) {
                auto payload = DecodeJournalPayload(item.entry.payload);
                if (payload && payload->message->sourceMessageId == first) {
                    first_key = item.key;
                }
            }
            return first_key != 0 && run_.journal->Count(JournalDirection::kToTaliq) == 2;
        };
        if (!WaitUntil(outage_begun, std::chrono::seconds(60))) {
            Problem("the scripted hold's first message never failed with Taliq away");
            return;
        }

        // Between two tries of it: the bound passes over an attempt under
        // way, and would take the next message instead.
        std::shared_ptr<std::promise<void>> hold;
        const auto between_tries = [&] {
            hold = test::HoldThread(SendThread());
            const auto counters = run_.manager->counters();
            if (counters.attempts_started == counters.attempts_finished) {
                return true;
            }
            hold->set_value();
            return false;
        };
        if (!WaitUntil(between_tries, std::chrono::seconds(60))) {
            Problem("the scripted hold's first message was never between two tries");
            return;
        }
        if (run_.journal->AwaitingAdoption(JournalDirection::kToKelto)) {
            // Opened late: the other direction's owner, played here, has read
            // back what the file held and takes it, or its writes fail.
            run_.journal->Adopt(JournalDirection::kToKelto);
            Note("  (the other direction takes the journal that opened late)");
        }
        // The bound takes the first message; its notice reaches the send
        // thread once the disk is full, with the write-ahead log emptied
        // first so that every write needs room.
        JournalEntry fetched;
        fetched.conversation = "chat:other";
        fetched.payload = "other";
        int records = 0;
        while (run_.journal->Count(JournalDirection::kToTaliq) == 2 &&
               records <= static_cast<int>(settings_.journal_max_items) + 1) {
            ++records;
            if (auto keys = run_.journal->RecordFetched({fetched}, ++fetched_id_)) {
                other_.insert(other_.end(), keys->begin(), keys->end());
            }
        }
        run_.journal->Flush();
        disk_->Fill();
        disk_full_ = true;
        journal_failed_in_run_ = true;
        std::string fills = "the journal's disk fills";
        if (settings_.reserve_bytes > 0 && !other_.empty()) {
            // The first write the full disk refuses gives up the reserve and
            // goes through: one of the other direction's, not the removal.
            run_.journal->Delivered(other_.back());
            other_.pop_back();
            run_.journal->Flush();
            disk_->Fill();
            fills +=
                ", a delivery of the other direction's gives up the reserve, and it fills again";
        }
        hold->set_value();
        // A try that came due while the thread was held may have started the
        // first message ahead of the bound's notice: its failure drops it.
        const auto nothing_in_flight = [&] {
            test::DrainThread(SendThread());
            const auto counters = run_.manager->counters();
            return counters.attempts_started == counters.attempts_finished;
        };
        if (!WaitUntil(nothing_in_flight, std::chrono::seconds(60))) {
            Problem("the scripted hold's first message never ended its try");
            return;
        }
        const bool taken = run_.journal->Count(JournalDirection::kToTaliq) == 1;
        Note("the other direction records " + std::to_string(records) + " items: the bound takes " +
             (taken ? first : "nothing") + "; " + fills);
        if (!taken || !run_.journal->RemovalPending(first_key)) {
            Note(taken ? "  (its removal found room: nothing held)" : "  (nothing held)");
            ++coverage_.not_held;
            Quiet();
            return;
        }
        ++coverage_.held[static_cast<std::size_t>(
            std::find(kHeldNextKinds.begin(), kHeldNextKinds.end(), next_kind) -
            kHeldNextKinds.begin())];
        coverage_.held_refusing += refuse ? 1 : 0;

        // Real time for Taliq's wait under way to end (no wait is longer
        // than longest_retry, and the seeds' are milliseconds).
        const auto away_for = settings_.longest_retry + std::chrono::milliseconds(5);
        std::this_thread::sleep_for(away_for);
        test::DrainThread(SendThread());
        Note("held " + std::to_string(away_for.count()) + " ms with Taliq away");
        if (refuse) {
            Refusing();
        } else {
            Note("Taliq answers calm");
            taliq_.SetMood(kMoods[0].weights);
        }
        const std::uint64_t back_at = run_.manager->counters().outage_waits_ended;
        // Long enough for a wait given up meanwhile to be followed by more.
        const auto answering_for = settings_.longest_retry * 2 + std::chrono::milliseconds(5);
        std::this_thread::sleep_for(answering_for);
        test::DrainThread(SendThread());
        Note("held " + std::to_string(answering_for.count()) + " ms more with Taliq answering");
        NoFurtherWait(back_at, "while the disk was still full");
        Disk();
        if (!WaitUntil([&] { return Taken(next); }, std::chrono::seconds(60))) {
            Problem("the held conversation never went on once the disk had room: " + next +
                    " was not sent");
            return;
        }
        NoFurtherWait(back_at, "by the time " + next + " was sent");
        Quiet();
    }

    // Once every server answers and only a held conversation is left, each
    // outage still on ends at most the wait it has under way: its try is
    // then kept for the held conversation, whose next message calls that
    // server, so no further wait begins, and the message goes with that try
    // once the hold lifts. Taliq's is the only outage on here (the file
    // servers answered the first calls, and nothing called them since).
    void NoFurtherWait(std::uint64_t back_at, const std::string& when) {
        constexpr std::uint64_t kOutagesOn = 1;
        const std::uint64_t ended = run_.manager->counters().outage_waits_ended - back_at;
        if (ended > kOutagesOn) {
            Problem(std::to_string(ended) + " outage waits ended after Taliq answered again, " +
                    when + " (at most " + std::to_string(kOutagesOn) +
                    ", Taliq's under way): a try was given up while the conversation held");
        }
    }

    // A message to `receiver` in `conversation`, handed over for a scripted
    // phase (left out of the coverage); named in `line`. Returns its id.
    // `pad` more bytes make its text longer.
    std::string HandScripted(const std::string& conversation, Kind kind, std::ostringstream& line,
                             const std::string& receiver = "bob", std::size_t pad = 0) {
        const std::string id = conversation + "-" + std::to_string(++messages_);
        auto message = MakeKeltoMessage(id, conversation, receiver, id + std::string(pad, '.'));
        // See SimulatedTaliq.
        message->conversationName = base::Utf8ToWide(id);
        if (kind == Kind::kFile) {
            message->files.push_back(MakeKeltoFile(id + ".pdf"));
        } else if (kind == Kind::kMissingFile) {
            message->files.push_back(MakeKeltoFile(id + std::string(kMissingFile) + ".pdf"));
        } else if (kind == Kind::kImage) {
            message->files.push_back(MakeKeltoFile(id + ".png", model::KeltoFile::kImage));
        }
        const bool file = !message->files.empty();
        if (file) {
            message->text.clear();
        }
        line << " " << id;
        if (kind != Kind::kText) {
            line << "(" << kKindNames[static_cast<std::size_t>(kind)] << ")";
        }
        line << (receiver == "bob" ? "" : "->" + receiver);
        Expect(id, conversation, file, kind, true);
        Deliver(message);
        return id;
    }

    // What the check expects of a message about to be handed over.
    void Expect(const std::string& id, const std::string& conversation, bool file, Kind kind,
                bool scripted) {
        handed_[id] = {.conversation = conversation,
                       .file = file,
                       .met_full_disk = journal_failed_in_run_,
                       .crashes_before = static_cast<int>(crashes_.size()),
                       .kind = kind,
                       .scripted = scripted,
                       .run = runs_};
        if (journal_failed_in_run_) {
            ++memory_only_allowance_;
        }
        if (!scripted && hold_back_.Holding()) {
            ++coverage_.waited_for_journal;
        }
        order_[conversation].push_back(id);
    }

    // KELTO hands the message over, from the event thread where there is one.
    void Deliver(const std::shared_ptr<model::KeltoMessage>& message) {
        if (event_thread_) {
            event_thread_->Post([session = run_.session, message] { session->Deliver(message); });
        } else {
            run_.session->Deliver(message);
        }
    }

    // Every event posted so far handled (their batch's commit may still be
    // queued).
    void WaitForEvents() {
        if (event_thread_) {
            std::promise<void> handled;
            event_thread_->Post([&] { handled.set_value(); });
            handled.get_future().wait();
        }
    }

    bool Taken(const std::string& id) const {
        const auto accepted = taliq_.accepted();
        return std::any_of(accepted.begin(), accepted.end(),
                           [&](const SimulatedTaliq::Accepted& one) { return one.id == id; });
    }

    bool Done() {
        test::DrainThread(SendThread());
        const auto counters = run_.manager->counters();
        // A journal not open yet reads as empty.
        return run_.journal->IsOpen() &&
               !run_.journal->AwaitingAdoption(JournalDirection::kToTaliq) &&
               counters.queued == 0 && counters.attempts_finished == counters.attempts_started &&
               counters.waiting_for_wire == 0 && run_.files->held() == 0 &&
               run_.journal->Count(JournalDirection::kToTaliq) == 0 && run_.journal->Committed();
    }

    // Exactly `count` attempts in flight, read between the send thread's tasks.
    bool InFlightExactly(std::uint64_t count) {
        test::DrainThread(SendThread());
        const auto counters = run_.manager->counters();
        return counters.attempts_started - counters.attempts_finished == count;
    }

    // ---- The journal's file between steps ----

    // The journal's file never holds a later message of a conversation while
    // an earlier one of it, handed over in this run and neither taken by
    // Taliq nor discarded with its line, is in memory only: a kill -9 would
    // lose that one and the next run would send its successor without it (a
    // stop would keep it behind its successor). Pending is read first, as the
    // service reads the file; it leaves out rows whose removal waits to be
    // written and rows an attempt under way keeps after the bound took them,
    // so what it shows is read again from a copy of the file taken as a crash
    // takes it, and only that fails the seed. The log is read for discard
    // lines only when a message it has not discarded yet seems overtaken.
    // `send_thread_held`: a scripted phase holds the send thread already.
    void FileKeepsOrder(const std::string& when, bool send_thread_held = false) {
        if (!run_.manager || !run_.journal->IsOpen()) {
            return;
        }
        std::set<std::string> in_file;
        for (const JournalItem& item : run_.journal->Pending(JournalDirection::kToTaliq)) {
            in_file.insert(IdOf(item));
        }
        if (Overtaken(in_file, TakenIds(), discarded_).empty()) {
            return;
        }
        discarded_ = DiscardedSoFar();
        if (Overtaken(in_file, TakenIds(), discarded_).empty()) {
            return;
        }
        const auto as_left = FileAsACrashLeavesIt(send_thread_held);
        if (!as_left) {
            return;
        }
        // Read after the copy: a message Taliq took or the log discarded
        // since then was on its way out, not left in memory.
        const auto taken = TakenIds();
        discarded_ = DiscardedSoFar();
        for (const auto& [earlier, later] : Overtaken(*as_left, taken, discarded_)) {
            Problem("the journal's file holds " + later + " while " + earlier +
                    ", handed over before it in its conversation and neither sent nor "
                    "discarded, is in memory only (" +
                    when + "): a kill -9 would lose it");
        }
    }

    // A kill -9 now would lose nothing: every message handed over in this run
    // and neither taken by Taliq nor discarded is in the journal's file as
    // the kill would leave it. `send_thread_held`: a scripted phase holds
    // the send thread already.
    void NothingInMemoryOnly(const std::string& when, bool send_thread_held = false) {
        const auto as_left = FileAsACrashLeavesIt(send_thread_held);
        if (!as_left) {
            Problem("the journal's file could not be read " + when);
            return;
        }
        const auto taken = TakenIds();
        discarded_ = DiscardedSoFar();
        for (const auto& [id, handed] : handed_) {
            if (handed.run == runs_ && as_left->count(id) == 0 && taken.count(id) == 0 &&
                discarded_.count(id) == 0) {
                Problem(id + ": in memory only " + when + ": a kill -9 would lose it");
            }
        }
    }

    // Between steps, once the run's journal writes (open and adopted three
    // ticks ago at least) and the disk has had room for a while: a kill -9
    // would lose nothing (NothingInMemoryOnly). Pending is read first; only
    // a message it misses is looked for in a copy of the file.
    void NothingLostToAKill(const std::string& when) {
        if (!run_.manager || !run_.journal->IsOpen() ||
            run_.journal->AwaitingAdoption(JournalDirection::kToTaliq)) {
            return;
        }
        const std::uint64_t ticks = run_.manager->counters().timer_waits_ended;
        if (writing_run_ != runs_) {
            // First seen writing now: it may have just begun.
            writing_run_ = runs_;
            writing_since_ = ticks;
            return;
        }
        if (ticks < writing_since_ + 3 || DiskTrouble()) {
            return;
        }
        std::set<std::string> in_file;
        for (const JournalItem& item : run_.journal->Pending(JournalDirection::kToTaliq)) {
            in_file.insert(IdOf(item));
        }
        const auto in_memory_only = [&] {
            const auto taken = TakenIds();
            return std::any_of(handed_.begin(), handed_.end(), [&](const auto& handed) {
                const std::string& id = handed.first;
                return handed.second.run == runs_ && in_file.count(id) == 0 &&
                       taken.count(id) == 0 && discarded_.count(id) == 0;
            });
        };
        if (!in_memory_only()) {
            return;
        }
        discarded_ = DiscardedSoFar();
        if (in_memory_only()) {
            NothingInMemoryOnly(when);
        }
    }

    // Per conversation, the first message handed over in this run that is
    // neither in `in_file`, taken nor discarded, and the first later one of
    // its conversation that is in the file.
    std::vector<std::pair<std::string, std::string>> Overtaken(
        const std::set<std::string>& in_file, const std::set<std::string>& taken,
        const std::set<std::string>& discarded) const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& [conversation, ids] : order_) {
            std::string gone;
            for (const auto& id : ids) {
                if (in_file.count(id) != 0) {
                    if (!gone.empty()) {
                        found.emplace_back(gone, id);
                        break;
                    }
                    continue;
                }
                const auto handed = handed_.find(id);
                if (gone.empty() && handed != handed_.end() && handed->second.run == runs_ &&
                    taken.count(id) == 0 && discarded.count(id) == 0) {
                    gone = id;
                }
            }
        }
        return found;
    }

    // The messages in the journal's file as a kill -9 now would leave it:
    // copied between two tasks of each thread that writes it, as Crash does.
    std::optional<std::set<std::string>> FileAsACrashLeavesIt(bool send_thread_held) {
        std::shared_ptr<std::promise<void>> events;
        std::shared_ptr<std::promise<void>> send;
        if (event_thread_) {
            events = test::HoldThread(event_thread_);
        }
        if (!send_thread_held) {
            send = test::HoldThread(SendThread());
        }
        const auto copy = dir_.path() / "check" / "MessageJournal.db";
        CopyJournal(copy);
        if (send) {
            send->set_value();
        }
        if (events) {
            events->set_value();
        }
        return MessagesIn(copy);
    }

    std::set<std::string> TakenIds() const {
        std::set<std::string> ids;
        for (const auto& accepted : taliq_.accepted()) {
            ids.insert(accepted.id);
        }
        return ids;
    }

    // The messages with a discard line so far (a line is a message's last
    // word: kept in discarded_ between reads).
    std::set<std::string> DiscardedSoFar() {
        std::set<std::string> ids;
        for (const auto& line : log_->TextsSoFar()) {
            for (const auto& prefix : kDiscardLines) {
                if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0) {
                    ids.insert(IdAfter(line, prefix.size()));
                }
            }
        }
        return ids;
    }

    // ---- The scripted adoption window ----

    // Lets the journal's other holder go and holds the tick that opens the
    // journal right after the open, the adoption behind it, until the pause
    // returned goes. Null, with its problem, when the journal never opens.
    std::shared_ptr<Pause> LetTheHolderGoAndHoldTheOpen(LetGo& let_go) {
        auto opened = std::make_shared<Pause>();
        let_go.pauses.push_back(opened);
        run_.journal->AddOpenedListener([opened] { opened->Hold(); });
        holder_.reset();
        if (!opened->Reached(std::chrono::seconds(60))) {
            Problem("the journal never opened once its other holder let go");
            return nullptr;
        }
        return opened;
    }
    // Holds the next upload begun (that one only; the next go as before)
    // until the pause returned goes; it succeeds then.
    std::shared_ptr<Pause> HoldTheNextUpload(LetGo& let_go) {
        auto upload = std::make_shared<Pause>();
        let_go.pauses.push_back(upload);
        test::FakeFileSendingManager* files = run_.files.get();
        files->SetUpload([files, upload](const std::shared_ptr<model::KeltoFile>& file,
                                         ResultCallback callback) {
            files->SetUpload(nullptr);
            upload->Hold();
            auto result = test::FakeFileSendingManager::Success(*file);
            base::ThreadManager::Instance()->send_file_thread->Post(
                [callback = std::move(callback), result] { callback(result); });
        });
        return upload;
    }
    // The adoption began the held upload of `what` within a minute; else
    // the hold is taken off and the problem said.
    bool UploadBegan(const std::shared_ptr<Pause>& upload, const std::string& what) {
        if (upload->Reached(std::chrono::seconds(60))) {
            return true;
        }
        run_.files->SetUpload(nullptr);
        Problem("the adoption never began the upload of " + what);
        return false;
    }

    // A stop and a late start for a scripted phase, whose run goes on from
    // memory (the run before sent everything and stopped, so the mark it
    // left says the file holds nothing to send) and has logged in.
    bool StartLateSendingFromMemory(const std::string& phase) {
        if (!Restart(Start::kLate)) {
            return false;
        }
        if (held_back_) {
            Problem("the run before " + phase +
                    " sent everything and stopped, yet the next run, its journal held by another "
                    "program, holds back: no mark beside the file says it holds nothing to send");
            return false;
        }
        if (!WaitUntil([&] { return run_.login->IsLoggedIn(); })) {
            Problem("the run of " + phase + " never logged in");
            return false;
        }
        return true;
    }

    // Once the quiet phase has sent everything: a stop, and a run whose
    // journal another program holds, so it opens late. Before it opens, a
    // few messages are sent from memory (one, with another place in flight,
    // waits on the wire for its answer). The holder lets go; the tick that
    // opens the journal posts the adoption and is held right there (the
    // journal's opened listener, on the send thread, after the manager's),
    // so the adoption waits while KELTO hands over the first message of a
    // conversation, an attachment: its record waits a moment for the
    // adoption (adoption_wait), is refused and goes on in memory. Events one
    // by one: the tick goes on, the adoption takes that message from what
    // was handed over and begins its upload, which the file manager's upload
    // hook holds on the send thread, inside the adoption before it writes
    // what memory holds; the conversation's next messages (and others') are
    // handed over meanwhile, after its cut. Events batched: those are handed
    // over while the tick is still held, and their commit hands them to the
    // send thread behind the adoption. Then the adoption runs, and the
    // conversation's next message is handed over. The first send waits at
    // Taliq for its answer, so nothing behind it in its conversation has been
    // sent when the file is read (FileKeepsOrder, after each step); three
    // ticks after the adoption nothing is in memory only (NothingInMemoryOnly).
    void AdoptionWindow() {
        const auto draw = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(adoption_random_);
        };
        const bool batched = event_thread_ != nullptr;
        const int before = draw(0, 2);
        const bool wire_held = draw(0, 1) == 1 && settings_.max_in_flight >= 2;
        const Kind first_kind = draw(0, 1) == 0 ? Kind::kFile : Kind::kImage;
        const int same = draw(1, 2);
        const int others = draw(0, 2);
        ++(batched ? coverage_.adoption_batched : coverage_.adoption_one_by_one);
        Note(std::string("scripted adoption window, events ") +
             (batched ? "batched" : "one by one"));
        if (!StartLateSendingFromMemory("the adoption window")) {
            return;
        }
        // The first conversation is the one cut; the others come and go
        // around it, the third also on the wire when it opens.
        const std::array<std::string, 3> conversations = {"window1", "window2", "window3"};
        std::ostringstream line;
        line << "before the journal opens:";
        std::vector<std::string> sent;
        for (int i = 0; i < before; ++i) {
            sent.push_back(HandScripted(conversations[static_cast<std::size_t>(draw(0, 1))],
                                        draw(0, 1) == 0 ? Kind::kText : Kind::kFile, line));
        }
        std::shared_ptr<peer::AnswerGate> wire_gate;
        if (wire_held) {
            wire_gate = taliq_.HoldNext(conversations[2]);
            sent.push_back(HandScripted(conversations[2], Kind::kText, line));
            line << " (its answer held)";
        }
        WaitForEvents();
        if (!sent.empty()) {
            Note(line.str());
        }
        const auto settled = [&] {
            const std::uint64_t on_wire = wire_held ? 1 : 0;
            return std::all_of(sent.begin(), sent.end(),
                               [&](const std::string& id) { return Taken(id); }) &&
                   (!wire_gate || wire_gate->waiting() == 1) && InFlightExactly(on_wire) &&
                   run_.manager->counters().queued == on_wire;
        };
        if (!WaitUntil(settled, std::chrono::seconds(60))) {
            Problem("what the adoption window's run took before the journal opened was never sent");
            return;
        }

        const auto first_gate = taliq_.HoldNext(conversations[0]);
        LetGo let_go;
        Note("the other holder lets go: the tick opening the journal is held, the adoption behind");
        const auto opened = LetTheHolderGoAndHoldTheOpen(let_go);
        if (!opened) {
            return;
        }
        FileKeepsOrder("the journal open, its adoption waiting", true);
        line.str("");
        line << "while the adoption waits:";
        const std::string first = HandScripted(conversations[0], first_kind, line);
        WaitForEvents();
        FileKeepsOrder("once " + first + " was handed over", true);
        std::shared_ptr<Pause> upload;
        if (!batched) {
            Note(line.str());
            upload = HoldTheNextUpload(let_go);
            opened->Go();
            if (!UploadBegan(upload, first)) {
                return;
            }
            ++coverage_.adoption_cut;
            line.str("");
            line << "the adoption took " << first << ", its upload holds it; meanwhile:";
        }
        for (int i = 0; i < same; ++i) {
            HandScripted(conversations[0], Kind::kText, line);
        }
        for (int i = 0; i < others; ++i) {
            HandScripted(conversations[static_cast<std::size_t>(draw(1, 2))],
                         draw(0, 1) == 0 ? Kind::kText : Kind::kImage, line);
        }
        WaitForEvents();
        Note(line.str());
        FileKeepsOrder("while the adoption waits", true);
        (upload ? upload : opened)->Go();
        if (!WaitUntil([&] { return !run_.journal->AwaitingAdoption(JournalDirection::kToTaliq); },
                       std::chrono::seconds(60))) {
            Problem("the journal that opened late was never adopted");
            return;
        }
        FileKeepsOrder("once adopted");
        line.str("");
        line << "once adopted:";
        HandScripted(conversations[0], Kind::kText, line);
        if (others > 0) {
            HandScripted(conversations[1], Kind::kText, line);
        }
        WaitForEvents();
        Note(line.str());
        FileKeepsOrder("after what was handed over once adopted");
        LetRun(3);
        Note("let run 3 ticks");
        NothingInMemoryOnly("three ticks after the adoption, with the disk's room");
        if (!problems_.empty()) {
            return;
        }
        taliq_.Release(first_gate);
        if (wire_gate) {
            taliq_.Release(wire_gate);
        }
        Quiet();
    }

    // ---- The scripted slow answer ----

    // Once the quiet phase has sent everything: a text Taliq refuses for good
    // waits in negative retrying at the back of its conversation; an account
    // reload sends it again, and Taliq holds its answer. A fresh text of the
    // conversation starts ahead of it and waits for its wire; the clock moves
    // past the slow-attempt time and ticks run (an upload that slow no longer
    // holds its conversation, but a text waiting for the wire is no upload);
    // more texts come behind. Then the answer goes (refused again) and Taliq
    // refuses the first text once: the texts still arrive in their order,
    // which the end's order check sees (it excuses only attachments and texts
    // in negative retrying). The first text starts beside the refused one
    // only with a second place in flight and room for both in memory.
    void SlowAnswer() {
        const int behind = std::uniform_int_distribution<int>(1, 3)(slow_random_);
        if (settings_.max_in_flight < 2 || settings_.max_queue_items < 2) {
            return;
        }
        ++coverage_.slow_answers;
        Note("scripted slow answer, " + std::to_string(behind) + " texts behind the first");
        const std::string conversation = "slow";
        std::ostringstream line;
        line << "burst:";
        const std::string refused =
            HandScripted(conversation, Kind::kText, line, std::string(kRefusedForGood));
        WaitForEvents();
        Note(line.str());
        // Refused, and on each immediate retry: in negative retrying, it waits
        // for its conversation's next start.
        const std::size_t tries = 1 + MessageSendingOptions{}.immediate_retries;
        if (!WaitUntil([&] { return taliq_.RequestsOf(refused) >= tries && InFlightExactly(0); },
                       std::chrono::seconds(60))) {
            Problem(refused + " never went into negative retrying");
            return;
        }
        const auto gate = taliq_.HoldNext(conversation);
        Note("accounts reloaded: " + refused + " goes on the wire again, its answer held");
        Reload();
        if (!gate->WaitUntilWaiting(1, std::chrono::seconds(60))) {
            Problem(refused + " never went on the wire again");
            return;
        }
        line.str("");
        line << "burst:";
        const std::string first = HandScripted(conversation, Kind::kText, line);
        WaitForEvents();
        Note(line.str());
        if (!WaitUntil([&] { return run_.manager->counters().waiting_for_wire == 1; },
                       std::chrono::seconds(60))) {
            Problem(first + " never waited for the wire of " + refused);
            return;
        }
        ++coverage_.slow_waited;
        const auto past = MessageSendingOptions{}.slow_attempt + std::chrono::seconds(1);
        clock_->Advance(past);
        LetRun(2);
        Note("clock jumps " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(past).count()) +
             " ms, past the slow-attempt time; let run 2 ticks");
        line.str("");
        line << "burst:";
        std::vector<std::string> texts = {first};
        for (int i = 0; i < behind; ++i) {
            texts.push_back(HandScripted(conversation, Kind::kText, line));
        }
        WaitForEvents();
        test::DrainThread(SendThread());
        Note(line.str());
        FileKeepsOrder("with texts behind the held answer");
        taliq_.RefuseNext(first);
        Note("the held answer goes (" + refused + " refused again); Taliq refuses " + first +
             " once");
        taliq_.Release(gate);
        // Sent, or taken by the journal's bound with their line.
        const auto all_done = [&] {
            const auto taken = TakenIds();
            const auto discarded = DiscardedSoFar();
            return std::all_of(texts.begin(), texts.end(), [&](const std::string& id) {
                return taken.count(id) != 0 || discarded.count(id) != 0;
            });
        };
        if (!WaitUntil(all_done, std::chrono::seconds(60))) {
            Problem("the texts behind " + refused + " were never all sent");
            return;
        }
        FileKeepsOrder("once the texts were sent");
        // Only the negative-retry limit ends the refused one: the quiet
        // phase's next start of it discards it.
        const auto limit = MessageSendingOptions{}.negative_retry_limit + std::chrono::seconds(1);
        clock_->Advance(limit);
        Note("clock jumps " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
             " ms, past the negative-retry limit");
        Quiet();
    }

    // ---- The scripted stop after a blip ----

    // Once the quiet phase has sent everything: a stop, and a run whose
    // journal another program holds (the stop before left it nothing to
    // send: the run sends from memory). Texts of a few conversations meet
    // Taliq answering 503 to every send and wait on its outage, in memory
    // only, as the stop comes; Taliq answers again right after the stop's
    // first try. The stop hands everything on within its wait: it says none
    // is lost, and the checks at the end find each sent once, in order.
    void StopAfterABlip() {
        ++coverage_.stop_phases;
        Note("scripted stop after a blip");
        if (!Restart(Start::kLate)) {
            return;
        }
        if (held_back_) {
            Note("  (the file may hold older messages: nothing is sent before the stop)");
            return;
        }
        taliq_.SetMood(kEvery503);
        Note("Taliq answers 503 to every send");
        const auto before = run_.manager->counters();
        const int conversations = std::uniform_int_distribution<int>(1, 3)(stop_random_);
        std::ostringstream line;
        line << "burst:";
        std::size_t texts = 0;
        for (int conversation = 0; conversation < conversations; ++conversation) {
            const int count = std::uniform_int_distribution<int>(1, 3)(stop_random_);
            for (int n = 0; n < count; ++n, ++texts) {
                HandScripted("blip" + std::to_string(conversation), Kind::kText, line);
            }
        }
        WaitForEvents();
        Note(line.str());
        if (!WaitUntil(
                [&] {
                    const auto now = run_.manager->counters();
                    return now.unreachable_failures > before.unreachable_failures &&
                           now.queued == texts && InFlightExactly(0);
                },
                std::chrono::seconds(60))) {
            Problem("the texts of the stop after a blip never waited on Taliq's outage");
            return;
        }
        const auto failures = run_.manager->counters().unreachable_failures;
        const std::size_t lines_before = log_->TextsSoFar().size();
        std::atomic<bool> ended{false};
        std::thread back([&] {
            WaitUntil(
                [&] {
                    return run_.manager->counters().unreachable_failures > failures ||
                           ended.load();
                },
                std::chrono::seconds(60));
            taliq_.SetMood(kMoods[0].weights);
        });
        const auto began = Clock::now();
        const bool stopped = StopRun("at the stop after a blip");
        const auto took = Clock::now() - began;
        ended = true;
        back.join();
        Note("stopped; Taliq answered again after the stop's first try");
        if (!stopped) {
            return;
        }
        if (took < kStopWait) {
            ++coverage_.stops_handed_on;
            const auto lines = log_->TextsSoFar();
            for (std::size_t at = lines_before; at < lines.size(); ++at) {
                if (lines[at].find("lost with the stop") != std::string::npos) {
                    Problem("the stop after a blip, Taliq answering within its wait: " +
                            lines[at]);
                }
            }
        } else {
            Note("  (the stop's wait ran out: a slow machine)");
        }
        if (StartRun(Start::kPlain)) {
            Quiet();
        }
    }

    // ---- The scripted own backlog ----

    // Once the quiet phase has sent everything: a run whose journal's bound is
    // far; Taliq answers 503 to every send while KELTO hands over texts of
    // three conversations until the
    // journal's own records fill its disk (it says it is short), and more
    // that memory alone holds. Half the seeds stop then: the stop ends within
    // its wait, and only what memory held may be lost, counted by its line.
    // Then Taliq answers: everything else goes once, in order, the file
    // drains to nothing and the journal is short no longer.
    void OwnBacklog() {
        ++coverage_.own_phases;
        Note("scripted own backlog");
        // A run whose journal's bound is far: its disk fills before that.
        journal_options_.max_items = 1'000'000;
        if (!Restart(Start::kPlain)) {
            return;
        }
        taliq_.SetMood(kEvery503);
        Note("Taliq answers 503 to every send");
        std::ostringstream unused;
        std::vector<std::string> unchecked;
        std::size_t texts = 0;
        std::size_t beyond = 0;
        for (; beyond < kOwnBeyondFull && texts < kOwnMostTexts; ++texts) {
            unchecked.push_back(
                HandScripted("own" + std::to_string(texts % 3), Kind::kText, unused, "bob", kOwnTextPad));
            if (texts % 50 == 49) {
                WaitForEvents();
                if (!journal_failed_in_run_ && run_.journal->IsShort()) {
                    // Those handed since the last look may have met it full,
                    // and stay in memory only.
                    journal_failed_in_run_ = true;
                    for (const std::string& id : unchecked) {
                        handed_[id].met_full_disk = true;
                    }
                    memory_only_allowance_ += unchecked.size();
                }
                unchecked.clear();
            }
            beyond += journal_failed_in_run_ ? 1 : 0;
        }
        WaitForEvents();
        Note("burst: " + std::to_string(texts) + " texts of three conversations, " +
             std::to_string(run_.journal->Count(JournalDirection::kToTaliq)) + " in the file");
        if (beyond < kOwnBeyondFull) {
            Problem("the journal's own backlog never filled its disk");
            return;
        }
        if (std::bernoulli_distribution(0.5)(own_random_)) {
            ++coverage_.own_stops;
            const auto began = Clock::now();
            if (!StopRun("with the journal's own backlog filling its disk")) {
                return;
            }
            const auto took = Clock::now() - began;
            Note("stopped in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                 " ms");
            if (took > kStopWait + std::chrono::seconds(3)) {
                Problem("a stop on a disk the journal's own backlog filled took " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                        " ms");
            }
            if (!StartRun(Start::kPlain)) {
                return;
            }
        }
        Quiet();
        if (!problems_.empty()) {
            return;
        }
        run_.journal->TryReopen();
        if (run_.journal->Count(JournalDirection::kToTaliq) != 0 || run_.journal->IsShort()) {
            Problem("the journal's own backlog did not drain: " +
                    std::to_string(run_.journal->Count(JournalDirection::kToTaliq)) +
                    " left in the file" + (run_.journal->IsShort() ? ", still short" : ""));
            return;
        }
        ++coverage_.own_drained;
    }

    // ---- The scripted answer behind the adoption ----

    // Once the quiet phase has sent everything (events one by one, a second
    // place in flight): a stop, and a run whose journal another program
    // holds, which sends from memory. An attachment of one conversation
    // begins its upload, held. The holder lets go; the tick that opens the
    // journal is held with the adoption queued behind it. The held upload
    // fails (its file missing from the store, or its server out of reach):
    // its answer is queued behind the adoption, and a hold of the send thread
    // behind that. KELTO hands over an attachment of a second conversation:
    // refused a key, it waits in the inbox, its hand-over's take queued behind
    // the hold. The tick goes on, and the adoption takes that attachment and
    // begins its upload, which the upload hook holds inside the adoption.
    // Meanwhile KELTO hands over the second conversation's next messages (and
    // a third's): refused too, and after the adoption took the inbox, they are
    // memory-only tails that would wait for that take. The adoption ends; the
    // failure's task takes them. Right after it (the hold), the disk with
    // room, nothing the run took is in memory only (NothingInMemoryOnly).
    // Half the time the process is killed right there: none of the messages
    // handed over since the stop is lost.
    void AnswerBehindAdoption() {
        if (event_thread_ || settings_.max_in_flight < 2) {
            // Batched, a message reaches the send thread in its batch's own
            // task, never through an inbox another task takes; and the
            // failing upload and the adoption's need a place each.
            return;
        }
        const auto draw = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(answer_random_);
        };
        const bool missing = draw(0, 1) == 0;
        const Kind failing_kind = missing           ? Kind::kMissingFile
                                  : draw(0, 1) == 0 ? Kind::kFile
                                                    : Kind::kImage;
        const Kind adopted_kind = draw(0, 1) == 0 ? Kind::kFile : Kind::kImage;
        const int same = draw(1, 2);
        const int others = draw(0, 2);
        const bool crash = draw(0, 1) == 1;
        ++coverage_.answer_phases;
        Note(std::string("scripted answer behind the adoption: an upload's failure (its file ") +
             (missing ? "missing from the store" : "server out of reach") + ")" +
             (crash ? ", a kill right after it" : ""));
        if (!StartLateSendingFromMemory("the answer behind the adoption")) {
            return;
        }
        const std::array<std::string, 3> conversations = {"answer1", "answer2", "answer3"};
        std::ostringstream line;
        line << "before the journal opens:";
        run_.files->SetHold(true);
        const std::string failing = HandScripted(conversations[0], failing_kind, line);
        line << " (its upload held)";
        Note(line.str());
        std::vector<std::string> ids = {failing};
        if (!WaitUntil([&] { return run_.files->held() == 1 && InFlightExactly(1); },
                       std::chrono::seconds(60))) {
            run_.files->SetHold(false);
            run_.files->Release();
            Problem("the upload of " + failing + " never began before the journal opened");
            return;
        }
        run_.files->SetHold(false);

        LetGo let_go;
        const auto opened = LetTheHolderGoAndHoldTheOpen(let_go);
        if (!opened) {
            return;
        }
        // Its failure reaches the send thread behind the adoption.
        uploads_fail_.store(!missing);
        run_.files->Release();
        test::DrainThread(base::ThreadManager::Instance()->send_file_thread);
        uploads_fail_.store(false);
        auto after_answer = std::make_shared<Pause>();
        let_go.pauses.push_back(after_answer);
        SendThread()->Post([after_answer] { after_answer->Hold(); });
        Note("the other program lets go: the tick opening the journal is held, behind it the "
             "adoption, the failure of " + failing + "'s upload and a hold");

        const auto upload = HoldTheNextUpload(let_go);
        line.str("");
        line << "while the adoption waits:";
        const std::string adopted = HandScripted(conversations[1], adopted_kind, line);
        Note(line.str());
        ids.push_back(adopted);
        FileKeepsOrder("once " + adopted + " was handed over", true);
        opened->Go();
        if (!UploadBegan(upload, adopted)) {
            return;
        }
        // Read inside the adoption: a tick from here on would take the
        // tails before the failure's task.
        const std::uint64_t ticks = run_.manager->counters().timer_waits_ended;
        line.str("");
        line << "the adoption took " << adopted << ", its upload holds it; meanwhile:";
        for (int i = 0; i < same; ++i) {
            ids.push_back(
                HandScripted(conversations[1], draw(0, 1) == 0 ? Kind::kText : Kind::kImage, line));
        }
        for (int i = 0; i < others; ++i) {
            ids.push_back(
                HandScripted(conversations[2], draw(0, 1) == 0 ? Kind::kText : Kind::kImage, line));
        }
        Note(line.str());
        FileKeepsOrder("while the adoption waits", true);
        upload->Go();
        if (!after_answer->Reached(std::chrono::seconds(60))) {
            Problem("the send thread never came past the failure of " + failing + "'s upload");
            return;
        }
        const bool took = run_.manager->counters().timer_waits_ended == ticks;
        Note(std::string("the adoption ends; the failure of ") + failing + "'s upload " +
             (took ? "takes the tails" : "comes after a tick took the tails") +
             ", and the send thread is held right after it");
        const std::string when =
            "right after the failure of " + failing + "'s upload, queued behind the adoption";
        FileKeepsOrder(when, true);
        if (run_.journal->IsShort()) {
            Note("  (the journal's disk is short: nothing need be in the file)");
        } else {
            NothingInMemoryOnly(when, true);
        }
        if (took) {
            ++coverage_.answer_took_tails;
            coverage_.answer_crashes += crash ? 1 : 0;
        }
        if (!problems_.empty()) {
            return;
        }
        if (!crash) {
            after_answer->Go();
            Quiet();
            return;
        }
        const std::size_t crashes = crashes_.size();
        Crash(after_answer, Start::kPlain);
        if (crashes_.size() == crashes) {
            return;
        }
        const CrashRecord& record = crashes_.back();
        if (!record.in_file) {
            Problem("the journal's file a kill left " + when + " could not be read");
            return;
        }
        discarded_ = DiscardedSoFar();
        for (const std::string& id : ids) {
            if (record.in_file->count(id) == 0 && record.taken.count(id) == 0 &&
                discarded_.count(id) == 0) {
                Problem(id + ": lost to a kill " + when);
            }
        }
        if (problems_.empty()) {
            Quiet();
        }
    }

    // ---- The end: the invariants ----

    std::vector<std::string> Finish() {
        if (run_.manager) {
            Stop("at the end");
            EndRun();
        }
        ReleaseHolder();
        if (!problems_.empty()) {
            // Stuck: the checks below would only repeat it.
            all_lines_ = log_->Texts();
            return problems_;
        }
        if (auto left = MessagesIn(journal_options_.file)) {
            if (!left->empty()) {
                std::string ids;
                for (const auto& id : *left) {
                    ids += " " + id;
                }
                Problem("the journal's file still holds" + ids);
            }
        } else {
            Problem("the journal's file could not be read at the end");
        }
        all_lines_ = log_->Texts();
        const auto lines = LinesOfLiveRuns(all_lines_);
        CheckMessages(lines);
        for (const auto& [epoch, line] : lines) {
            if (line.find(kTickCheck) != std::string::npos) {
                Problem("the tick's check had to act: " + line);
            }
        }
        for (const auto& problem : taliq_.problems()) {
            Problem(problem);
        }
        for (const auto& problem : hold_back_.problems()) {
            Problem(problem);
        }
        if (taliq_.most_open() > settings_.max_in_flight) {
            Problem("Taliq held " + std::to_string(taliq_.most_open()) +
                    " requests at once, bound " + std::to_string(settings_.max_in_flight));
        }
        return problems_;
    }

    // Leaves out what runs wrote after they crashed; the rest with the
    // number of moments of lost answers before each line.
    // Also notes, for the failure report, what each crash found on the wire
    // and which discard lines the crashed run wrote after it.
    std::vector<std::pair<int, std::string>> LinesOfLiveRuns(
        const std::vector<std::string>& lines) {
        std::vector<std::pair<int, std::string>> live;
        bool crashed = false;
        int epoch = 0;
        // The senders whose message is on the wire, by their address.
        std::map<std::string, std::string> on_wire;
        for (const auto& line : lines) {
            if (line.compare(0, kSenderLine.size(), kSenderLine) == 0 && !crashed) {
                const std::string sender = line.substr(kSenderLine.size(), line.find(' ', kSenderLine.size()) - kSenderLine.size());
                const auto begin = line.find(kBeginSend);
                if (begin != std::string::npos) {
                    const auto id = line.substr(begin + kBeginSend.size());
                    on_wire[sender] = id.substr(0, id.find(','));
                } else {
                    on_wire.erase(sender);
                }
            }
            if (crashed) {
                for (const auto& prefix : kDiscardLines) {
                    if (line.compare(0, prefix.size(), prefix) == 0) {
                        std::string id = line.substr(prefix.size());
                        id.pop_back();
                        unwritten_lines_[id] = epoch;
                    }
                }
            }
            if (line.compare(0, kCrashLine.size(), kCrashLine) == 0) {
                crashed = true;
                ++epoch;
                for (const auto& [sender, id] : on_wire) {
                    on_wire_at_crash_[id] = epoch;
                }
                on_wire.clear();
            } else if (line.compare(0, kCutLine.size(), kCutLine) == 0 ||
                       line.compare(0, kStopLine.size(), kStopLine) == 0) {
                ++epoch;
            } else if (line.compare(0, kRunLine.size(), kRunLine) == 0) {
                crashed = false;
                on_wire.clear();
            } else if (!crashed) {
                live.emplace_back(epoch, line);
            }
        }
        return live;
    }

    void CheckMessages(const std::vector<std::pair<int, std::string>>& lines) {
        // What became of each message, in the order of the lines: Taliq taking
        // it, or its discard line, each with the moment of lost answers it
        // came after.
        std::map<std::string, std::vector<Outcome>> outcomes;
        std::set<std::string> negative;
        std::uint64_t lost_at_stops = 0;
        for (const auto& [epoch, line] : lines) {
            if (line.find(kLostAtStop) != std::string::npos) {
                // "[MessageSendingManager] <lost> of <held> messages ..."
                lost_at_stops += std::strtoull(line.c_str() + line.find(']') + 1, nullptr, 10);
            }
            if (line.compare(0, kClosedWithout.size(), kClosedWithout) == 0) {
                // "... without <records> recorded items and <removals> removals ..."
                lost_at_stops += std::strtoull(line.c_str() + kClosedWithout.size(), nullptr, 10);
            }
            if (line.compare(0, kNegativeLine.size(), kNegativeLine) == 0) {
                negative.insert(IdAfter(line, kNegativeLine.size()));
            }
            if (line.size() > kTakenLine.size() &&
                line.compare(0, kTakenLine.size(), kTakenLine) == 0) {
                outcomes[IdAfter(line, kTakenLine.size())].push_back({epoch, true});
            }
            for (std::size_t kind = 0; kind < kDiscardLines.size(); ++kind) {
                const auto& prefix = kDiscardLines[kind];
                if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0) {
                    const std::string id = IdAfter(line, prefix.size());
                    outcomes[id].push_back({epoch, false});
                    const auto handed = handed_.find(id);
                    if (handed == handed_.end() || !handed->second.scripted) {
                        ++coverage_.discards[kind];
                    }
                }
            }
        }
        std::map<std::string, std::vector<std::string>> arrivals;
        for (const auto& accepted : taliq_.accepted()) {
            arrivals[accepted.conversation].push_back(accepted.id);
            const auto handed = handed_.find(accepted.id);
            if (handed == handed_.end() || handed->second.scripted) {
                continue;
            }
            auto& counts =
                handed->second.file && accepted.text ? coverage_.notices : coverage_.taken;
            ++counts[static_cast<std::size_t>(handed->second.kind)];
        }
        std::set<std::string> discarded;
        for (const auto& [id, found] : outcomes) {
            if (std::any_of(found.begin(), found.end(),
                            [](const Outcome& one) { return !one.sent; })) {
                discarded.insert(id);
            }
        }
        // Every repeat, explained as a whole once all are known.
        std::vector<Repeat> repeats;
        for (const auto& [id, handed] : handed_) {
            const auto& found = outcomes[id];
            if (found.empty()) {
                if (LostInMemoryAtACrash(id, handed)) {
                    ++lost_at_crash_;
                } else if (handed.met_full_disk && lost_at_stop_ < lost_at_stops) {
                    ++lost_at_stop_;
                } else {
                    std::string why;
                    if (unwritten_lines_.count(id) != 0) {
                        // The run that crashed would have written its line later.
                        const int crash = unwritten_lines_[id];
                        why = " (taken from the file before the crash at moment " +
                              std::to_string(crash) + ", its discard line not yet written; " +
                              (on_wire_at_crash_.count(id) != 0 && on_wire_at_crash_[id] == crash
                                   ? "it was on the wire)"
                                   : "it was not on the wire)");
                    }
                    Problem(id + ": neither sent nor discarded" + why);
                }
                continue;
            }
            // The first outcome is the message's. A discard line is its last:
            // nothing is sent after it and no second line comes, whatever
            // happened to the disk. A later send, or a discard after a send,
            // must follow a moment that explains it.
            for (std::size_t later = 1; later < found.size(); ++later) {
                if (!found[later - 1].sent) {
                    Problem(id + (found[later].sent ? ": sent after its discard line: "
                                                    : ": two discard lines: ") +
                            History(found));
                    break;
                }
                repeats.push_back({id, found.front().epoch, found[later].epoch});
            }
        }
        const auto excuses = Excuses(losses_, repeats);
        std::set<std::string> unexplained;
        for (std::size_t at = 0; at < repeats.size(); ++at) {
            if (!excuses[at]) {
                unexplained.insert(repeats[at].id);
                continue;
            }
            const AnswersLost& loss = losses_[*excuses[at]];
            ++(loss.disk_trouble ? held_back_repeats_ : loss.crash ? repeats_ : cut_repeats_);
        }
        for (const auto& id : unexplained) {
            Problem(id + ": " + History(outcomes[id]) +
                    ", more than a crash, a cut connection or a full disk allows");
        }
        for (const auto& id : discarded) {
            if (handed_.count(id) == 0) {
                Problem("a discard line for " + id + ", which KELTO never handed over");
            }
        }
        // Each conversation in the order written, a repeat counted once. An
        // attachment whose upload the tick left behind as slow, and a text
        // refused into negative retrying, may come after later messages;
        // nothing comes before an earlier one otherwise, whichever run took
        // it: a run whose journal opened late sends nothing ahead of what the
        // file held of its conversation.
        // What a stop sent while its run's journal was not read back went
        // ahead of what the file may hold, as the stop said: not in the order.
        const std::set<std::string> sent_ahead = hold_back_.SentAhead();
        coverage_.sent_ahead_at_stops += sent_ahead.size();
        for (const auto& [conversation, ids] : arrivals) {
            // A message with a discard line is not in the order: a send of it
            // is one the checks above excused.
            std::set<std::string> seen = discarded;
            seen.insert(sent_ahead.begin(), sent_ahead.end());
            std::map<std::string, std::size_t> written;
            for (const auto& id : order_[conversation]) {
                written.emplace(id, written.size());
            }
            std::size_t latest = 0;
            std::string overtaker;
            for (const auto& id : ids) {
                if (!seen.insert(id).second) {
                    continue;
                }
                const std::size_t place = written[id];
                if (!overtaker.empty() && place < latest && !handed_[id].file &&
                    negative.count(id) == 0) {
                    std::string got;
                    for (const auto& one : ids) {
                        got += " " + one;
                    }
                    Problem("conversation " + conversation + " out of order at Taliq (" + id +
                            " after " + overtaker + "):" + got);
                    break;
                }
                if (overtaker.empty() || place > latest) {
                    latest = place;
                    overtaker = id;
                }
            }
        }
    }

    // The id a line names from `from` on, without its closing '.'.
    static std::string IdAfter(const std::string& line, std::size_t from) {
        std::string id = line.substr(from);
        if (!id.empty() && id.back() == '.') {
            id.pop_back();
        }
        return id;
    }

    // For a failure report: the outcomes, and the moments from the first to
    // the last.
    std::string History(const std::vector<Outcome>& found) const {
        std::ostringstream out;
        for (std::size_t i = 0; i < found.size(); ++i) {
            out << (i ? ", " : "") << (found[i].sent ? "sent" : "discarded") << " after moment "
                << found[i].epoch;
        }
        for (int moment = found.front().epoch;
             moment < found.back().epoch && moment < static_cast<int>(losses_.size()); ++moment) {
            const AnswersLost& loss = losses_[static_cast<std::size_t>(moment)];
            out << "; moment " << moment + 1 << ": " << loss.what
                << (loss.disk_trouble ? " with the journal's disk full" : "");
        }
        return out.str();
    }

    // A message the full disk left in memory only, not in the file a crash
    // left and not taken by Taliq before it: the crash took it.
    bool LostInMemoryAtACrash(const std::string& id, const HandedOver& handed) const {
        if (!handed.met_full_disk) {
            return false;
        }
        for (std::size_t crash = static_cast<std::size_t>(handed.crashes_before);
             crash < crashes_.size(); ++crash) {
            const auto& record = crashes_[crash];
            if (record.in_file && record.in_file->count(id) == 0 && record.taken.count(id) == 0) {
                return true;
            }
        }
        return false;
    }

public:
    std::size_t repeats() const { return repeats_; }
    std::size_t cut_repeats() const { return cut_repeats_; }
    std::size_t held_back_repeats() const { return held_back_repeats_; }
    std::size_t lost_at_crash() const { return lost_at_crash_; }
    std::size_t lost_at_stop() const { return lost_at_stop_; }
    const Coverage& coverage() const { return coverage_; }

private:
    std::mt19937_64 random_;
    // The scripted phases': drawing from them leaves random_, and so every
    // seed's random schedule, as it was.
    std::mt19937_64 script_random_;
    std::mt19937_64 adoption_random_;
    std::mt19937_64 slow_random_;
    std::mt19937_64 answer_random_;
    std::mt19937_64 stop_random_;
    std::mt19937_64 own_random_;
    const bool log_room_;
    // The scripted phases this seed runs whatever its draw.
    std::set<Phase> forced_;
    peer::CgiPeer& peer_;
    const network::NetworkSettings& network_;
    std::shared_ptr<ConfigManager> config_;
    HoldBack hold_back_;
    SimulatedTaliq taliq_;
    test::TempDir dir_{"ktq-sim"};
    std::optional<test::LogCapture> log_;
    std::optional<test::SmallDisk> disk_;
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    Settings settings_;
    MessageJournalOptions journal_options_;
    RunState run_;
    // Another program holding the journal's file, so a run's journal opens late.
    std::unique_ptr<test::JournalFileHolder> holder_;
    // The run's journal could not be opened at its start and may hold what
    // the run before did not send: the run holds back until it is read back.
    bool held_back_ = false;
    std::shared_ptr<base::AsioThread> event_thread_;
    int runs_ = 0;
    bool dave_ = true;
    bool refusing_ = false;
    bool disk_full_ = false;
    // The journal may have failed a write in this run (its disk filled, it
    // opened late), and how many messages came since.
    bool journal_failed_in_run_ = false;
    std::uint64_t memory_only_allowance_ = 0;
    bool uploads_held_ = false;
    std::atomic<bool> uploads_fail_{false};
    int messages_ = 0;
    std::uint64_t fetched_id_ = 0;
    std::vector<JournalKey> other_;
    std::map<std::string, HandedOver> handed_;
    std::map<std::string, std::vector<std::string>> order_;
    // Messages with a discard line, as the log last read said.
    std::set<std::string> discarded_;
    // The run whose journal a step last found writing, and the manager's
    // ticks then.
    int writing_run_ = 0;
    std::uint64_t writing_since_ = 0;
    std::vector<std::string> last_burst_;
    std::vector<CrashRecord> crashes_;
    // Crashes and cuts, in their order.
    std::vector<AnswersLost> losses_;
    std::vector<std::string> schedule_;
    std::vector<std::string> problems_;
    std::vector<std::string> all_lines_;
    // For the failure report: discard lines a crashed run wrote after its
    // crash, and what was on the wire at each crash, by moment.
    std::map<std::string, int> unwritten_lines_;
    std::map<std::string, int> on_wire_at_crash_;
    std::size_t repeats_ = 0;
    std::size_t lost_at_crash_ = 0;
    std::size_t lost_at_stop_ = 0;
    std::size_t cut_repeats_ = 0;
    std::size_t held_back_repeats_ = 0;
    Coverage coverage_;
    // When the disk last freed, in this run: wall time and the manager's ticks.
    Clock::time_point freed_at_;
    std::uint64_t freed_ticks_ = 0;
    int freed_run_ = 0;
};

TEST_F(MessageSendingSimulationTest, EveryMessageIsSentOnceInOrderOrDiscardedWithItsLine) {
    const std::uint64_t first = EnvNumber("TALIQ_SIM_FIRST_SEED", 1);
    const std::uint64_t seeds = EnvNumber("TALIQ_SIM_SEEDS", kDefaultSeeds);
    const std::set<Phase> forced = ForcedPhases();
    std::size_t failed = 0;
    std::size_t repeats = 0;
    std::size_t lost = 0;
    std::size_t lost_at_stops = 0;
    std::size_t cut_repeats = 0;
    std::size_t held_back = 0;
    Coverage coverage;
    const auto began = Clock::now();
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        World world(seed, peer_, settings_, config_, forced);
        const auto problems = world.Run();
        repeats += world.repeats();
        cut_repeats += world.cut_repeats();
        held_back += world.held_back_repeats();
        lost += world.lost_at_crash();
        lost_at_stops += world.lost_at_stop();
        coverage.Add(world.coverage());
        if (problems.empty()) {
            continue;
        }
        ++failed;
        std::ostringstream out;
        out << "seed " << seed << " failed (TALIQ_SIM_FIRST_SEED=" << seed
            << " TALIQ_SIM_SEEDS=1 replays it):\n";
        for (const auto& problem : problems) {
            out << "  ! " << problem << "\n";
        }
        out << "  Taliq: " << world.TaliqSummary() << "\n  schedule:\n";
        for (const auto& step : world.schedule()) {
            out << "    " << step << "\n";
        }
        if (EnvNumber("TALIQ_SIM_PRINT_LOG", 0) != 0) {
            out << "  log:\n";
            for (const auto& line : world.log()) {
                out << "    " << line << "\n";
            }
        }
        ADD_FAILURE() << out.str();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::printf("[ simulation ] seeds %llu..%llu: %zu failed, %zu repeats across crashes, %zu "
                "across cut connections and %zu of removals a full disk held back, %zu "
                "lost in memory at crashes and %zu at stops (full disk), %lld ms (%lld ms per "
                "seed)\n",
                static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + seeds - 1), failed, repeats, cut_repeats, held_back, lost,
                lost_at_stops,
                static_cast<long long>(took.count()),
                static_cast<long long>(seeds ? took.count() / static_cast<long long>(seeds) : 0));
    std::printf("[ simulation ] %s\n", coverage.Describe().c_str());
    if (seeds >= kSeedsReachingEveryKind) {
        for (const auto& kind : coverage.Missing()) {
            ADD_FAILURE() << "no seed reached this kind: " << kind;
        }
    }
}

// The excuses handed out as a whole: a repeat with a full disk between takes
// that, the rest share the crashes and cuts, each within what it allows.
TEST(RepeatExcusesTest, ExplainEveryRepeatWhenSomeAssignmentDoes) {
    const AnswersLost full_disk{.what = "a stop", .disk_trouble = true};
    struct Case {
        const char* name;
        std::vector<AnswersLost> losses;
        std::vector<Repeat> repeats;
        std::size_t unexplained;
    };
    const std::vector<Case> cases = {
        {"two held back, also last taken at a crash and a cut; a third only the cut explains",
         {{.what = "a crash", .crash = true, .in_flight = 1, .last_taken = {"a", "b"}},
          full_disk,
          {.in_flight = 1, .last_taken = {"a", "b", "c"}}},
         {{"a", 0, 3}, {"b", 0, 3}, {"c", 2, 3}},
         0},
        {"the first met takes the moment the second alone has",
         {{.what = "a crash", .crash = true, .in_flight = 1, .last_taken = {"a", "b"}},
          {.in_flight = 1, .last_taken = {"a"}}},
         {{"a", 0, 2}, {"b", 0, 1}},
         0},
        {"moved twice to make room",
         {{.in_flight = 1, .last_taken = {"a", "b", "c"}},
          {.in_flight = 1, .last_taken = {"a", "b"}},
          {.in_flight = 1, .last_taken = {"a"}}},
         {{"a", 0, 3}, {"b", 0, 2}, {"c", 0, 1}},
         0},
        {"one more than were in flight",
         {{.what = "a crash", .crash = true, .in_flight = 2, .last_taken = {"a", "b", "c"}}},
         {{"a", 0, 1}, {"b", 0, 1}, {"c", 0, 1}},
         1},
        {"one more than two moments allow",
         {{.what = "a crash", .crash = true, .in_flight = 1, .last_taken = {"a", "b", "c"}},
          {.in_flight = 1, .last_taken = {"a", "b", "c"}}},
         {{"a", 0, 2}, {"b", 0, 2}, {"c", 0, 2}},
         1},
        {"a message once per moment, however many were in flight",
         {{.what = "a crash", .crash = true, .in_flight = 3, .last_taken = {"a"}}},
         {{"a", 0, 1}, {"a", 0, 1}},
         1},
        {"a full disk explains any number",
         {full_disk, {.in_flight = 1, .last_taken = {"a"}}},
         {{"a", 0, 2}, {"a", 0, 2}, {"b", 0, 1}, {"c", 0, 1}},
         0},
        {"nothing in flight",
         {{.what = "a crash", .crash = true, .last_taken = {"a"}}},
         {{"a", 0, 1}},
         1},
        {"not among the last taken",
         {{.in_flight = 1, .last_taken = {"b"}}},
         {{"a", 0, 1}},
         1},
        {"moments before the first outcome or after the repeat explain nothing",
         {full_disk, {.in_flight = 2, .last_taken = {"a", "b"}}, full_disk},
         {{"a", 1, 2}, {"b", 1, 1}, {"c", 1, 2}},
         2},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        const auto excuses = Excuses(one.losses, one.repeats);
        ASSERT_EQ(excuses.size(), one.repeats.size());
        std::size_t unexplained = 0;
        std::map<std::size_t, std::uint64_t> used;
        std::set<std::pair<std::string, std::size_t>> once;
        for (std::size_t at = 0; at < excuses.size(); ++at) {
            const Repeat& repeat = one.repeats[at];
            bool disk_between = false;
            for (int moment = repeat.first; moment < repeat.epoch; ++moment) {
                disk_between =
                    disk_between || one.losses[static_cast<std::size_t>(moment)].disk_trouble;
            }
            if (!excuses[at]) {
                ++unexplained;
                EXPECT_FALSE(disk_between) << repeat.id;
                continue;
            }
            const std::size_t moment = *excuses[at];
            ASSERT_LT(moment, one.losses.size());
            EXPECT_LE(repeat.first, static_cast<int>(moment)) << repeat.id;
            EXPECT_LT(static_cast<int>(moment), repeat.epoch) << repeat.id;
            const AnswersLost& loss = one.losses[moment];
            // The counts tell a held-back repeat from one a crash or a cut lost.
            EXPECT_EQ(loss.disk_trouble, disk_between) << repeat.id;
            if (!loss.disk_trouble) {
                EXPECT_EQ(loss.last_taken.count(repeat.id), 1u) << repeat.id;
                EXPECT_TRUE(once.insert({repeat.id, moment}).second) << repeat.id;
                EXPECT_LE(++used[moment], loss.in_flight) << repeat.id;
            }
        }
        EXPECT_EQ(unexplained, one.unexplained);
    }
}

}  // namespace
}  // namespace taliq::logic
