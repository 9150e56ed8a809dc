#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/protocol/model/taliq_message.h"
#include "service/logupload/log_uploader.h"
#include "service/managers/bridge_managers.h"
#include "service/message/journal/held_items.h"
#include "service/message/journal/message_journal.h"
#include "service/message/receiver/message_receiver.h"
#include "service/message/retry/outage.h"

namespace boost::system {
class error_code;
}
namespace taliq::base {
class MemoryTrimmer;
class Thread;
}
namespace taliq::network {
struct Response;
}
namespace taliq::protocol {
struct FetchMessagesResponsePackage;
}

namespace taliq::logic {


struct MessageReceivingManagerOptions {
    // A fetch runs at least this often, whatever the pushes say.
    std::chrono::steady_clock::duration fetch_period = std::chrono::seconds(60);
    // Ids asked for by one fetch; a list this long fetches again at once.
    std::uint64_t fetch_window = 500;
    // Attempts of a delivery right after KELTO refused it, before a text
    // waits in negative retry (or a file is replaced by its failure text).
    std::uint32_t immediate_retries = 2;
    // Rounds a text waits in negative retry before it is dropped.
    std::uint32_t max_negative_retries = 100;
    // While Taliq's cgi, its file servers or KELTO cannot be reached (each an
    // outage of its own): the first wait before the next try, doubled after
    // each failed try up to the longest.
    std::chrono::steady_clock::duration unreachable_first_wait = std::chrono::seconds(1);
    std::chrono::steady_clock::duration unreachable_longest_wait = std::chrono::seconds(60);
    // A message's own failures while its kind of call gets through count
    // toward its refusal at most this often (retry_backoff.h).
    std::chrono::steady_clock::duration lone_failure_spacing = kLoneFailureSpacing;
    // Items held in memory, in all and per conversation; with a journal the
    // rest waits there and is read back in order as these go, so only the
    // journal's own bound ever discards one. Without a journal (or when its
    // write failed) nothing is held back.
    std::size_t max_items_in_memory = 10000;
    std::size_t max_conversation_items_in_memory = 2000;
    // Conversations delivered side by side; 0: the file receiving manager's
    // limit, since most of a long delivery is its download.
    std::size_t max_concurrent_deliveries = 0;
    // Empty: "DownloadFiles" in the installation's temporary folder.
    std::filesystem::path download_root;
    // Empty: the folder that holds both programs' log folders.
    std::filesystem::path log_folder;
    LogUploaderOptions log_uploader;
    // Null: the thread manager's UIThread, ReceiveMessageThread and
    // NetworkThread.
    std::shared_ptr<base::Thread> ui_thread;
    std::shared_ptr<base::Thread> receive_thread;
    std::shared_ptr<base::Thread> network_thread;
    // Where the fetched items and the last received id survive a stop or a
    // crash; null: memory only. A fetched list and the id it moves to are
    // recorded together; an item leaves when it is delivered or dropped; a
    // long text keeps the pieces already delivered, every item its attempt
    // counts. At Start the items it holds are queued again in order before
    // anything new. The id never moves past what the journal holds: a list
    // the journal cannot take is not taken (Taliq gives it again), and while
    // the journal is short of room no list is fetched. Only while the journal
    // cannot be opened do lists go on in memory (recorded with the next list
    // once it opens, or at the stop); meanwhile the fetch position the next
    // run reads ("Config.cfg") moves up to the first message KELTO has not
    // taken, saved each time it moves.
    std::shared_ptr<MessageJournal> journal;
    // A stop whose journal cannot take what memory holds delivers it into
    // KELTO first, for this long at most.
    std::chrono::milliseconds stop_delivery_wait{5000};
    // The journal is asked this often to write again what failed, by any
    // path, and to look for room again (TryReopen): an idle bridge's file
    // holds nothing delivered for longer than about this once the disk has
    // room, and a fetch the full disk held back goes within this of room.
    // The journal's own retry period.
    std::chrono::steady_clock::duration journal_retry_period = std::chrono::seconds(5);
    // Told each time the last conversation has drained, so what a burst left
    // in the allocator goes back to the system; null: nothing is told.
    std::shared_ptr<base::MemoryTrimmer> memory_trimmer;
};

// Brings every message written in Taliq into KELTO. A fetch (tq_fetchmsg,
// from the last received id + 1) runs on the fetch timer, after each login and
// when a push announces a newer id; a push is only that signal, its content
// and commands always come from the fetch. While fetches fail, those triggers
// only record that a fetch is due: it comes when the fetch's wait ends. Fetched messages are sorted by
// their flags: chats, notices and group operations are queued and delivered by
// MessageReceivers; log upload, proxy change and upgrade notice are carried
// out here.
//
// Deliveries keep the order within a conversation (one at a time each: a
// discussion group's messages and member changes are one conversation) and
// run side by side across conversations, at most max_concurrent_deliveries at
// once, so one slow attachment holds only its own conversation.
//
// Two kinds of failure. KELTO, Taliq's fetches, the CDN or Brel not there
// (see ClassifyKeltoFailure; a download or fetch that got no answer or a 5xx)
// is not the message's fault: the item keeps its place and its counts, and
// the server (an Outage each, outage.h) is tried again after a wait growing
// from unreachable_first_wait to unreachable_longest_wait: one try after each
// wait, taking turns among the conversations that wait, and nothing else
// against it meanwhile; once that try gets through, the rest follow. Only a
// call of the same kind getting through ends the outage: a delivery KELTO
// answered (or its application registered again); an answered fetch (a
// fetch that could not reach Taliq at all also at any cgi answer); a
// download from that file server. KELTO refusing the message: two immediate
// retries, then a file becomes its failure text and a text waits in negative
// retry at the back of its conversation, so it never holds the ones behind it
// longer. A message whose own attempt keeps failing while its kind of call
// gets through (its own KELTO call timing out while other deliveries are
// answered, its own download answered with a 5xx while others from that
// server arrive) is refused after all, at its kLoneFailuresRefused-th such
// failure, minutes apart; a server out of reach, however long, never counts.
// One that failed when the process ended itself for failed deliveries starts
// behind the others of its conversation, and goes with its discard line at
// the second.
//
// Memory holds max_items_in_memory items in all and
// max_conversation_items_in_memory per conversation; with a journal the rest
// waits there, read back in order, no key twice (HeldItems). A conversation
// over its own bound waits alone: the others go on. A journal that opens late
// takes what memory held behind what it held itself, and each conversation
// goes on in that order (a delivery under way goes first). While it cannot be
// read, nothing is fetched unless the run that last closed it left it holding
// nothing to deliver (its mark, with the last received id it held): Taliq
// keeps the newer messages, which follow the file's own once it is read, and
// none comes twice.
//
// A delivery under way is marked so in the journal: its bound takes the next
// oldest instead, and a crash during the delivery leaves the item for the
// next run. A message has one outcome: delivered, or discarded with one line,
// said only once its removal is in the journal's file (a message memory alone
// held: once the file's last received id is past it), so a run that ends
// first leaves it to the next; a notice of the bound for one already
// delivered or dropped says none. The journal timer (journal_retry_period)
// has the journal write again what failed, so an idle bridge's file catches
// up once the disk has room. A full journal disk is not Taliq in trouble:
// while it is short no list is fetched, nothing is charged to the fetches'
// backoff, and the fetch goes once it has room again (found by any write, or
// by the journal timer).
//
// Initialize and Start on the main thread; everything else runs on the
// ReceiveMessageThread: the timers, the cgi answers, the queues and their
// counts. Triggers from the login session, the listener and the KELTO
// session, and the receivers' completions, are posted there. Registrations
// hold the manager weakly.
class MessageReceivingManager : public MessageReceivingManagerInterface,
                                public std::enable_shared_from_this<MessageReceivingManager> {
public:
    explicit MessageReceivingManager(MessageReceivingManagerOptions options = {});
    ~MessageReceivingManager() override;

    MessageReceivingManager(const MessageReceivingManager&) = delete;
    MessageReceivingManager& operator=(const MessageReceivingManager&) = delete;

    bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                    const std::shared_ptr<TaliqListenerInterface>& taliq_listener,
                    const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<ConfigManager>& config_manager,
                    const std::shared_ptr<KeltoMessageSessionInterface>& message_session,
                    const std::shared_ptr<FileReceivingManagerInterface>& file_receiving_manager,
                    const std::shared_ptr<StatisticManager>& statistic_manager,
                    std::shared_ptr<base::InterprocessMessageSource> message_source) override;
    // Starts the listener, then the deliveries (the journal's items, read back
    // at Initialize, come first) and the fetch timer.
    void Start() override;
    // Stops the listener and the timers; later triggers do nothing and no
    // delivery starts. A delivery under way ends on its own, and its outcome
    // is still recorded.
    void Stop() override;
    // For the service's stop, after Stop and before KELTO's application
    // ends: a journal that is not open is tried at once and, if it opens,
    // takes what memory holds; if it still cannot (or there is no journal),
    // what memory holds is delivered into KELTO now (logged), each
    // conversation in its order, whatever it waited for: KELTO's or a file
    // server's try, its own backoff, the next list after a refusal. All of
    // it is tried at once and again at each round of the stop (StopRounds:
    // at most the first step apart, the last in stop_delivery_wait's last
    // half step). Ends once KELTO has taken everything or the wait is over.
    // Main thread; waits for the ReceiveMessageThread.
    void HandOnForStop() override;
    // For the service's stop, after Stop and once what the threads held has
    // run: writes what is held in memory only into the journal, with the last
    // received id, and says how many could not be kept (Taliq gives those
    // again). While the journal cannot be read, and with no journal, saves
    // the fetch position before the first message KELTO has not taken
    // (logged when there is one), so the next run fetches it again. Main
    // thread; waits for the ReceiveMessageThread.
    void KeepForStop() override;

