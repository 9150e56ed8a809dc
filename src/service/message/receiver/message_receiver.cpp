/*
 * Takes one Taliq message into KELTO and hands the outcome to a completion. Receive posts Deliver
 * to the UI thread, which chooses between a group change, a file, a notification and plain text. A
 * file first goes to the file receiving manager and returns to the UI thread through
 * OnFileReceived and DeliverFile. Every path ends in Finish, which counts the success, marks the
 * result and gives up the completion. The optional progress object holds what has to outlast a
 * single attempt, such as the number of text pieces already delivered.
 */
#include "service/message/receiver/message_receiver.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/statistic/statistic_event.h"
#include "common/base/system/folders.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "platform/temp_file/temp_file.h"
#include "service/image/file_extension.h"
#include "service/message/conversion/message_conversion.h"
#include "service/statistic/statistic_manager.h"

namespace taliq::logic {

namespace {

constexpr const char* kTag = "[MessageReceiver] ";

bool IsImage(const model::TaliqFile& file) {
    return file.type == model::TaliqFile::kUrlImage || file.type == model::TaliqFile::kCdnImage;
}

// Accounts as the log lines list them: each followed by ';'.
std::string AccountsForLog(const std::vector<std::string>& accounts) {
    std::string text;
    for (const std::string& account : accounts) {
        text += account;
        text += ';';
    }
    return base::ServerTextForLog(text);
}

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Says a delivery call into KELTO is under way for as long as it lives, and
// marks that one was made.
class CallUnderWay {
public:
    CallUnderWay(const std::shared_ptr<ReceiveProgress>& progress, bool& called)
        : progress_(progress) {
        // Set before the call is made and not cleared afterwards, so Finish can tell that KELTO
        // was reached even when the call failed.
        called = true;
        if (progress_ && progress_->call_under_way) {
            progress_->call_under_way(true);
        }
    }
    ~CallUnderWay() {
        if (progress_ && progress_->call_under_way) {
            progress_->call_under_way(false);
        }
    }
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;

private:
    // A reference, not a copy: the object must not outlive the pointer it was given. It is used
    // here only as a local variable over the receiver's own progress_.
    const std::shared_ptr<ReceiveProgress>& progress_;
};

// The download's path as the file receiving manager hands it over.
std::optional<std::filesystem::path> DownloadedPath(const Result& result) {
    // The path may be stored as either type, so both are asked for, boost's first. native() hands
    // over the string in the platform's own form, so the characters are not converted on the way.
    if (auto path = result.GetValue<boost::filesystem::path>(kResultFilePath)) {
        return std::filesystem::path(path->native());
    }
    return result.GetValue<std::filesystem::path>(kResultFilePath);
}

}  // namespace

MessageReceiver::MessageReceiver(std::shared_ptr<KeltoMessageSessionInterface> session,
                                 std::shared_ptr<FileReceivingManagerInterface> file_receiving_manager,
                                 std::shared_ptr<StatisticManager> statistic_manager,
                                 std::shared_ptr<base::Thread> ui_thread,
                                 std::filesystem::path download_root)
    : session_(std::move(session)),
      file_receiving_manager_(std::move(file_receiving_manager)),
      statistic_manager_(std::move(statistic_manager)),
      ui_thread_(ui_thread ? std::move(ui_thread) : base::ThreadManager::Instance()->ui_thread),
      download_root_(download_root.empty() ? GetDownloadFilesDir() : std::move(download_root)) {}

MessageReceiver::~MessageReceiver() = default;

void MessageReceiver::Receive() {
    // The task holds the receiver, so the caller may drop its own reference before the UI thread
    // gets to it.
    ui_thread_->Post([self = shared_from_this()] { self->Deliver(); });
}

void MessageReceiver::Deliver() {
    const model::TaliqMessage& message = *message_;
    base::LogRecord() << kTag << this << " Receive message. Id: " << message.id
                      << ", Type: " << message.kind
                      << ", ConversationId: " << base::ServerTextForLog(message.conversationId)
                      << ", GroupId: " << message.groupId
                      << ", Sender: " << base::ServerTextForLog(message.sender)
                      << ", Receivers: " << AccountsForLog(message.receivers) << ".";
    // The order of these tests matters. A group change works on its member lists and is therefore
    // taken before the check for receivers. A message with both a file and the notice flag is
    // delivered as a file.
    if (message.kind == model::TaliqMessage::kGroupOperation) {
        ApplyGroupOperation();
    } else if (message.receivers.empty()) {
        base::LogRecord() << kTag << this << " Empty receivers, cannot receive.";
        Finish(MakeErrorResult(kResultNoReceivers));
    } else if (message.file) {
        ReceiveFile();
    } else if (message.isNotice) {
        SendSystemNotification();
    } else {
        SendPlainText();
    }
}

void MessageReceiver::ApplyGroupOperation() {
    const model::TaliqMessage& message = *message_;
    bool failed = false;
    // An addition that failed also holds back every removal: the group is
    // left as it was before the step that failed.
    auto apply = [&](const std::vector<std::string>& accounts, const char* what, bool add) {
        // An empty list returns here, so it leaves no log line.
        if (accounts.empty()) {
            return;
        }
        base::LogRecord() << kTag << this << what << "GroupId: " << message.groupId
                          << ", Members: " << AccountsForLog(accounts) << ".";
        for (const std::string& account : accounts) {
            // `failed` is shared by both calls of apply, so one failure ends this list and the
            // next one too. When A is added and B fails, A stays in the group, while C and all
            // removals are not tried.
            if (failed) {
                break;
            }
            const std::u16string kelto_account = base::Utf8ToWide(ReplaceSemicolonWithComma(account));
            const CallUnderWay under_way(progress_, kelto_called_);
            failed = add ? !session_->AddGroupMember(message.groupId, kelto_account)
                         : !session_->RemoveGroupMember(message.groupId, kelto_account);
        }
    };
    apply(message.addedMembers, " Add group members. ", true);
    apply(message.removedMembers, " Remove group members. ", false);
    Finish(failed ? KeltoFailure() : MakeResult());
}

void MessageReceiver::SendPlainText() {
    auto kelto_message = MakeKeltoMessage(message_);
    // The mark lives in the progress object, so a repeated attempt for the same message is not
    // counted again. Without a progress object nothing is counted here.
    if (progress_ && !progress_->send_counted) {
        progress_->send_counted = true;
        StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoSend);
    }
    // Splitting the same text with the same limit gives the same pieces, which is what makes a
    // piece count from an earlier attempt usable as an index here.
    const auto pieces = SplitLongText(kelto_message);
    if (pieces.size() > 1) {
        base::LogRecord() << kTag << this
                          << " Message cotent is too long, break to smaller messages.";
    }
    // Pieces an earlier attempt delivered stay delivered: KELTO shows each
    // piece once.
    const std::size_t first = progress_ ? progress_->delivered_pieces.load() : 0;
    bool failed = false;
    // If an earlier attempt delivered every piece, the loop does not run and the message finishes
    // as a success.
    for (std::size_t index = first; index < pieces.size(); ++index) {
        base::LogRecord() << kTag << this << " Send plain text to kelto.";
        // After a failure the remaining pieces are only logged, so KELTO does not get a text with
        // a gap in it. If the second of three pieces fails, delivered_pieces is 1 and the next
        // attempt starts at index 1, the piece that failed.
        if (failed) {
            continue;
        }
        bool sent = false;
        {
            // The inner block ends the guard right after the call, so the call is reported as over
            // before piece_delivered runs.
            const CallUnderWay under_way(progress_, kelto_called_);
            sent = session_->SendMessage(pieces[index]);
        }
        if (sent) {
            if (progress_) {
                progress_->delivered_pieces = index + 1;
                // Reported only for a split text. A message that fits in one piece is announced
                // once, through `taken` in Finish.
                if (pieces.size() > 1 && progress_->piece_delivered) {
                    progress_->piece_delivered(index + 1);
                }
            }
        } else {
            failed = true;
        }
    }
    // No session call follows the failed one, so the error that KeltoFailure reads still belongs
    // to the piece that failed.
    Finish(failed ? KeltoFailure() : MakeResult());
}

