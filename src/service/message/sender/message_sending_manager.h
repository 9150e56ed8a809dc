#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/managers/bridge_managers.h"
#include "service/message/journal/held_items.h"
#include "service/message/journal/message_journal.h"
#include "service/message/retry/outage.h"

namespace boost::system {
class error_code;
}
namespace taliq::base {
class MemoryTrimmer;
class Thread;
}
namespace taliq::model {
struct TaliqMessage;
}

namespace taliq::logic {

class MessageJournal;
class MessageSender;

struct MessageSendingOptions {
    using Clock = std::chrono::steady_clock;

    // The tick that frees a conversation from a slow attempt and restarts
    // delayed retries.
    Clock::duration tick_period = std::chrono::seconds(2);
    // An attempt still uploading its attachment this long no longer holds up
    // its conversation. A message on the wire holds it until its answer.
    Clock::duration slow_attempt = std::chrono::seconds(2);
    // An attachment that could not be read is tried again after this long.
    Clock::duration delayed_retry = std::chrono::seconds(2);
    // How long a refused message is retried before it is dropped.
    Clock::duration negative_retry_limit = std::chrono::seconds(3600);
    // Attempts right after a refusal, before the attachment gives way to a
    // notice text or the message goes into negative retrying.
    std::uint32_t immediate_retries = 2;
    // While Taliq (or its file servers) is out of reach: the wait before the
    // first retry, doubling after each failed round up to the longest.
    Clock::duration unreachable_first_retry = std::chrono::seconds(1);
    Clock::duration unreachable_longest_retry = std::chrono::seconds(60);
    // A message's own failures while other sends get through count toward
    // its refusal at most this often (retry_backoff.h).
    Clock::duration lone_failure_spacing = kLoneFailureSpacing;
    // No new attempt starts while this many are in flight.
    std::size_t max_in_flight = 10000;
    // A conversation holds this many items in memory. Without a journal it
    // drops a refused message instead of retrying it; with one, the rest of
    // the conversation waits in the journal.
    std::size_t max_queue_items = 2000;
    // The queues hold at most this many items in memory in all: a long outage
    // must not fill the memory. With a journal the rest waits there and comes
    // back in order as room frees; without one, while nothing can be sent,
    // the oldest are dropped.
    std::size_t max_waiting_items = 10000;
    // Steady time; tests move it by hand.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Where the queued items survive a stop or a crash; null: memory only.
    std::shared_ptr<MessageJournal> journal;
    // Items read from the journal at once when room frees.
    std::size_t journal_page = 256;
    // A stop waits this long at most for the answers of the messages on the
    // wire, so it need not send them again after the restart, and, where no
    // journal keeps what memory holds, for sending that (KeepForStop).
    std::chrono::milliseconds stop_answer_wait{5000};
    // A message taken in the moment between a late journal open and this
    // manager's reading it back waits this long at most for that reading, so
    // it is recorded behind what memory held (a longer wait records it in
    // memory only).
    std::chrono::milliseconds adoption_wait{5000};
    // The thread the KELTO message events come on (the UIThread). With a
    // journal, the messages of the events queued there one after another are
    // recorded in one transaction, committed by a task posted behind them,
    // and then handed to the send thread together. Null: each message is
    // committed before its handler returns.
    std::shared_ptr<base::Thread> event_thread;
    // A batch on the event thread is committed at this many messages at the
    // latest; at most this many recorded messages wait for the send thread's
    // next task without waking it.
    std::size_t max_batch = 64;
    // Told each time every queue has drained (nothing queued, waiting in the
    // journal or on the wire), so what a burst left in the allocator goes
    // back to the system; null: nothing is told.
    std::shared_ptr<base::MemoryTrimmer> memory_trimmer;
};

// Relays every message written in KELTO to Taliq. It listens to the KELTO
// message session, converts each message into Taliq messages, keeps one
// first-in-first-out queue per conversation with one attempt in flight each,
// removes receivers that are no KELTO accounts and retries failures by their
// kind (taliq_failure.h). An attempt whose upload takes longer than
// slow_attempt lets the next item of its conversation start (the tick), but a
// conversation never has more than one message on the wire: a message ready
// to go waits until the one before it has been answered. So a crash repeats
// at most one message per conversation.
// Failures:
// - A server out of reach (Taliq's sends; the CDN's uploads; Brel's uploads,
//   each an Outage of its own): the item keeps its place at the head of its
//   conversation and its counters, and the conversation waits. While the
//   server is away nothing else starts against it: when its wait (1 s
//   doubling to 60 s) ends, one waiting conversation tries, taking turns, and
//   when that gets through the rest follow at once. Only a call of the same
//   kind getting through ends the outage (an answered send; an upload to that
//   server); a send that could not reach Taliq at all also ends its wait at
//   any cgi answer. Nothing else wakes them (no tick, no login, no fetch), and
//   nothing is dropped or replaced for an outage, however long.
// - The message refused: twice at once at the head, then an attachment gives
//   way to a notice text in its place, and a text goes to the back of its
//   conversation (the later ones flow) and is retried whenever its queue
//   restarts, for up to an hour.
// - An expired session (-2): the message keeps its place and its conversation
//   waits for the login that follows the refresh.
//
// A message whose own answer keeps being a 5xx or unreadable while other
// sends get through (kLoneFailuresRefused of them, minutes apart) is taken as
// refused after all, so it cannot hold its conversation for ever.
//
// No message sits still while its servers answer: a conversation that holds
// messages is in flight, or waits on something that will wake it (Wait), or
// waits for a free place in flight, and those start in the order they were
// refused as places free. The journal is read whenever memory has room for
// it (after a send, a discard, the tick's write). The tick checks this as the
// last line of defence, with a line for anything it had to start.
//
// Once the service's stop has begun, nothing new goes on the wire: a message
// whose upload ends then, or that waits for its conversation's wire, stays in
// the journal (its transfer kept) and goes once after the restart.
//
// With a journal, a message from KELTO is converted and recorded on the
// UIThread (committed with the other events queued there, see event_thread)
// before it is handed to the send thread; one whose conversation has a
// message on the wire waits for that message's answer (or the tick, or
// max_batch others) to be taken, since it could not start before it. Each
// item leaves the journal when it is sent, refused for good (no receivers),
// dropped with its discard line, or replaced by its notice text. An answer's
// removal is committed as soon as the send thread has handled it, before the
// next item of its conversation goes on the wire: a crash repeats at most one
// item per conversation, the one in flight or the one just sent. The first
// Start puts the journal's items back into their queues, in order, before
// anything new. The queues hold at most max_waiting_items (max_queue_items
// per conversation) in memory; the rest waits in the journal and is read back
// in order as room frees, no key twice (HeldItems). A write that fails leaves
// the item in memory only, until the stop keeps it. A journal that opens late
// takes what memory held behind what it held itself, and each conversation
// goes on in that order (what is on its way already goes first). While it
// cannot be read, nothing is sent unless the run that last closed it left it
// holding nothing to send (its mark): otherwise a message taken now could
// reach Taliq ahead of an older one of its conversation in the file. Each item's
// attempt counts, and an attachment's transfer once it is done (so a retry
// after an outage sends the message again, not the file), are kept with it.
//
// Start, Stop and IsRunning are for the main thread (the UIThread, where the
// KELTO events come); the other listeners only post. Everything else (queues,
// attempts, accounts, the tick) runs on the "SendMessageThread", one task at
// a time, so it has no lock. Nothing is sent before the first login and the
// first account reload. Stop keeps the queues; in-flight attempts still
// complete.
class MessageSendingManager : public MessageSendingManagerInterface,
                              public std::enable_shared_from_this<MessageSendingManager> {
public:
    explicit MessageSendingManager(MessageSendingOptions options = {});
    ~MessageSendingManager() override;

    MessageSendingManager(const MessageSendingManager&) = delete;
    MessageSendingManager& operator=(const MessageSendingManager&) = delete;

    bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                    const std::shared_ptr<KeltoMessageSessionInterface>& message_session,
                    const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<FileSendingManagerInterface>& file_sending_manager,
                    const std::shared_ptr<DatabaseMonitorInterface>& database_monitor) override;
    void Start() override;
    void Stop() override;
    bool IsRunning() const override { return running_.load(); }
    // The service is stopping: from now on no attempt starts, while KELTO's
    // messages are still taken and answers still recorded. Main thread;
    // waits for the send thread.
    void BeginStop() override;
    // For the service's stop, once what the threads held has run: waits a
    // while (stop_answer_wait) for the answers of the messages on the wire,
    // then writes what is held in memory only into the journal, a journal
    // not open tried at once (and read back if it opens), a slice at a time
    // in their order until a slice is refused: on a full disk that one
    // refusal costs the stop, not a write per message. What it still cannot
    // keep (all of memory, with no journal) is sent, each conversation in
    // its order, within the same wait (logged: it may go ahead of older
    // messages the file holds), whatever each waited for (an outage's try,
    // its own backoff, a refusal's round, the login): all of it is tried at
    // once and again at each round of the stop (StopRounds: at most the
    // first step apart, the last in the wait's last half step). The stop
    // ends once all is handed on or the wait is over; how many Taliq did not
    // take is said, lost with the stop. Main thread; waits for the send
    // thread.
    void KeepForStop() override;

