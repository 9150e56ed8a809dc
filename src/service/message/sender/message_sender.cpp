#include "service/message/sender/message_sender.h"

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/statistic/statistic_event.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread.h"
#include "common/network/cgi_session.h"
#include "common/protocol/model/taliq_file.h"
#include "common/protocol/model/taliq_message.h"
#include "service/file/transfer/cgi_result.h"
#include "service/managers/bridge_managers.h"
#include "service/message/model/kelto_message.h"

namespace taliq::logic {

namespace {

// The event of a triple that fits the attachment: none, an image, another file.
std::int32_t EventFor(const std::shared_ptr<model::KeltoFile>& file, std::int32_t text,
                      std::int32_t image, std::int32_t other) {
    if (!file) {
        return text;
    }
    return file->kind == model::KeltoFile::kImage ? image : other;
}

}  // namespace

MessageSender::MessageSender(std::shared_ptr<network::CgiSession> cgi_session,
                             std::shared_ptr<FileSendingManagerInterface> file_sending_manager,
                             std::shared_ptr<base::Thread> thread)
    : cgiSession_(std::move(cgi_session)),
      fileSendingManager_(std::move(file_sending_manager)),
      thread_(std::move(thread)) {}

void MessageSender::Send() {
    if (message->receivers.empty()) {
        base::LogRecord() << "[MessageSender] " << static_cast<const void*>(this)
                          << " Empty receivers, don't send.";
        // Posted: the owner hears of the attempt only after Send has returned.
        thread_->Post([self = shared_from_this()] {
            self->Finish(MakeErrorResult(kResultNoReceivers));
        });
        return;
    }
    // An attachment an earlier attempt uploaded (its transfer is in the
    // message) is not uploaded again: only the message goes.
    if (!file || message->file) {
        SendTaliqMessage();
        return;
    }
    fileSendingManager_->Send(file, [self = shared_from_this()](
                                        const std::shared_ptr<Result>& result) {
        self->OnFileSent(result);
    });
}

void MessageSender::OnFileSent(const std::shared_ptr<Result>& result) {
    thread_->Post([self = shared_from_this(), result] { self->HandleFileSent(result); });
}

void MessageSender::HandleFileSent(const std::shared_ptr<Result>& result) {
    if (!result || !result->Succeeded()) {
        Finish(result ? result : MakeErrorResult(kResultProcessFailed));
        return;
    }
    auto taliq_file = std::make_shared<model::TaliqFile>();
    taliq_file->name = base::WideToUtf8(file->fileName);
    if (auto id = result->GetValue<std::string>(kResultFileId)) {
        taliq_file->id = *id;
    }
    if (auto key = result->GetValue<std::string>(kResultFileKey)) {
        taliq_file->aesKey = *key;
    }
    if (auto type = result->GetValue<model::TaliqFile::Type>(kResultFileType)) {
        taliq_file->type = *type;
    }
    taliq_file->size = result->GetValue<std::uint64_t>(kResultFileSize).value_or(file->fileSize);
    message->file = std::move(taliq_file);
    SendTaliqMessage();
}

void MessageSender::SendTaliqMessage() {
    if (beforeWire) {
        auto gate = std::move(beforeWire);
        beforeWire = nullptr;
        gate([self = shared_from_this()] { self->PutMessageOnWire(); });
        return;
    }
    PutMessageOnWire();
}

void MessageSender::PutMessageOnWire() {
    base::LogRecord() << "[MessageSender] " << static_cast<const void*>(this)
                      << " Begin send taliq message. KeltoMessageId: "
                      << base::ServerTextForLog(message->sourceMessageId)
                      << ", ConversationId: " << base::ServerTextForLog(message->conversationId)
                      << ".";
    if (sendCounted && *sendCounted == 0) {
        *sendCounted = 1;
        StatisticCounters::IncreaseCount(EventFor(file, statistic_event::kMsgSendKeltoSend,
                                                  statistic_event::kMsgSendKeltoSendPicture,
                                                  statistic_event::kMsgSendKeltoSendFile));
    }
    cgiSession_->SendMessage(
        message, [self = shared_from_this()](
                     const std::shared_ptr<network::Response>& response,
                     const std::shared_ptr<protocol::SendMessageResponsePackage>& package) {
            self->OnSendMessageResponse(response, package);
        });
}

void MessageSender::OnSendMessageResponse(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    const bool transferred = response && response->curl_code == 0 && response->http_status == 200;
    if (transferred && package && package->error_code == 0 &&
        !network::HasCgiErrorCode(*response)) {
        // The server always says how a send went; a bare 200 (a proxy's or a
        // portal's page) says nothing of the message, so it is tried again.
        base::LogRecord() << "[MessageSender] " << static_cast<const void*>(this)
                          << " Send message answered without Error-Code, not sent.";
        std::shared_ptr<Result> result = MakeResult();
        result->serverStatus = network::kCgiErrorCodeUnreadable;
        Finish(result);
        return;
    }
    if (transferred && package && package->error_code == 0) {
        base::LogRecord() << "[MessageSender] " << static_cast<const void*>(this)
                          << " Send message succeeded.";
        Finish(MakeResult());
        return;
    }
    base::LogRecord() << "[MessageSender] " << static_cast<const void*>(this)
                      << " Send message failed. "
                      << base::ServerTextForLog(network::FormatCgiResult(response, package))
                      << ".";
    Finish(MakeCgiResult(response, package));
}

void MessageSender::Finish(const std::shared_ptr<Result>& result) {
    if (result->Succeeded()) {
        StatisticCounters::IncreaseCount(EventFor(file, statistic_event::kMsgSendTaliqBack,
                                                  statistic_event::kMsgSendTaliqBackPicture,
                                                  statistic_event::kMsgSendTaliqBackFile));
    }
    // Let go of the owner's callback: it holds the owner, which holds this
    // sender while the attempt is in flight.
    ResultCallback done = std::move(callback);
    callback = nullptr;
    if (done) {
        done(result);
    }
}

}  // namespace taliq::logic
