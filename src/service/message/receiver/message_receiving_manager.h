#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/protocol/model/taliq_message.h"
#include "service/logupload/log_uploader.h"
#include "service/managers/bridge_managers.h"
#include "service/message/receiver/message_receiver.h"

namespace boost::system {
class error_code;
}
namespace taliq::base {
class Thread;
}
namespace taliq::network {
struct Response;
}
namespace taliq::protocol {
struct FetchMessagesResponsePackage;
}

namespace taliq::logic {

class MessageJournal;

struct MessageReceivingManagerOptions {
    // A fetch runs at least this often, whatever the pushes say.
    std::chrono::steady_clock::duration fetch_period = std::chrono::seconds(60);
    // Ids asked for by one fetch; a list this long fetches again at once.
    std::uint64_t fetch_window = 500;
    // Attempts of a delivery right after a failure, before a text waits in
    // negative retry (or a file is replaced by its failure text).
    std::uint32_t immediate_retries = 2;
    // Rounds a text waits in negative retry before it is dropped.
    std::uint32_t max_negative_retries = 100;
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
    // crash; null: memory only.
    std::shared_ptr<MessageJournal> journal;
};

// Brings every message written in Taliq into KELTO. A fetch (tq_fetchmsg,
// from the stored "LocalMaxMessageId" + 1) runs on the fetch timer, after each
// login and when a push announces a newer id; a push is only that signal, its
// content and commands always come from the fetch. Fetched messages are
// sorted by their flags: chats, notices and group operations are queued and
// delivered one at a time by a MessageReceiver; log upload, proxy change and
// upgrade notice are carried out here.
//
// Initialize and Start on the main thread; everything else runs on the
// ReceiveMessageThread: the timer, the cgi answers, the queue and its counts.
// Triggers from the login session and the listener, and the receivers'
// completions, are posted there. Registrations hold the manager weakly.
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
    // Starts the listener, then arms the fetch timer.
    void Start() override;
    // Stops the listener and the timer; later triggers do nothing. A delivery
    // under way ends on its own.
    void Stop() override;

    // For tests and diagnostics, readable from any thread. Each is advanced
    // after the step it counts has finished on the ReceiveMessageThread.
    std::uint64_t fetches_started() const { return fetches_started_.load(); }
    std::uint64_t fetches_answered() const { return fetches_answered_.load(); }
    std::uint64_t deliveries_ended() const { return deliveries_ended_.load(); }
    std::uint64_t pushes_handled() const { return pushes_handled_.load(); }
    std::uint64_t log_uploads_ended() const { return log_uploads_ended_.load(); }
    // Items waiting in the queue, and those among them in negative retry.
    std::size_t queued() const { return queued_.load(); }
    std::size_t queued_in_negative_retry() const { return queued_negative_.load(); }

private:
    struct ReceiveItem {
        std::shared_ptr<model::TaliqMessage> message;
        std::uint32_t retry_count = 0;
        std::uint32_t negative_retry_count = 0;
        std::shared_ptr<ReceiveProgress> progress = std::make_shared<ReceiveProgress>();
    };
    using ItemPointer = std::shared_ptr<ReceiveItem>;
    struct FetchTimer;

    void ArmTimer();
    void OnTimer(const boost::system::error_code& error);
    void OnLoginFinished();
    void OnPushedMessage(const PushedMessage& pushed);
    void Fetch(std::uint64_t last_id);
    void OnFetchMessagesResponse(const std::shared_ptr<network::Response>& response,
                                 const std::shared_ptr<protocol::FetchMessagesResponsePackage>& package);
    void OnMessagesFetched(const std::vector<std::shared_ptr<model::TaliqMessage>>& messages);
    void Dispatch(const std::shared_ptr<model::TaliqMessage>& message);
    void ChangeProxy(const model::TaliqMessage& message);
    void Enqueue(const std::shared_ptr<model::TaliqMessage>& message);
    void ProcessNext();
    void OnReceiveResult(const ItemPointer& item, const std::shared_ptr<Result>& result);
    void HandleFailure(const ItemPointer& item, const std::shared_ptr<Result>& result,
                       bool& proceed);
    void EnqueueReplacement(const ItemPointer& item);
    void UploadLog();
    void OnUploadLogFinished(const std::shared_ptr<Result>& result);
    bool AnyQueuedWithoutNegativeRetry() const;
    void UpdateQueueCounts();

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

    // ReceiveMessageThread only.
    bool fetching_ = false;
    // One delivery at a time: a list fetched while one runs waits behind it,
    // so the messages of a conversation reach KELTO in the order they came.
    bool delivering_ = false;
    bool stopped_ = false;
    std::unique_ptr<FetchTimer> timer_;
    std::deque<ItemPointer> queue_;
    std::shared_ptr<LogUploader> log_uploader_;

    std::atomic<std::uint64_t> fetches_started_{0};
    std::atomic<std::uint64_t> fetches_answered_{0};
    std::atomic<std::uint64_t> deliveries_ended_{0};
    std::atomic<std::uint64_t> pushes_handled_{0};
    std::atomic<std::uint64_t> log_uploads_ended_{0};
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> queued_negative_{0};
};

// The folder that holds the log folders of both programs ("Logs").
std::filesystem::path GetLogsDir();

}  // namespace taliq::logic