    // For tests and diagnostics, readable from any thread. Each is advanced
    // after the step it counts has finished on the ReceiveMessageThread.
    std::uint64_t fetches_started() const { return fetches_started_.load(); }
    std::uint64_t fetches_answered() const { return fetches_answered_.load(); }
    std::uint64_t deliveries_ended() const { return deliveries_ended_.load(); }
    std::uint64_t pushes_handled() const { return pushes_handled_.load(); }
    std::uint64_t log_uploads_ended() const { return log_uploads_ended_.load(); }
    // Failed tries that found KELTO away, and the waits after them that ended.
    std::uint64_t kelto_unreachable_failures() const { return kelto_unreachable_.load(); }
    std::uint64_t kelto_retries() const { return kelto_retries_.load(); }
    // Fetches and downloads that found Taliq away.
    std::uint64_t taliq_unreachable_failures() const { return taliq_unreachable_.load(); }
    // Waits of the file servers' outages that ended.
    std::uint64_t file_server_waits_ended() const { return file_server_waits_.load(); }
    // Items waiting (not being delivered), and those among them in negative
    // retry; deliveries under way.
    std::size_t queued() const { return queued_.load(); }
    std::size_t queued_in_negative_retry() const { return queued_negative_.load(); }
    std::size_t delivering() const { return delivering_count_.load(); }
    // The most deliveries that ran at once.
    std::size_t most_delivering() const { return most_delivering_.load(); }

private:
    struct ReceiveItem {
        std::shared_ptr<model::TaliqMessage> message;
        std::string conversation;
        // Its tries; kept with it in the journal.
        JournalAttempts attempts;
        std::shared_ptr<ReceiveProgress> progress = std::make_shared<ReceiveProgress>();
        // 0: not in the journal.
        JournalKey key = 0;
        // What the lone-failure rule watches of the server it last tried.
        LoneFailureWatch lone;
        // Its last wait after a failure of its own (kAlone); none before one.
        std::optional<std::chrono::steady_clock::duration> alone_wait;
        // Its delivery holds the one try of KELTO's outage, or of its file
        // server's: the ticket goes back to that Outage with its end.
        Outage::Ticket kelto_probe;
        Outage::Ticket file_probe;
        // The journal's bound took it while its delivery was under way (its
        // notice was on its way before the delivery was marked): that
        // delivery may still bring it, a failure drops it.
        bool discarded_in_flight = false;
        // Its row, which the other direction's write took while its delivery
        // was under way: kept in the file until that delivery ends, so a
        // crash meanwhile leaves it to be delivered, never gone with no line.
        JournalKey taken_key = 0;
        // Its delivery is under way: the journal's bound passes over its key.
        bool under_way = false;
        // Taken in memory only while the journal could not be opened: the
        // greatest id of its list (its id is in untaken_); 0 otherwise.
        std::uint64_t list = 0;
    };
    using ItemPointer = std::shared_ptr<ReceiveItem>;
    // The servers a delivery calls, as the lone-failure rule tells them apart.
    enum Server : int { kKelto = 0, kCdn = 1, kBrel = 2 };
    // What a conversation that does not deliver waits for.
    enum class Wait {
        kTurn,      // its turn: it is in ready_ (or empty)
        kNextList,  // only items in negative retry are left
        kCdn,       // its head's download waits for the CDN's outage
        kBrel,      // ... for Brel's
        // Its head failed alone (its server answered it with a failure while
        // others got through): it waits its own backoff, holding nobody else.
        kAlone,
        // A message of it was discarded and its removal is not in the
        // journal's file yet (a full disk): nothing newer of it starts, so a
        // run that ends first leaves them all, in order, for the next. The
        // removal's line wakes it (DiscardWritten), and KELTO's try is kept
        // for it meanwhile. One whose head's file server is away waits on
        // that server instead, passed by there while it holds, the server's
        // try kept for it.
        kRemoval,
    };
    struct Conversation {
        std::deque<ItemPointer> items;
        bool delivering = false;
        Wait wait = Wait::kTurn;
        // Its key is in ready_.
        bool in_ready = false;
        // Tells this kAlone wait's timer from an earlier one's.
        std::uint64_t alone_wait_id = 0;
    };
    struct Timer;