    // For tests and diagnostics, any thread.
    struct Counters {
        std::uint64_t attempts_started = 0;
        std::uint64_t attempts_finished = 0;
        // Items dropped for good (never sent).
        std::uint64_t dropped = 0;
        // Items in memory: in the queues, and attempts the tick left behind
        // until they end; and the most there ever were.
        std::uint64_t queued = 0;
        std::uint64_t most_queued = 0;
        // Every end of a tick's wait, also a cancelled or stale one.
        std::uint64_t timer_waits_ended = 0;
        // A tick's wait is pending.
        bool timer_armed = false;
        // Account reloads done.
        std::uint64_t account_reloads = 0;
        // Failed attempts by kind.
        std::uint64_t unreachable_failures = 0;
        std::uint64_t refused_failures = 0;
        // Rounds of retries after an outage (the timer, or Taliq seen back).
        std::uint64_t outage_retries = 0;
        // Waits of an outage that ran to their end, Taliq's and the file
        // servers'.
        std::uint64_t outage_waits_ended = 0;
        // Attempts started as the one try after an outage's wait.
        std::uint64_t probes = 0;
        // Messages ready for the wire that the stop kept for the restart.
        std::uint64_t held_for_stop = 0;
        // Messages ready to go that wait for their conversation's message on
        // the wire to be answered.
        std::uint64_t waiting_for_wire = 0;
        // Journal items read back into the queues (at the first Start and
        // as room frees).
        std::uint64_t journal_loaded = 0;
        // Reads of the journal made for those.
        std::uint64_t journal_reads = 0;
        // The first Start's recovery has run.
        bool recovered = false;
        // Conversations refused a place at the in-flight bound.
        std::uint64_t place_refusals = 0;
        // Conversations, and reads of the journal, that only the tick's last
        // line of defence started (WakeForgotten): 0 unless a path forgot.
        std::uint64_t woken_by_tick = 0;
    };
    Counters counters() const;

private:
    // What its log lines begin with.
    static constexpr std::string_view kTag = "[MessageSendingManager] ";