void MessageReceiver::SendSystemNotification() {
    auto kelto_message = MakeKeltoMessage(message_);
    base::LogRecord() << kTag << this << " Sent system notification to kelto.";
    // Deliver checked the Taliq message's own list; this checks the converted one, which is what
    // the session is given.
    if (kelto_message->receivers.empty()) {
        base::LogRecord() << kTag << "Empty receiving, don't send.";
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    const std::u16string title = kelto_message->title.empty()
                                     ? std::u16string(kDefaultNotificationTitle)
                                     : kelto_message->title;
    bool sent = false;
    {
        const CallUnderWay under_way(progress_, kelto_called_);
        sent = session_->SendNotification(kelto_message->receivers, title, kelto_message->text,
                                          kNotificationDuration);
    }
    if (!sent) {
        Finish(KeltoFailure());
        return;
    }
    // Reached only after a successful send, so failed notifications do not enter this statistic.
    if (statistic_manager_) {
        statistic_manager_->AddComplexItem(2, {base::WideToUtf8(kelto_message->receivers)});
    }
    Finish(MakeResult());
}

void MessageReceiver::ReceiveFile() {
    // The callback keeps the receiver alive during the download. Nothing here relies on the thread
    // it runs on, as OnFileReceived posts the delivery back to the UI thread.
    file_receiving_manager_->Receive(
        message_->file,
        [self = shared_from_this()](const std::shared_ptr<Result>& result) {
            self->OnFileReceived(result);
        });
}

void MessageReceiver::OnFileReceived(const std::shared_ptr<Result>& result) {
    if (!result || !result->Succeeded()) {
        // A failed result is passed on as it came, with whatever details the download put in it;
        // only a null one is replaced. Finish then runs on the callback's thread, not on the UI
        // thread.
        Finish(result ? result : MakeErrorResult(kResultProcessFailed));
        return;
    }
    const auto downloaded = DownloadedPath(*result);
    if (!downloaded || downloaded->empty()) {
        // A download that names no file cannot be delivered.
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    // The path is copied into the task, because `downloaded` is a local that is gone by the time
    // the task runs.
    ui_thread_->Post([self = shared_from_this(), path = *downloaded] { self->DeliverFile(path); });
}

void MessageReceiver::DeliverFile(const std::filesystem::path& downloaded) {
    const model::TaliqFile& file = *message_->file;
    // When the file cannot be renamed this is the downloaded path itself, so a failed rename costs
    // the name but not the delivery.
    const std::filesystem::path path = RenameReceivedFile(file, downloaded);
    auto kelto_message = MakeKeltoMessage(message_);
    base::LogRecord() << kTag << this << " Send file to kelto.";
    const bool is_image = IsImage(file);
    if (progress_ && !progress_->send_counted) {
        progress_->send_counted = true;
        StatisticManager::IncreaseCount(is_image ? statistic_event::kMsgReceiveKeltoSendPicture
                                                 : statistic_event::kMsgReceiveKeltoSendFile);
    }
    bool delivered = false;
    {
        const CallUnderWay under_way(progress_, kelto_called_);
        delivered = session_->SendFile(kelto_message->groupId, kelto_message->conversationId,
                                       kelto_message->sender, kelto_message->receivers, path,
                                       is_image);
    }
    // Read before anything else can call the session.
    auto result = delivered ? MakeResult() : KeltoFailure();
    // The file goes whether or not the delivery succeeded, so SendFile must be done with it when
    // it returns. Cleaning up before Finish means the completion runs when this attempt's file
    // work is over.
    RemoveDeliveredFile(path, downloaded);
    Finish(result);
}

std::filesystem::path MessageReceiver::RenameReceivedFile(const model::TaliqFile& file,
                                                          const std::filesystem::path& downloaded) {
    std::string name = SafeReceivedFileName(file.name);
    // Separates a name that was refused, which is logged, from one the message did not give.
    if (name.empty() && !file.name.empty()) {
        base::LogRecord() << kTag << this
                          << " Refused file name: " << base::ServerTextForLog(file.name) << ".";
    }
    if (name.empty() && IsImage(file)) {
        // An image without a usable name keeps the download's own name and gets an extension found
        // from the file. A download abc.tmp recognized as png becomes abc.png; replace_extension
        // supplies the dot if it is not there.
        const std::string extension = DetectFileExtension(downloaded);
        if (!extension.empty()) {
            name = std::filesystem::path(downloaded.filename()).replace_extension(extension).string();
        }
    }
    if (name.empty()) {
        base::LogRecord() << kTag << this << " Empty file name, don't rename. Temp file path: "
                          << base::QuotedPath(downloaded) << ".";
        return downloaded;
    }

    // A folder of this delivery's own: two messages with one file name never
    // meet, and nothing that was there before is replaced.
    std::error_code error;
    platform::CreatePrivateFolders(download_root_, error);
    std::filesystem::path folder;
    if (!error) {
        folder = platform::CreateUniqueFolder(download_root_, kDeliveryFolderPrefix, error);
    }
    // If an error is already set, the rename is skipped and this path is used only in the log line
    // below.
    const std::filesystem::path target = folder.empty() ? download_root_ / name : folder / name;
    if (!error) {
        platform::RenameNoReplace(downloaded, target, error);
    }
    if (error) {
        base::LogRecord() << kTag << this << " Rename file failed. Temp file path: "
                          << base::QuotedPath(downloaded)
                          << ", Expected file path: " << base::QuotedPath(target)
                          << ", Error: " << base::ErrorText(error) << ".";
        if (!folder.empty()) {
            std::error_code ignored;
            // remove deletes a folder only when it is empty. Its error is dropped because the
            // failure that matters has been logged already.
            std::filesystem::remove(folder, ignored);
        }
        return downloaded;
    }
    // Set only after the rename worked. While it is empty, RemoveDeliveredFile knows there is no
    // folder of this delivery to delete.
    delivery_folder_ = folder;
    return target;
}

void MessageReceiver::RemoveDeliveredFile(const std::filesystem::path& path,
                                          const std::filesystem::path& downloaded) {
    std::error_code error;
    // A file that is already gone is no error: remove then returns false and leaves `error` clear,
    // so nothing is logged.
    std::filesystem::remove(path, error);
    if (error) {
        base::LogRecord() << kTag << this << " Remove temp file failed. Path: "
                          << base::QuotedPath(path) << ", Error: " << base::ErrorText(error)
                          << ".";
    }
    if (!delivery_folder_.empty()) {
        std::filesystem::remove_all(delivery_folder_, error);
    }
    // The download's own folder, once the file left it; a folder that still
    // holds anything stays.
    const std::filesystem::path download_folder = downloaded.parent_path();
    // Limits the clean-up to folders directly below the download root. With root /t/D, a download
    // /t/D/x/f leads to x being tried. For /t/D/f the folder is D itself, whose parent is /t, so
    // the root is left alone.
    if (download_folder.parent_path() == download_root_) {
        std::filesystem::remove(download_folder, error);
    }
}

std::shared_ptr<Result> MessageReceiver::KeltoFailure() const {
    auto result = MakeErrorResult(kResultProcessFailed);
    // The session keeps only its last error, so this must be called before any other delivery call
    // to the session.
    result->SetValue<std::int32_t>(kResultKeltoError, session_->LastDeliveryError());
    return result;
}

void MessageReceiver::Finish(const std::shared_ptr<Result>& result) {
    const model::TaliqMessage& message = *message_;
    // Group changes and notices are left out of these counts, and a failed delivery adds to none
    // of them.
    if (result->Succeeded() && message.kind != model::TaliqMessage::kGroupOperation &&
        !message.isNotice) {
        if (!message.file) {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveSdkBack);
        } else if (IsImage(*message.file)) {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveSdkBackPicture);
        } else {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveSdkBackFile);
        }
    }
    // Set on failures too, which lets the completion tell a message that failed before reaching
    // KELTO, for example in the download, from one that failed in a delivery call.
    if (kelto_called_) {
        result->SetValue<bool>(kResultKeltoCalled, true);
    }
    // Runs before the completion and only on success, so a failed attempt does not mark the
    // message as taken.
    if (result->Succeeded() && progress_ && progress_->taken) {
        progress_->taken();
    }
    // Once: the completion lets go of whatever it holds.
    ResultCallback completion = std::move(completion_);
    // A moved-from function has an unspecified state, so it is emptied explicitly. A completion
    // that leads back here then finds nothing to call a second time.
    completion_ = nullptr;
    if (completion) {
        completion(result);
    }
}

