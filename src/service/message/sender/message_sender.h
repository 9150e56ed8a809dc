#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "service/result/result.h"

namespace taliq::base {
class Thread;
}
namespace taliq::model {
struct KeltoFile;
struct TaliqMessage;
}  // namespace taliq::model
namespace taliq::network {
class CgiSession;
struct Response;
}  // namespace taliq::network
namespace taliq::protocol {
struct CgiResponsePackage;
}

namespace taliq::logic {

class FileSendingManagerInterface;

// One attempt to deliver one Taliq message: the attachment is uploaded first
// (when there is one) and put into the message, then the message goes out
// with "tq_sendmsg". The owner makes a sender per attempt, fills the four
// public fields and calls Send once; `callback` then gets the outcome exactly
// once, on `thread`.
//
// Every step runs on `thread` (the send-message thread) but OnFileSent, which
// only posts there. Pending completions hold the sender through a shared
// pointer, so it lives until the attempt has ended.
class MessageSender : public std::enable_shared_from_this<MessageSender> {
public:
    MessageSender(std::shared_ptr<network::CgiSession> cgi_session,
                  std::shared_ptr<FileSendingManagerInterface> file_sending_manager,
                  std::shared_ptr<base::Thread> thread);

    MessageSender(const MessageSender&) = delete;
    MessageSender& operator=(const MessageSender&) = delete;

    // Set by the owner before Send.
    std::shared_ptr<model::TaliqMessage> message;
    // The message's attachment, or none. Uploaded first unless `message`
    // already holds its transfer from an earlier attempt.
    std::shared_ptr<model::KeltoFile> file;
    // Shared by every attempt of one queued item: 0 until one of them counted
    // the begin-send event, so it is counted once per item.
    std::shared_ptr<std::int32_t> sendCounted;
    ResultCallback callback;
    // Optional: called once on `thread` when the message is about to go out
    // (after its upload), with the step that sends it. The owner may run the
    // step later, on `thread`: until its conversation's message on the wire
    // has been answered.
    std::function<void(std::function<void()>)> beforeWire;

    // Starts the attempt and returns at once. Call once, on `thread`.
    void Send();
    // The upload's completion, on the file-sending thread.
    void OnFileSent(const std::shared_ptr<Result>& result);

private:
    void HandleFileSent(const std::shared_ptr<Result>& result);
    void SendTaliqMessage();
    void PutMessageOnWire();
    void OnSendMessageResponse(const std::shared_ptr<network::Response>& response,
                               const std::shared_ptr<protocol::CgiResponsePackage>& package);
    void Finish(const std::shared_ptr<Result>& result);

    const std::shared_ptr<network::CgiSession> cgiSession_;
    const std::shared_ptr<FileSendingManagerInterface> fileSendingManager_;
    const std::shared_ptr<base::Thread> thread_;
};

}  // namespace taliq::logic