    using TimePoint = MessageSendingOptions::Clock::time_point;

    // The one state of a conversation that holds messages, when no attempt
    // of it is in flight: what will wake it. Every path that ends a wait
    // starts the conversation (StartNext), and a start that cannot go puts
    // it back in one of these, so no conversation sits still while its
    // servers answer. While nothing can be sent at all (no login or accounts
    // yet, stopped, stopping) every conversation waits for that instead:
    // the login, the reload or the Start restarts them all.
    enum class Wait {
        kTaliq = 0,  // an outage's try: its message's send
        kCdn = 1,    // its image's upload
        kBrel = 2,   // its other attachment's upload
        kLogin,      // the login after a refresh
        // Its head failed alone (a 503 to it while sends of others got
        // through): it waits its own backoff's timer, holding nobody else.
        kAlone,
        // Its head's attachment could not be read: the tick tries it again
        // after delayed_retry (any other start, earlier).
        kDelayed,
        // Every item is in negative retrying: tried again at the
        // conversation's next start (a new message, a login, an account
        // reload).
        kRefused,
        // Refused a place at the in-flight bound: started in the order
        // refused as places free (PlaceFreed).
        kPlace,
        // A message of it was discarded and its removal is not in the
        // journal's file yet (a full disk): nothing newer of it goes, so a
        // run that ends first leaves them all, in order, for the next. The
        // removal's line wakes it (DiscardWritten).
        kRemoval,
        // In flight, or starting now.
        kNone,
    };
    // One queued Taliq message with its retry state.
    struct SendMessageItem {
        // Start of the attempt in flight; none while no attempt is.
        std::optional<TimePoint> sendStartTime;
        std::shared_ptr<model::TaliqMessage> message;
        std::shared_ptr<model::KeltoFile> file;
        std::uint32_t retryCount = 0;
        // Not 0: the item is in negative retrying.
        std::int32_t negativeRetryCount = 0;
        std::optional<TimePoint> negativeRetryStartTime;
        // When an attempt failed because the attachment could not be read.
        std::optional<TimePoint> delayedRetryTime;
        // Failures that found its server away while calls of their kind got
        // through, and what the rule watches for the next.
        std::uint32_t loneFailures = 0;
        LoneFailureWatch lone;
        // Its last wait after a failure of its own (kAlone); none before one.
        std::optional<std::chrono::steady_clock::duration> aloneWait;
        // Taliq's cgi answers when its message went on the wire.
        std::uint64_t cgiAnswersAtSend = 0;
        // Its attachment's transfer (the message's file) is in the journal.
        bool transferKept = false;
        std::shared_ptr<std::int32_t> sendCounted = std::make_shared<std::int32_t>(0);
        // Order of arrival, over all queues.
        std::uint64_t sequence = 0;
        // Its journal item; 0 when it is in memory only.
        JournalKey journalKey = 0;
        // The journal's bound took it while an attempt was in flight: that
        // attempt may still deliver it, a failure drops it.
        bool discardedInFlight = false;
        // Its row, which the other direction's write took while this attempt
        // was under way: kept in the file until the attempt ends, so a crash
        // meanwhile leaves it to be sent, never gone with no line.
        JournalKey takenKey = 0;
        // Its message is on the wire: the conversation's one.
        bool onWire = false;
        // The tick took its slow upload off its queue: still counted in
        // queued_ until the attempt ends, so memory's bound holds when it
        // fails and goes back.
        bool leftBehind = false;
        // Its attempt is uploading the attachment: a failure now is the file
        // server's, a success a sign it answers.
        bool uploading = false;
        // Its attempt holds the one try of that server's outage, taken just
        // before its call there: the ticket goes back with the call's end.
        Wait probeSide = Wait::kNone;
        Outage::Ticket probe;
    };
    using ItemPtr = std::shared_ptr<SendMessageItem>;
    static constexpr std::size_t kServers = 3;
    // One conversation: items in the order they go, those in negative
    // retrying at the back.
    struct Queue {
        std::deque<ItemPtr> items;
        Wait wait = Wait::kNone;
        // Tells this kAlone wait's timer from an earlier one's.
        std::uint64_t aloneWaitId = 0;
        // Its place in placeOrder_ while it waits there (kPlace).
        std::uint64_t placeTurn = 0;
        // Ticks in a row that found it holding messages with nothing in
        // flight and nothing to wake it (WakeForgotten).
        std::uint32_t idleTicks = 0;
    };

