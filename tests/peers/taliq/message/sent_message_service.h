#pragma once

// The messages the Taliq side accepted through "tq_sendmsg", decoded, and the
// faults a test asks of it. It takes over the cgi name through the peer's cgi
// service, so the session rules (-2 for a stale key) apply first.
//
//   peer::CgiPeer peer;
//   peer::SentMessageService messages(peer.cgi());
//   messages.AddFault({.conversation_id = "c1", .code = -1, .times = 2});

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "peers/taliq/cgi_service.h"

namespace taliq::peer {

// One accepted message.
struct SentMessage {
    std::string sender;
    std::string conversation_id;
    std::string conversation_name;
    std::string group_id;
    std::vector<std::string> receivers;
    std::uint32_t content_type = 0;
    // The content of a text message (content type 0).
    std::string text;
    // A file message (content types 7, 14, 15, 20): the file id, or the URL.
    std::string file_id;
    std::string file_name;
    std::string aes_key;
    std::uint64_t file_size = 0;
};

// What the peer does with the next matching messages.
struct SendFault {
    // Empty: any conversation.
    std::string conversation_id;
    // Empty: any message; else only text messages with this text.
    std::string text;
    // Not 0: answered with this cgi code, and the message is not kept.
    std::int32_t code = 0;
    // Not 0 (with code 0): answered with this HTTP status and no cgi answer
    // (a 503 of a server in trouble), and the message is not kept.
    int http_status = 0;
    // Set (with code 0 and no status): the connection is closed without an
    // answer, and the message is not kept.
    bool close = false;
    // Set: the answer (or the close) waits for the gate (the message kept
    // with code 0).
    std::shared_ptr<AnswerGate> gate;
    std::size_t times = 1;

    static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();
};

class SentMessageService {
public:
    explicit SentMessageService(CgiService& cgi);
    ~SentMessageService();

    SentMessageService(const SentMessageService&) = delete;
    SentMessageService& operator=(const SentMessageService&) = delete;

    // Faults are tried in the order they were added; the first that matches
    // is used (and counts one of its times).
    void AddFault(SendFault fault);
    void ClearFaults();

    // In arrival order.
    std::vector<SentMessage> Messages() const;
    // Requests of "tq_sendmsg" a fault answered (not kept).
    std::size_t refused() const;
    // Waits until `count` messages were kept; false when `timeout` passed.
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;

    CgiService& cgi_;
    std::shared_ptr<State> state_;
};

}  // namespace taliq::peer