    void ArmTimer();
    void OnTimer(const boost::system::error_code& error);
    void OnLoginFinished();
    void OnPushedMessage(const PushedMessage& pushed);
    void Fetch(std::uint64_t last_id);
    void OnFetchMessagesResponse(const std::shared_ptr<network::Response>& response,
                                 const std::shared_ptr<protocol::FetchMessagesResponsePackage>& package);
    // False when the list was not taken (the journal could not keep it).
    bool OnMessagesFetched(const std::vector<std::shared_ptr<model::TaliqMessage>>& messages);
    // A message queued for delivery (not a command, not dropped after the
    // upgrade).
    bool IsDelivery(const model::TaliqMessage& message, bool upgraded) const;
    // Counts the message and carries out a command, or queues a delivery
    // under its journal key.
    void Dispatch(const std::shared_ptr<model::TaliqMessage>& message, bool upgraded,
                  JournalKey key);
    void ChangeProxy(const model::TaliqMessage& message);

    // ---- The journal (message_receiving_manager_journal.cpp) ----

    // Records the deliveries of a list with the id it moves to, and whatever
    // memory holds without a key. Their keys, or none when the list is not
    // to be taken now; what the journal's bound took goes into `discarded`.
    std::optional<std::vector<JournalKey>> RecordList(
        const std::vector<std::shared_ptr<model::TaliqMessage>>& deliveries,
        std::uint64_t new_last_id, std::vector<JournalItem>& discarded);
    // Routes a fetched item by the memory bounds: into memory, behind its
    // conversation's waiting keys, or into the journal only.
    void Enqueue(const std::shared_ptr<model::TaliqMessage>& message, JournalKey key = 0);
    // Routes an item as Enqueue does; `key` is 0 for one in memory only.
    void Route(const ItemPointer& item, JournalKey key);
    void PutInMemory(const ItemPointer& item);
    // Reads back, in order, items that waited in the journal only: past the
    // bound in all, and those of `conversation` past its own.
    void Refill();
    void RefillConversation(const std::string& conversation);
    // An item read back from the journal, not yet keyed; null when it is
    // dropped (unreadable, or failed at two exits).
    ItemPointer TakeFromJournal(const JournalItem& item);
    // At Initialize, and once a journal that could not be opened opens.
    void Recover();
    // The journal could not be opened at the start: unless the run that
    // last closed it left none to deliver there, nothing is fetched until it
    // opens (logged); otherwise the fetches go on from the id it left.
    void WaitForTheFile();
    void DropDiscarded(const std::vector<JournalItem>& discarded);
    // The bound took the conversation's head: what that head waited for (a
    // file server's outage, its own backoff) no longer holds the
    // conversation, unless its new head calls that same server.
    void EndWaitOfTakenHead(const std::string& key, Conversation& conversation);
    void SetKey(const ItemPointer& item, JournalKey key);
    // Marks the item's delivery under way, or not: in the journal too while
    // it has a key.
    void MarkUnderWay(const ItemPointer& item, bool under_way);
    void ArmJournalTimer();
    void OnJournalTimer(const boost::system::error_code& error);
    void WatchProgress(const ItemPointer& item);
    void SaveAttempts(const ItemPointer& item);
    JournalEntry EntryFor(const model::TaliqMessage& message) const;
    // The item leaves the journal; a discarded one's `line` is said once it
    // has left the file.
    void Leave(const ItemPointer& item, bool delivered, DiscardLine line = {});
    // Removes `key` from the journal; a key the bound had taken already is
    // remembered, so its notice says no line. A discard of `conversation`
    // holds it until the removal is in the file.
    void RemoveFromJournal(JournalKey key, bool delivered, DiscardLine line = {},
                           const std::string& conversation = {});
    // The line of a discard of `key` in `conversation`; once said, the
    // conversation hears of it (DiscardWritten).
    DiscardLine DiscardOf(const std::string& conversation, JournalKey key, DiscardLine line);
    // After a discard of `key`: while the journal still waits to write its
    // removal, the conversation holds (Wait::kRemoval).
    void HoldUntilWritten(const std::string& conversation, JournalKey key);
    // A discard's removal is in the file: the conversation goes on once
    // none of its discards waits.
    void DiscardWritten(const std::string& conversation, JournalKey key);
    // A discarded message memory alone held: its line is said once the
    // file's last received id is past it (Taliq would give it again before).
    void SayOnceIdKept(std::uint64_t id, DiscardLine line);
    void SayWhatTheIdCovers();
    // The id past which the next run fetches, whatever opens: the furthest
    // of the file's (when open) and "Config.cfg"'s.
    std::uint64_t CoveredId() const;
    // Writes memory's items without a key into the journal, with the last
    // received id memory reached (for the stop, and after a failed write of
    // them); true when the file holds both. A failure is said at the stop,
    // where it loses them.
    bool KeepMemoryOnly(bool at_stop = false);
    // The journal's entries for memory's items without a key.
    std::vector<JournalEntry> EntriesOf(const std::vector<ItemPointer>& memory_only) const;
    // At the stop: what the bound took while its delivery was under way
    // gets its line, the delivery being ended by the stop.
    void DiscardTakenUnderWay();
    // Memory holds items without a key, or an id past the file's.
    bool MemoryAheadOfFile() const;
    // A list taken in memory only, by its greatest id: its deliveries are
    // counted as Dispatch queues them, and ListInMemoryTaken ends it.
    void TakeListInMemory(std::uint64_t list);
    void ListInMemoryTaken();
    // An item taken in memory only has had its outcome (delivered, or
    // discarded with its line): the fetch position moves up to the first
    // message KELTO has not taken.
    void TakenByKelto(ReceiveItem& item);
    // Where the next run fetches from while the journal cannot be read: the
    // first message KELTO has not taken, else past every list taken.
    std::uint64_t MemoryPosition() const;
    // The journal holds what memory took alone, with the id memory reached.
    void ListsKeptInJournal();
    // Moves the fetch position the next run reads ("Config.cfg") to `id`,
    // never back, and says the discard lines that covers.
    void SaveFetchPosition(std::uint64_t id);
    // Messages memory holds that no journal holds (taken while it could not
    // be opened) and KELTO has not taken.
    bool HoldsUntaken() const;
    // The stop's first step (HandOnForStop), on this thread: true when
    // memory holds what the stop delivers.
    bool StartHandingOn();
    // While the stop delivers what memory holds: the conversations that wait
    // for the next list or their own backoff go now. On the stop's steps.
    void TryAgainForStop();
    // No server's wait is armed from now on (the stop).
    void StopOutages();
    // The stop's last step, the journal shut: the fetch position saved
    // before the first message KELTO has not taken.
    void SaveForStop();
    // Runs `task` on the ReceiveMessageThread and waits for it (bounded).
    void RunHereAndWait(std::function<void(MessageReceivingManager&)> task);
    // Once what memory took alone is in the journal (or delivered), the
    // file's items are read back ahead of it and deliveries go on.
    void FinishAdoption();
    // Memory keeps what it holds alone and deliveries under way; the rest
    // is read back from the journal in its order.
    void ReadBackInJournalOrder();
    // Memory's items without a journal key, in queue order.
    std::vector<ItemPointer> MemoryOnly() const;
    // The item failed for the absence of its server. Counted (CountLoneFailure)
    // when it was its own answer and calls of its kind got through since
    // (`through`, the server's count); true once it is to be taken as refused.
    bool FailedAlone(const ItemPointer& item, bool own_answer, Server server,
                     std::uint64_t through, const char* side);
    // Fetches again after the fetches' wait: a list the journal could not
    // take for a reason other than room.
    void FetchLater();
    // Fetches once the journal has room again: the journal is short, which
    // is not Taliq's doing.
    void FetchWhenRoom();
    // The fetch held back for room goes, if the journal has room now.
    void FetchIfRoom();
    std::uint64_t LastReceivedId() const;
    void Schedule(const std::string& conversation);
    // Starts what may start, then lets a file server's due try go that
    // nothing waits for any more.
    void ProcessNext();
    void StartWhatCan();
    // The first conversation waiting on a file server whose try is due and
    // whose head still calls it, and that no unwritten discard holds; the
    // others it passes go in their turn, those held keep their place.
    std::optional<std::string> TakeFileServerWaiter();
    void StartDelivery(Conversation& conversation);
    void OnReceiveResult(const ItemPointer& item, const std::shared_ptr<Result>& result);
    // Decides what becomes of a refused item; false: its conversation waits
    // for the next list.
    bool HandleFailure(Conversation& conversation, const ItemPointer& item,
                       const std::shared_ptr<Result>& result);
    ItemPointer MakeReplacement(const ItemPointer& item);
    void RemoveHead(Conversation& conversation, bool delivered, DiscardLine line = {});
    void Wake(Wait wait);
    // `probe`: the ticket of KELTO's try the failed delivery held, if any.
    void OnKeltoUnreachable(Outage::Ticket probe);
    // The conversation waits its head's own next backoff step (kAlone).
    void WaitAlone(Conversation& conversation, ReceiveItem& item);
    // The outages' offers of their due try: false when nothing waits for it.
    bool OnKeltoWaitEnded();
    // A conversation will take KELTO's due try: one ready to start, or one
    // that starts by itself later (WillCall).
    bool WantsKeltosTry() const;
    // A conversation that starts by itself (ready, held by a discard not yet
    // in the file whatever it waits among meanwhile, or waiting on a file
    // server's try) whose next delivery calls `server`: the server's due try
    // is kept for it (Outage's held conversations), so a try kept while a
    // conversation held outlives the hold: a hold that lifts while another
    // server's wait runs, or while the delivery slot is taken, costs no
    // further wait.
    bool WillCall(Server server) const;
    // KELTO's application registered again, or (`through`) a delivery was
    // answered.
    void OnKeltoBack(bool through);
    // A fetch is due: now, or when the fetch's wait ends while fetches fail.
    void RequestFetch();
    bool OnFetchWaitEnded();
    // The file server the item's delivery downloads from; none for a text
    // or a picture at a plain address.
    static std::optional<Server> FileServerOf(const ReceiveItem& item);
    Outage& OutageOf(Server server);
    static Wait WaitFor(Server server);
    // The item starts watching the first server its delivery calls.
    void Watch(ReceiveItem& item);
    // A download from the server got through: its outage is over.
    void OnFileServerThrough(Server server);
    // The server's wait ended: the first conversation waiting on it whose
    // head still calls it tries, now or once a delivery can start.
    bool OnFileServerWaitEnded(Server server);
    static bool HeadCalls(const Conversation& conversation, Server server);
    bool AnyWaitingOn(Server server) const;
    void UploadLog();
    void OnUploadLogFinished(const std::shared_ptr<Result>& result);
    void PublishCounts();