    void OnKeltoMessage(const std::shared_ptr<model::KeltoMessage>& message);
    void OnLogin();
    void OnDatabaseChanged();

    // A converted item and its journal key (0: not recorded).
    struct NewItem {
        std::shared_ptr<model::TaliqMessage> message;
        std::shared_ptr<model::KeltoFile> file;
        JournalKey key = 0;
        // Not recorded behind (or as) an item the open journal failed to
        // write: counted in tails_.
        bool tail = false;
    };

    // A message recorded in the open batch, handed on once it is committed.
    struct Recorded {
        std::shared_ptr<model::KeltoMessage> message;
        std::vector<NewItem> items;
        std::vector<JournalItem> discarded;
    };

    void HandleKeltoMessage(const std::shared_ptr<model::KeltoMessage>& message);
    // UIThread: converts and records the message, then posts it.
    void RecordKeltoMessage(const std::shared_ptr<model::KeltoMessage>& message);
    void HandleRecorded(const std::shared_ptr<model::KeltoMessage>& message,
                        const std::vector<NewItem>& items, const std::vector<JournalItem>& discarded);
    // Event thread: commits the batch and hands its messages over.
    void CommitRecorded();
    // Hands a committed message to the send thread (any thread): into the
    // inbox, with a wake only when no answer is due to take it (its
    // conversation has no message on the wire), when the inbox is full, or
    // when nothing is converted.
    void HandOver(Recorded recorded);
    // Send thread: handles what the inbox holds, in order. `posted`: the
    // task HandOver posted, which a later hand-over need not post again; it
    // also writes the memory-only tails it took. Any other task that takes
    // the inbox (an answer's, the tick's) writes them before it ends
    // (KeepTakenTails); the adoption's and the stop's write all there is.
    void TakeRecorded(bool posted);
    static bool HasTail(const std::vector<NewItem>& items);
    // The tails taken since the last write go into the journal now.
    void KeepTakenTails();
    // Tails just taken go into the journal now rather than at the next tick,
    // so a kill -9 meanwhile does not lose them: unless the disk is short.
    // From the end of a task on the send thread: nothing else is half done.
    void KeepTailsNow();
    // Commits the removals written since the last commit, if any.
    void CommitRemovals();
    void CountReceived(const std::vector<NewItem>& items);
    void Enqueue(const std::vector<NewItem>& items);
    // The first Start, and a journal that opens later: what memory took
    // meanwhile into the journal, behind what it held, and the journal's
    // items back into their queues in that order.
    void Recover();
    // A journal that opened late: what KELTO handed over before is all here
    // (the event thread's batch sent before this, the inbox taken now), then
    // Recover, once.
    void AdoptLateJournal();
    // Posts AdoptLateJournal behind what the event thread handed over so far:
    // from the event thread after its batch, or straight to the send thread.
    void PostAdoption();
    // Memory's items not in the journal, in the order they were taken.
    std::vector<ItemPtr> MemoryOnly() const;
    // The item has its journal key: held, its attempt counts kept.
    void Keyed(const ItemPtr& item, JournalKey key);
    // Its attempt counts into the journal.
    void SaveAttempts(const SendMessageItem& item);
    // The attachment's transfer into the journal, once the upload is done.
    void KeepTransfer(SendMessageItem& item);
    // Memory's items not in the journal into it, for the stop; how many it
    // could not keep.
    std::size_t KeepMemoryOnly();
    // The stop's step once the wires are answered: the inbox taken, a
    // journal not open tried at once and read back if it opens, memory's
    // items kept in it. What it cannot keep starts for the wire (true), its
    // count in `held`.
    bool StartSendingForStop(std::size_t& held);
    // While the stop sends what memory alone holds: each such conversation
    // that waits for a time or an event of its own (its backoff, a refused
    // message's next round, its unreadable attachment's delay, the login)
    // starts now. The stop's rounds call it on its steps.
    void TryAgainForStop();
    // The stop still has something to wait for: an attempt in flight, or a
    // conversation holding what memory alone holds while the stop sends it.
    bool HandingOnForStop() const;
    // The conversation holds an item no journal keeps (in memory only):
    // while the stop sends those, it goes on, in its order.
    bool HoldsMemoryOnly(const Queue& queue) const;
    // The stop sends what memory alone holds: this conversation may start.
    bool SendsForStop(const Queue& queue) const;
    bool SendsForStop(const std::string& conversation_id) const;
    // A conversation with an item in memory only (its record failed) records
    // none of its later items either, so none of them goes into the journal
    // ahead of it. Any thread.
    bool HasMemoryOnlyTail(const std::string& conversation) const;
    // The send thread took `count` items of the conversation in memory only.
    void TakeMemoryOnly(const std::string& conversation, std::size_t count);
    // The conversations with items in memory only, each into the journal in
    // its order a slice at a time (one item at a time when a slice finds no
    // room), up to the first write that fails: the rest waits for the next
    // tick. Each records again once its tail is in and nothing of it in
    // memory only is still on its way here. The tick, while the journal
    // writes.
    void KeepMemoryOnlyTails();
    // Reads journal items into the queues while they have room, in order.
    // A start it makes may end at once and ask for a read again (an outage
    // holds the send back): that read runs once this one is done, never
    // inside it, whose place in skipped_ it would pull away.
    void Refill();
    void RefillOnce();
    // False when the key is in memory already: nothing is loaded twice.
    bool LoadFromJournal(const JournalItem& item, Queue& queue);
    bool HasRoom() const;
    // The room that makes a read of the journal worth it, for a bound of items
    // in memory: a quarter of it, at most a page.
    std::size_t WorthARead(std::size_t bound) const;
    void CountQueued();
    // The item leaves the journal: sent (true) or dropped, a dropped one's
    // `line` said once it has left the file (at once for one in memory only).
    void Finished(SendMessageItem& item, bool sent, DiscardLine line = {});
    // The attempt of an item the bound took while it was under way has
    // ended: its row leaves the file, and a failed one's `line` is said once
    // it has.
    void LeaveTaken(SendMessageItem& item, DiscardLine line = {});
    // The line, counting the message dropped when it is said.
    DiscardLine Counted(DiscardLine line) const;
    // The line of a discard of `key` in `conversation`, counted; once said,
    // the conversation hears of it (DiscardWritten).
    DiscardLine DiscardOf(const std::string& conversation, JournalKey key, DiscardLine line);
    // After a discard of `key`: its removal committed, and while the journal
    // still waits to write it, the conversation holds (Wait::kRemoval).
    void HoldUntilWritten(const std::string& conversation, JournalKey key);
    // A discard's removal is in the file: the conversation goes on once
    // none of its discards waits.
    void DiscardWritten(const std::string& conversation, JournalKey key);
    // The key leaves the journal: sent (true) or dropped. One the journal's
    // bound had taken already is remembered, so its discard notice, still to
    // come, passes by without a line.
    void LeaveJournal(JournalKey key, bool sent, DiscardLine line = {});
    // The item's attempt is in flight (true) or has ended without leaving the
    // journal: the journal's bound passes over its key meanwhile, so a crash
    // during the attempt leaves it in the file.
    void MarkUnderWay(const SendMessageItem& item, bool under_way);
    // The journal's bound took these items: they go from memory, and from
    // what waits in the journal, each with its line.
    // Those sent or dropped before the notice came pass by (LeaveJournal).
    void DropDiscarded(const std::vector<JournalItem>& taken);
    Queue& GetQueue(const std::string& conversation_id);
    // Also notes a login it finds missing: its notice (OnLogin) starts
    // what waited, and the tick's check leaves that to it.
    bool CanSend() const;
    // Starts the conversation's head, or puts the conversation where it will
    // be woken: the outage its first server is in, or the queue for a place
    // in flight. Nothing while it waits for something else.
    void StartNext(Queue& queue);
    // Refused a place (at the in-flight bound, or in the moment one frees
    // while others refused wait for it): behind the others refused, once.
    void WaitForPlace(Queue& queue);
    // The first conversation still waiting in placeOrder_ (those that moved
    // on are passed and taken off); null when none waits.
    Queue* FirstRefusedAPlace();
    // Whether a start with a free place is the conversation's turn: nobody
    // refused a place waits before it (it is the first of them), or its head
    // calls first the server whose try is being offered now.
    bool PlacesItsTurn(Queue& queue, const SendMessageItem& head);
    // Whether what the conversation waits for will wake it (the tick's
    // last line of defence asks).
    bool WillWake(const Queue& queue) const;
    // The tick's last line of defence: a conversation that holds messages,
    // has nothing in flight and nothing to wake it on two ticks in a row is
    // started, and the journal read while memory has room, each with its
    // line. Every path is meant to do this itself: a line here is a fault.
    void WakeForgotten();
    void SendItem(const ItemPtr& item);
    // The item's message is ready to go: `go` sends it now, or once the
    // conversation's message on the wire has been answered; while the
    // service stops, it stays for the restart.
    void OnReadyForWire(const ItemPtr& item, std::function<void()> go);
    // A message ready for the wire during the stop: its attempt ends here.
    void HoldForStop(const ItemPtr& item);
    // The item's message was answered: hands the wire to the next message
    // waiting for it in the conversation and returns the step that sends it
    // (to run once the answer's removal is committed), or none.
    std::function<void()> ReleaseWire(const ItemPtr& item);
    void RemoveInvalidAccounts(model::TaliqMessage& message) const;
    void OnItemFinished(const ItemPtr& item, const std::shared_ptr<Result>& result);
    // False when the queue must not be restarted by this failure. `probe`:
    // the ticket of the try the failed call held, if any.
    bool HandleFailure(const ItemPtr& item, const Result& result, Queue& queue,
                       Outage::Ticket probe);
    bool HandleRefused(const ItemPtr& item, const Result& result, Queue& queue);
    void ReplaceWithText(const ItemPtr& item, Queue& queue);
    // A new item: behind the others, ahead of those in negative retrying.
    void Append(Queue& queue, ItemPtr item);
    // A failed item back in its place by the order the messages were written
    // in (an item in negative retrying: at the back).
    void PutBack(Queue& queue, ItemPtr item);
    // Takes the item out of its queue wherever it is; false when it was not there.
    bool Remove(Queue& queue, const ItemPtr& item);
    // The item's attempt ended: out of its queue, or, left behind by the
    // tick, no longer counted in memory.
    void EndAttemptInMemory(Queue& queue, const ItemPtr& item);
    // The server the item's attempt is calling now, and the one its next
    // attempt calls first.
    static Wait SideOf(const SendMessageItem& item);
    static Wait FirstSideOf(const SendMessageItem& item);
    // The item's next attempt calls `side` (first, or after its upload).
    static bool Calls(const SendMessageItem& item, Wait side);
    Outage& OutageOf(Wait side);
    // The item starts watching its first server for the lone-failure rule.
    void Watch(SendMessageItem& item);
    // The server the item's failure found away is out: the conversation
    // waits for its outage when the item is its head (true); otherwise its
    // head says what it waits for. `probe`: the ticket of the try the failed
    // call held, if any.
    bool WaitFor(Queue& queue, const SendMessageItem& item, const Result& result,
                 Outage::Ticket probe);
    // The item is the conversation's head: what it waits for is what the
    // conversation waits for. An attempt the tick left behind, or one a
    // later start overtook, fails or is held behind an earlier item that
    // decides.
    static bool IsHead(const Queue& queue, const SendMessageItem& item);
    // For the tick's check's line.
    static const char* NameOf(Wait wait);
    // The conversation waits the item's own next backoff step (kAlone).
    void WaitAlone(Queue& queue, SendMessageItem& item);
    // A call of the server's kind got through: its outage is over, every
    // conversation waiting on it goes on.
    void SeenThrough(Wait side);
    // Every conversation that waits for `wait`, once more.
    void RetryWaiting(Wait wait);
    // The server's wait ended: the conversations waiting on it, from the one
    // after the last that tried, start in turn until one's call to the server
    // takes the try. False when none did and none will (nothing waits on
    // it, and no conversation refused a place calls it first).
    bool ProbeOne(Wait side);
    // A conversation that starts by itself (refused a place, held by a
    // discard not yet in the file, or waiting on another server's outage)
    // whose head calls `side` at all, or (with `waiting_on_it`) one waiting
    // on its outage: a try of it kept will be taken (Outage's held
    // conversations).
    bool WantsTry(Wait side, bool waiting_on_it);
    // The item's call to `side` goes now: whether it may, and the server's
    // try when it is the one of this step (kept with the item).
    Outage::Start TakeTry(SendMessageItem& item, Wait side);
    // The item's attempt ended holding a try no outcome was told of: the
    // server's next wait is armed.
    void EndProbe(SendMessageItem& item);
    // The ticket of a try no outcome was told of goes back: the next wait
    // is armed, or, when the attempt never `called` that server, the try
    // goes to the next that waits on it. A stale ticket does nothing.
    void GiveBack(Wait side, Outage::Ticket ticket, bool called);
    // The conversation's wire is the item's now: its message goes, or, while
    // Taliq's sends are away and the try is not its, it goes back to its
    // queue and the wire to the next message waiting for it.
    void GoOnWire(const ItemPtr& item, std::function<void()> go);
    // An attempt ended: below the in-flight bound, a try kept while it was
    // reached goes now, then the conversations refused a place, in order,
    // each taken off the line only by its start.
    void PlaceFreed();
    // The conversations refused a place start, in order, while places are
    // free and sending is possible (also when sends may start again).
    void StartRefusedAPlace();
    // Uploaded while Taliq's sends are away and not its turn: the attempt
    // ends here without a send, the item keeps its place (and its transfer)
    // and its conversation waits for the probe's outcome.
    void HoldForOutage(const ItemPtr& item);
    // Drops the oldest item no attempt holds, leaving the queue of `keep`
    // in place even when it empties; false when there was none.
    bool DropOldestWaiting(const std::string& keep);
    void ArmTimer();
    void OnTimer(const boost::system::error_code& error);
    void RetryAll();
    void ReloadAccounts();