std::vector<std::shared_ptr<model::KeltoMessage>> SplitLongText(
    const std::shared_ptr<model::KeltoMessage>& message, std::size_t max_units) {
    const std::u16string& text = message->text;
    // A limit below 2 also returns the message whole: with a limit of 1, a surrogate pair would
    // shorten the piece to length 0 and the loop below would not advance. The returned pointer is
    // the original message, not a copy.
    if (text.size() <= max_units || max_units < 2) {
        return {message};
    }
    std::vector<std::shared_ptr<model::KeltoMessage>> pieces;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = std::min(max_units, text.size() - offset);
        const std::size_t end = offset + length;
        // Keeps a surrogate pair in one piece. With a limit of 4 and the units a, b, c, high, low,
        // d, the first cut would fall inside the pair, so that piece shrinks to abc and the next
        // one takes the pair and d.
        if (end < text.size() && IsHighSurrogate(text[end - 1]) && IsLowSurrogate(text[end])) {
            --length;
        }
        // The copy carries every other field along, so pieces differ only in their text. The file
        // records are shared by pointer, not duplicated.
        auto piece = std::make_shared<model::KeltoMessage>(*message);
        piece->text = text.substr(offset, length);
        pieces.push_back(std::move(piece));
        offset += length;
    }
    return pieces;
}