    // Posts `task` to the ReceiveMessageThread while the manager lives.
    template <typename Task>
    void PostHere(Task task);

    const MessageReceivingManagerOptions options_;
    std::weak_ptr<MessageReceivingManager> weak_self_;
    std::shared_ptr<TaliqLoginSession> login_session_;
    std::shared_ptr<TaliqListenerInterface> taliq_listener_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<ConfigManager> config_manager_;
    std::shared_ptr<KeltoMessageSessionInterface> message_session_;
    std::shared_ptr<FileReceivingManagerInterface> file_receiving_manager_;
    std::shared_ptr<StatisticManager> statistic_manager_;
    std::shared_ptr<base::Thread> ui_thread_;
    std::shared_ptr<base::Thread> receive_thread_;
    std::shared_ptr<base::InterprocessMessageSource> message_source_;
    std::shared_ptr<network::Session> network_session_;
    std::size_t max_delivering_ = 1;

    // ReceiveMessageThread only.
    bool fetching_ = false;
    // kAlone waits begun so far: their ids, unique over the manager's life.
    std::uint64_t alone_waits_ = 0;
    // Deliveries start once Start ran, the journal's items first.
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<Timer> timer_;
    std::unordered_map<std::string, Conversation> conversations_;
    // Conversations whose head may start, in the order they got there.
    std::deque<std::string> ready_;
    std::size_t items_ = 0;
    std::size_t negative_items_ = 0;
    std::size_t delivering_ = 0;
    std::size_t delivering_negative_ = 0;
    // The journal's last received id, once it has one.
    std::optional<std::uint64_t> journal_last_id_;
    // Items recorded after loaded_up_to_ wait in the journal only (memory
    // holds its bound in all).
    bool journal_only_ = false;
    JournalKey loaded_up_to_ = 0;
    // Per conversation over its own bound: the keys up to loaded_up_to_ that
    // wait in the journal, in order.
    std::unordered_map<std::string, std::deque<JournalKey>> waiting_;
    // The journal's items in memory, queued or under way.
    HeldItems<ReceiveItem> held_;
    // Keys this manager removed from the journal after its bound had taken
    // them: the bound's notice for each is about a message delivered or
    // dropped already, so it is passed by without a line (and forgotten).
    std::unordered_set<JournalKey> left_before_notice_;
    std::unique_ptr<Timer> journal_timer_;
    // A fetch waits for the journal to have room.
    bool fetch_when_room_ = false;
    // The journal could not be opened at the start and may hold messages the
    // last run did not deliver: nothing is fetched until it has been read
    // back (Recover), so a conversation's older messages go first and none
    // comes twice; a fetch asked for meanwhile waits for then.
    bool wait_for_file_ = false;
    bool fetch_when_readable_ = false;
    UnwrittenDiscards unwritten_discards_;
    // Lines of discarded messages memory alone held, by message id, until the
    // file's last received id is past them.
    std::vector<std::pair<std::uint64_t, DiscardLine>> unsaid_until_id_;
    // Items in memory without a journal key.
    std::size_t memory_only_ = 0;
    // While the journal could not be opened: the ids of the deliveries
    // taken in memory only that KELTO has not taken yet, and the greatest id
    // of the lists taken so. The fetch position the next run reads follows
    // the first untaken one, so a stop or a crash repeats nothing KELTO took
    // before it, and loses nothing it did not.
    std::multiset<std::uint64_t> untaken_;
    // Those taken so that came without an id: no place a fetch could give
    // them again from, so they move no position, but a stop delivers them.
    std::size_t untaken_without_id_ = 0;
    std::uint64_t lists_taken_ = 0;
    // The list whose messages Dispatch is queueing in memory only; 0 when
    // they are in the journal.
    std::uint64_t taking_list_ = 0;
    // The stop delivers what memory holds (HandOnForStop): deliveries start
    // though the manager is stopped.
    bool delivering_for_stop_ = false;
    // A late open could not write what memory took alone (a full disk):
    // no delivery starts until it can (FinishAdoption).
    bool adoption_pending_ = false;
    // A list was not taken, or a fetch not made, for the journal: said once.
    bool journal_refusal_told_ = false;
    // KELTO away: nothing starts but the one try after each wait.
    std::unique_ptr<Outage> kelto_outage_;
    // A fetch is due once the fetch's wait ends: one found Taliq away, a
    // list the journal could not take, or a trigger came meanwhile.
    bool fetch_after_wait_ = false;
    std::unique_ptr<Outage> fetch_outage_;
    // The fetch under way holds the one try after the fetch's wait.
    Outage::Ticket fetch_probe_;
    // Taliq's cgi answers when the fetch under way went out.
    std::uint64_t fetch_cgi_answers_ = 0;
    // Downloads that found the CDN or Brel away, and the conversations
    // waiting for each, in the order they began to wait: the one try after
    // a wait goes to the first, which goes to the back if it fails again.
    struct FileServer {
        std::unique_ptr<Outage> outage;
        std::deque<std::string> waiting;
    };
    std::array<FileServer, 2> file_servers_;
    FileServer& FileServerFor(Server server);
    // The conversation waits on the server's outage, once in its list.
    void WaitOnFileServer(const std::string& key, Conversation& conversation, Server server);
    // The conversation is out of the server's list of those waiting on it.
    void LeaveFileServerList(const std::string& key, Server server);
    std::shared_ptr<LogUploader> log_uploader_;

    std::atomic<std::uint64_t> fetches_started_{0};
    std::atomic<std::uint64_t> fetches_answered_{0};
    std::atomic<std::uint64_t> deliveries_ended_{0};
    std::atomic<std::uint64_t> pushes_handled_{0};
    std::atomic<std::uint64_t> log_uploads_ended_{0};
    std::atomic<std::uint64_t> kelto_unreachable_{0};
    std::atomic<std::uint64_t> kelto_retries_{0};
    std::atomic<std::uint64_t> taliq_unreachable_{0};
    std::atomic<std::uint64_t> file_server_waits_{0};
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> queued_negative_{0};
    std::atomic<std::size_t> delivering_count_{0};
    std::atomic<std::size_t> most_delivering_{0};
};

// The folder that holds the log folders of both programs ("Logs").
std::filesystem::path GetLogsDir();

}  // namespace taliq::logic