    struct Timer;

    const MessageSendingOptions options_;
    std::shared_ptr<TaliqLoginSession> loginSession_;
    std::shared_ptr<KeltoMessageSessionInterface> keltoMessageSession_;
    std::shared_ptr<network::CgiSession> cgiSession_;
    std::shared_ptr<FileSendingManagerInterface> fileSendingManager_;
    std::shared_ptr<DatabaseMonitorInterface> databaseMonitor_;
    std::shared_ptr<base::Thread> thread_;
    std::atomic<bool> running_{false};
    // SendMessageThread only.
    std::map<std::string, Queue> queues_;
    std::map<ItemPtr, std::shared_ptr<MessageSender>> sending_;
    // Per conversation with a message on the wire: the messages ready to go
    // after it, in the order they became ready.
    struct Wire {
        std::deque<std::pair<ItemPtr, std::function<void()>>> waiting;
    };
    // Written on the send thread under inboxMutex_, read there without it:
    // HandOver reads which conversations have a message on the wire.
    std::map<std::string, Wire> wires_;
    std::unique_ptr<Timer> timer_;
    std::set<std::string> validAccounts_;
    std::uint64_t nextSequence_ = 0;
    // kAlone waits begun so far: their ids, unique over the manager's life.
    std::uint64_t aloneWaits_ = 0;
    // Taliq's sends, the CDN's uploads and Brel's uploads out of reach, by
    // Wait; and the conversation that last tried after each one's wait.
    std::array<std::unique_ptr<Outage>, kServers> outages_;
    std::array<std::string, kServers> lastProbed_;
    // The conversations refused a place at the in-flight bound (kPlace), in
    // the order refused, by their placeTurn: an entry whose queue has moved
    // on since is passed over.
    std::deque<std::pair<std::uint64_t, std::string>> placeOrder_;
    std::uint64_t placeTurns_ = 0;
    // The server whose due try ProbeOne offers now, kNone otherwise: the
    // conversation that takes it goes ahead of those refused a place (one
    // request of a step, the server's return).
    Wait tryOffered_ = Wait::kNone;