std::string SafeReceivedFileName(const std::string& name) {
    // Both kinds of slash count on every platform: a/b\c.txt gives c.txt. A name that ends in a
    // separator leaves nothing and is refused.
    const std::size_t separator = name.find_last_of("/\\");
    std::string last = separator == std::string::npos ? name : name.substr(separator + 1);
    if (last.empty() || last == "." || last == "..") {
        return {};
    }
    if (base::HoldsNameControlCharacter(last)) {
        return {};
    }
    // The name must come back unchanged from UTF-16. Bytes that are not valid UTF-8 would not, and
    // the file would then get a different name from the one checked here.
    if (base::WideToUtf8(base::Utf8ToWide(last)) != last) {
        return {};
    }
    if (last.size() > kMaxReceivedFileNameBytes) {
        // Whole characters only: never cut before a continuation byte.
        std::size_t cut = kMaxReceivedFileNameBytes;
        // last[cut] is the first byte to be dropped. If it continues a character, that character
        // began earlier and must go whole. With a limit of 5 and a three-byte character at bytes 3
        // to 5, cut moves from 5 to 3.
        while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        last.resize(cut);
    }
    // Checked again because shortening may have left a name that passed the first check as nothing
    // but dots.
    if (last == "." || last == "..") {
        return {};
    }
    return last;
}

std::filesystem::path GetDownloadFilesDir() {
    return base::GetTempDir() / "DownloadFiles";
}

}  // namespace taliq::logic
