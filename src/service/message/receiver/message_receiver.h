#pragma once

// One delivery attempt of one received Taliq message into KELTO.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/model/taliq_message.h"
#include "service/managers/bridge_managers.h"
#include "service/message/model/kelto_message.h"
#include "service/result/result.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

class StatisticManager;

// A KELTO text holds at most this many UTF-16 units; longer texts go in pieces.
inline constexpr std::size_t kMaxTextPieceUnits = 600;
// How long KELTO shows a notification, in milliseconds.
inline constexpr std::int32_t kNotificationDuration = 86400000;
inline constexpr const char16_t* kDefaultNotificationTitle = u"通知";
// A received file's name is cut to this many bytes (a whole UTF-8 character
// at the end), the longest name Linux file systems take.
inline constexpr std::size_t kMaxReceivedFileNameBytes = 255;
// Name prefix of the folder each file delivery makes for itself.
inline constexpr const char* kDeliveryFolderPrefix = "Delivery-";

// A failed delivery call's result carries its code (std::int32_t, see
// KeltoMessageSessionInterface::LastDeliveryError) under this name.
inline constexpr char kResultKeltoError[] = "KeltoError";
// A delivery's result carries this (bool, true) once it made a call into
// KELTO, whatever the call's outcome.
inline constexpr char kResultKeltoCalled[] = "KeltoCalled";

// What a queued message keeps across its delivery attempts. Touched by one
// receiver at a time (the next attempt starts after the previous one ended).
struct ReceiveProgress {
    // The send event is counted once per message, however often it is tried.
    bool send_counted = false;
    // Text pieces already in KELTO: a retry starts after them. Written on
    // the UIThread as each goes in, read by the owner to record the item.
    std::atomic<std::size_t> delivered_pieces{0};
    // Called on the UIThread after each piece of a long text went in, with
    // the pieces now in KELTO; may stay empty.
    std::function<void(std::size_t)> piece_delivered;
    // Called on the UIThread right before (true) and after (false) each
    // delivery call into KELTO; may stay empty.
    std::function<void(bool)> call_under_way;
    // Called on the UIThread once KELTO took the whole message, before its
    // owner hears of it; may stay empty.
    std::function<void()> taken;
    // The item's journal key while it has one, 0 while it has none: written
    // by its owner, read by the callbacks above on the UIThread.
    std::atomic<std::int64_t> journal_key{0};
};

// Made by the message receiving manager for one attempt: SetMessage,
// SetProgress and SetCallback, then Receive. The KELTO calls run on the
// UIThread. The callback is called exactly once: on the UIThread, or, after a
// failed download, on the thread the file receiving manager reported on. The
// receiver holds itself alive until then.
class MessageReceiver : public std::enable_shared_from_this<MessageReceiver> {
public:
    // `ui_thread` null: the thread manager's UIThread. `download_root` empty:
    // "DownloadFiles" in the installation's temporary folder; each file
    // delivery makes a folder of its own there and removes only that folder.
    MessageReceiver(std::shared_ptr<KeltoMessageSessionInterface> session,
                    std::shared_ptr<FileReceivingManagerInterface> file_receiving_manager,
                    std::shared_ptr<StatisticManager> statistic_manager,
                    std::shared_ptr<base::Thread> ui_thread = nullptr,
                    std::filesystem::path download_root = {});
    ~MessageReceiver();

    MessageReceiver(const MessageReceiver&) = delete;
    MessageReceiver& operator=(const MessageReceiver&) = delete;

    void SetMessage(std::shared_ptr<model::TaliqMessage> message) { message_ = std::move(message); }
    // May stay unset: then nothing is counted once and every piece is sent.
    void SetProgress(std::shared_ptr<ReceiveProgress> progress) { progress_ = std::move(progress); }
    void SetCallback(ResultCallback callback) { completion_ = std::move(callback); }

    // Posts the delivery to the UIThread and returns at once. Call once.
    void Receive();

private:
    void Deliver();
    void ApplyGroupOperation();
    void SendPlainText();
    void SendSystemNotification();
    void ReceiveFile();
    void OnFileReceived(const std::shared_ptr<Result>& result);
    void DeliverFile(const std::filesystem::path& downloaded);
    std::filesystem::path RenameReceivedFile(const model::TaliqFile& file,
                                             const std::filesystem::path& downloaded);
    void RemoveDeliveredFile(const std::filesystem::path& path,
                             const std::filesystem::path& downloaded);
    // A failed delivery call's result, with the session's code.
    std::shared_ptr<Result> KeltoFailure() const;
    void Finish(const std::shared_ptr<Result>& result);

    const std::shared_ptr<KeltoMessageSessionInterface> session_;
    const std::shared_ptr<FileReceivingManagerInterface> file_receiving_manager_;
    const std::shared_ptr<StatisticManager> statistic_manager_;
    const std::shared_ptr<base::Thread> ui_thread_;
    const std::filesystem::path download_root_;
    std::shared_ptr<ReceiveProgress> progress_;
    std::shared_ptr<model::TaliqMessage> message_;
    ResultCallback completion_;
    // The folder this delivery made for its file; removed with it. UIThread.
    std::filesystem::path delivery_folder_;
    // A call into KELTO was made. UIThread.
    bool kelto_called_ = false;
};

// The message itself when its text fits one piece; else pieces of at most
// `max_units` UTF-16 units, in order, each a copy of the message with its part
// of the text (so a group text stays in its group). A cut never splits a
// surrogate pair.
std::vector<std::shared_ptr<model::KeltoMessage>> SplitLongText(
    const std::shared_ptr<model::KeltoMessage>& message,
    std::size_t max_units = kMaxTextPieceUnits);

// The name a received file may have on disk: the last component of `name`
// (after the last '/' or '\'), cut to kMaxReceivedFileNameBytes. Empty when
// that is empty, "." or "..", or holds a control character or invalid UTF-8.
std::string SafeReceivedFileName(const std::string& name);

// "DownloadFiles" in the installation's temporary folder.
std::filesystem::path GetDownloadFilesDir();

}  // namespace taliq::logic