    // The journal, null without one.
    const std::shared_ptr<MessageJournal> journal_;
    // SendMessageThread only. The last key the refill passed (loaded, or
    // kept out because its conversation was full), and whether items may
    // wait in the journal beyond it.
    JournalKey cursor_ = 0;
    bool moreInJournal_ = false;
    bool recovered_ = false;
    // The journal's items in memory, queued or on their way.
    HeldItems<SendMessageItem> held_;
    // Keys up to cursor_ kept out of memory while their conversation was full.
    std::map<std::string, std::deque<JournalKey>> skipped_;
    // The login was seen missing and its notice has not come since; when
    // the tick first found it back (the session says logged in before its
    // listeners hear it).
    mutable bool loginNoticeDue_ = false;
    std::optional<std::chrono::steady_clock::time_point> loginBackAt_;
    // Refill is running; another read was asked for meanwhile.
    bool refilling_ = false;
    bool refillAgain_ = false;
    UnwrittenDiscards unwrittenDiscards_;
    // Keys sent or dropped after the journal's bound had taken them: its
    // notice of them is still to come and gets no line (each message has
    // one at most). Forgotten when it comes.
    std::set<JournalKey> takenAfterLeaving_;
    // Keys the journal's bound took while their message was still on its way
    // here (in the event thread's batch, or in the inbox behind its
    // conversation's answer): discarded with their line when the notice
    // came, and passed by when the message comes.
    std::set<JournalKey> takenOnItsWay_;
    // Whether the key's message has not been handed over yet: recorded since
    // the start, after the last one handed over, and not written here.
    bool OnItsWay(JournalKey key) const;
    // Items in memory only (their record failed) whose conversation has
    // older items waiting in the journal: they join their queue behind those.
    std::map<std::string, std::deque<ItemPtr>> behindJournal_;
    // What memory holds against its bound (HasRoom, the reads of the
    // journal): all it holds but what waits behind the journal in memory
    // only. Those have nowhere else to be (the journal could not take them)
    // and wait for older items the journal holds: counted, they would keep
    // those out of memory, and so themselves, for ever.
    std::size_t Bounded() const;
    // Moves what waits behind the journal into the queues where nothing of
    // its conversation waits there any more.
    void ReleaseBehindJournal();
    // What waits behind the journal and has been written into it since (its
    // conversation's first items there) leaves memory and waits in the
    // journal in its place: behind its conversation's skipped_ keys, or for
    // the read past the bound in all.
    void LeaveKeptToJournal();
    // Keys this thread wrote for items it then left to the journal: no
    // hand-over brings them, so the read past the bound does not stop at them
    // as at a message still on its way. Those up to cursor_ are passed.
    std::set<JournalKey> keptHere_;
    // The last key of a message handed over by the UIThread.
    JournalKey handedOverKey_ = 0;
    // Per conversation with items in memory only: how many the recording
    // threads left so, and how many of those the send thread took.
    struct MemoryOnlyTail {
        std::uint64_t issued = 0;
        std::uint64_t taken = 0;
    };
    mutable std::mutex tailsMutex_;
    std::map<std::string, MemoryOnlyTail> tails_;
    // The first key recorded since the start: a larger key is a message whose
    // post may not have come yet, which the refill must leave to it. Guards
    // the first record against a refill's read.
    mutable std::mutex liveMutex_;
    JournalKey liveFloor_ = 0;
    // Messages recorded and committed, not yet taken by the send thread. One
    // handed over without a wake had its conversation in wires_; the answer
    // that takes the conversation out of it takes the inbox afterwards.
    std::mutex inboxMutex_;
    std::vector<Recorded> inbox_;
    bool takePosted_ = false;
    // The late journal's adoption has taken the inbox: a message refused
    // before it and handed over after it is not in its write. Under
    // inboxMutex_, then tailsMutex_.
    bool adoptionTookInbox_ = false;
    // SendMessageThread only: the inbox's other buffer, so neither is
    // allocated again for every message.
    std::vector<Recorded> taken_;
    // Event thread only: recorded, not yet committed and handed over.
    std::vector<Recorded> recorded_;
    bool commitPosted_ = false;
    // SendMessageThread only: removals written and not yet committed.
    bool removalsToCommit_ = false;
    // SendMessageThread only: the service is stopping, no attempt starts.
    bool stopping_ = false;
    // SendMessageThread only: the stop sends what no journal can keep
    // (conversations holding items in memory only).
    bool sendingForStop_ = false;
    // SendMessageThread only: the journal could not be opened at the start
    // and may hold messages the last run did not send: nothing starts until
    // it has been read back, so a conversation's older messages go first.
    bool waitForJournal_ = false;
    // SendMessageThread only: a task took a memory-only tail from the inbox;
    // it is written before that task ends (KeepTakenTails).
    bool tailsTaken_ = false;

