/*
 * Answers the send-message cgi: decodes each request, runs it past the list of faults, and then
 * either refuses it or keeps the message. The faults, the kept messages and the counts live in one
 * state under one mutex. The registered handler shares ownership of that state, so a call still
 * running stays valid when the service object goes away. Waiters announce the count they want,
 * which lets the handler skip needless wakes.
 */
#include "peers/taliq/message/sent_message_service.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "common/protocol/cgi/pb/message.pb.h"

namespace taliq::peer {

namespace {

constexpr const char* kSendMessageCgi = "tq_sendmsg";

bool IsFileContent(std::uint32_t content_type) {
    return content_type == 7 || content_type == 14 || content_type == 15 || content_type == 20;
}

// For file types the content is itself a serialized message, and the file id falls back to the URL
// when empty. Any other type puts its raw content into `text`, not just type 0, which is why
// Handle checks the type before it compares a fault's text.
SentMessage Decode(const message::tq_MsgItem& item) {
    SentMessage sent;
    sent.sender = item.cur_userid();
    sent.conversation_id = item.chatid();
    sent.conversation_name = item.chatname();
    sent.group_id = item.group_id();
    sent.receivers.assign(item.to_userid_list().begin(), item.to_userid_list().end());
    sent.content_type = item.content_type();
    if (IsFileContent(item.content_type())) {
        message::tq_FileMessage file;
        file.ParseFromString(item.content());
        sent.file_id = file.file_id().empty() ? file.url() : file.file_id();
        sent.file_name = file.file_name();
        sent.aes_key = file.aes_key();
        sent.file_size = file.size();
    } else {
        sent.text = item.content();
    }
    return sent;
}

}  // namespace

struct SentMessageService::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<SendFault> faults;
    std::vector<SentMessage> messages;
    std::size_t refused = 0;
    // The counts waiters wait for: a waiter is woken when its count is
    // reached, not by every message (a wake per message costs the cores the
    // benchmarks share with the service).
    std::multiset<std::size_t> awaited;

    CgiAnswer Handle(const CgiRecord& record) {
        message::tq_SendMsgReq request;
        // A body that does not parse is answered before the lock and the faults, so it uses up no
        // fault and is not counted in `refused`.
        if (!request.ParseFromString(record.request.body)) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        SentMessage sent = Decode(request.msgitem());
        std::lock_guard lock(mutex);
        CgiAnswer answer = CgiAnswer::Code(0);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!it->conversation_id.empty() && it->conversation_id != sent.conversation_id) {
                continue;
            }
            if (!it->text.empty() && (sent.content_type != 0 || it->text != sent.text)) {
                continue;
            }
            // Copied because the entry may be erased on the next lines. With times = 2 the first
            // match leaves 1 and the second brings it to 0 and removes the fault; kAlways is never
            // counted down.
            SendFault fault = *it;
            if (it->times != SendFault::kAlways && --it->times == 0) {
                faults.erase(it);
            }
            // A fault with no code, status or close refuses nothing: the message is kept and only
            // the gate goes along with the answer. The gate is just handed on, so the mutex is not
            // held while an answer waits.
            if (fault.code != 0 || fault.http_status != 0 || fault.close) {
                ++refused;
                changed.notify_all();
                CgiAnswer refusal = fault.code != 0          ? CgiAnswer::Code(fault.code)
                                    : fault.http_status != 0 ? CgiAnswer::Status(fault.http_status)
                                                             : CgiAnswer::Close();
                refusal.gate = fault.gate;
                return refusal;
            }
            answer.gate = fault.gate;
            break;
        }
        messages.push_back(std::move(sent));
        // The multiset is sorted, so its first element is the smallest awaited count. With waiters
        // for 5 and 100 the first four messages wake no one; the fifth wakes both, and the second
        // goes back to sleep.
        if (!awaited.empty() && messages.size() >= *awaited.begin()) {
            changed.notify_all();
        }
        return answer;
    }
};

SentMessageService::SentMessageService(CgiService& cgi)
    : cgi_(cgi), state_(std::make_shared<State>()) {
    cgi_.SetServedHandler(kSendMessageCgi, [state = state_](const CgiRecord& record) {
        return state->Handle(record);
    });
}

// Uses the cgi service once more, so that service must outlive this object.
SentMessageService::~SentMessageService() {
    cgi_.SetServedHandler(kSendMessageCgi, nullptr);
}

void SentMessageService::AddFault(SendFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(std::move(fault));
}

void SentMessageService::ClearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

std::vector<SentMessage> SentMessageService::Messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

std::size_t SentMessageService::refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

bool SentMessageService::WaitForMessages(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Registered under the same lock as the wait, so no message can slip in between unnoticed.
    // Erasing by iterator removes just this entry, even when another waiter wants the same count.
    const auto waiting = state_->awaited.insert(count);
    const bool reached = state_->changed.wait_for(
        lock, timeout, [&] { return state_->messages.size() >= count; });
    state_->awaited.erase(waiting);
    return reached;
}

}  // namespace taliq::peer