    std::atomic<std::uint64_t> attemptsStarted_{0};
    std::atomic<std::uint64_t> attemptsFinished_{0};
    // Counted as each discard line is said, on whichever thread the journal
    // says it: shared with the lines, which may outlive the manager.
    const std::shared_ptr<std::atomic<std::uint64_t>> dropped_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> mostQueued_{0};
    std::atomic<std::uint64_t> timerWaitsEnded_{0};
    std::atomic<bool> timerArmed_{false};
    std::atomic<std::uint64_t> accountReloads_{0};
    std::atomic<std::uint64_t> unreachableFailures_{0};
    std::atomic<std::uint64_t> refusedFailures_{0};
    std::atomic<std::uint64_t> outageRetries_{0};
    std::atomic<std::uint64_t> outageWaitsEnded_{0};
    std::atomic<std::uint64_t> probes_{0};
    std::atomic<std::uint64_t> heldForStop_{0};
    std::atomic<std::uint64_t> journalLoaded_{0};
    std::atomic<std::uint64_t> journalReads_{0};
    std::atomic<std::uint64_t> waitingForWire_{0};
    std::atomic<bool> recoveredFlag_{false};
    std::atomic<std::uint64_t> wokenByTick_{0};
    std::atomic<std::uint64_t> placeRefusals_{0};
};

}  // namespace taliq::logic
