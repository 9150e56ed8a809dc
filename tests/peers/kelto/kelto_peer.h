#pragma once

// The KELTO test peer: plays the KELTO server for the SDK stand-in
// (src/common/kelto_sdk) on a loopback port. It keeps accounts and their
// presence, discussion groups with ordered members, the registered
// applications with their type filters, a version text and the server
// information with the enterprise's name and number; tests make KELTO
// users write messages, change presence, stop applications, make calls fail,
// and read every call, every delivery into KELTO and the events written to
// each application afterwards.
//
// All members may be called from any thread. The peer serves each connection
// on a thread of its own; events are written to the connection of the
// application they are for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taliq::peer::kelto {

// One argument as it arrived: a text (UTF-8) or a number.
struct CallArgument {
    bool is_text = false;
    std::string text;
    std::int64_t number = 0;

    std::string ToString() const;
    bool operator==(const CallArgument& other) const = default;
};

struct RecordedCall {
    std::uint64_t connection = 0;
    std::string object_kind;  // "root", "api", "state", "group", "data", "server"
    std::uint64_t object_id = 0;
    std::string operation;
    std::vector<CallArgument> arguments;
    std::int32_t hresult = 0;  // what the peer answered
    // When the peer took it.
    std::chrono::steady_clock::time_point received;
};

// A delivery into KELTO: SendMessage, SendGroupMessage, SendFile,
// SendGroupFile, SendNotification, AddMember or RemoveMember that succeeded.
struct Delivery {
    std::string operation;
    std::vector<CallArgument> arguments;
    // SendFile and SendGroupFile: the peer's copy of the file, made during the
    // call (the sender deletes its file right after).
    std::filesystem::path copied_file;
    // False when the connection ended before the answer went out: the client
    // cannot know the delivery was made, and may make it again.
    bool answered = true;
};

struct PeerOptions {
    std::uint16_t port = 0;  // 0: an ephemeral port
    // Where sent files are copied; empty: a folder the peer makes and removes.
    std::filesystem::path file_store;
    // The enterprise the server describes in its server information.
    std::string enterprise_name = "柯尔托测试企业";
    std::string enterprise_number = "02088886666";
};

// The server information text as the peer gives it: the two attributes
// among others, their values as given (unescaped, as readers take them).
std::string ServerInfoText(const std::string& enterprise_name, const std::string& enterprise_number);

// A message written by a KELTO user. `properties` become the content data's
// named properties in this order.
struct WrittenMessage {
    std::string type;  // "Corvane.KELTO.IM", ... (sent as given)
    std::string sender;
    std::string receivers;
    std::vector<std::pair<std::string, std::string>> properties;
    // Used instead of the properties when not empty (to send broken content).
    std::string raw_content_data;
    // Delivered to every advised api application whatever its type filter
    // (to send a type nobody registered for).
    bool ignore_type_filter = false;
};

// Builders of the four message kinds. `content_xml` is the IM's "Content"
// (for example "<Msg><Txt>hi</Txt></Msg>"); an empty message id or group id 0
// leaves that property out.
WrittenMessage InstantMessage(const std::string& sender, const std::string& receivers,
                              const std::string& conversation_id, const std::string& content_xml,
                              const std::string& message_id = "", std::int32_t group_id = 0);
WrittenMessage Broadcast(const std::string& sender, const std::string& receivers,
                         const std::string& title, const std::string& content,
                         const std::string& receivers_text);
WrittenMessage Alert(const std::string& sender, const std::string& receivers,
                     const std::string& title, const std::string& content);
WrittenMessage SystemMessage(const std::string& sender, const std::string& receivers,
                             const std::string& conversation_id, const std::string& title,
                             const std::string& text);
// "<Msg><Txt>" text "</Txt></Msg>" with the text escaped.
std::string TextContent(const std::string& text);
std::string EscapeXml(const std::string& text);

// A registered application: an api or state object that was started and
// that its client has not ended (Stop). An ended application is unregistered
// at once: no event is written for it from then on.
struct Application {
    std::uint64_t object_id = 0;
    std::string kind;  // "api" or "state"
    std::string name;
    std::string type_filter;
    bool advised = false;
};

class KeltoPeer {
public:
    explicit KeltoPeer(PeerOptions options = {});
    // Stops: closes every connection and joins every thread.
    ~KeltoPeer();

    KeltoPeer(const KeltoPeer&) = delete;
    KeltoPeer& operator=(const KeltoPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // The SDK stand-in's connect-to entry that reaches this peer.
    std::string ConnectTo() const;

    // Accounts and presence. A presence change is reported to every started
    // state application.
    void AddAccount(const std::string& account, const std::string& state = "Offline");
    void SetPresence(const std::string& account, const std::string& state);
    std::string Presence(const std::string& account) const;
    void AddGroup(std::int32_t id, const std::string& name, std::vector<std::string> members);
    std::vector<std::string> GroupMembers(std::int32_t id) const;
    void SetVersion(const std::string& version);
    // The enterprise of the server information (ServerInfoText).
    void SetEnterprise(const std::string& name, const std::string& number);

    // Faults. The next `count` calls of `operation` ("CreateRoot" refuses the
    // root object) are answered with `hresult` (recorded, not carried out).
    void FailNext(const std::string& operation, int count, std::int32_t hresult);
    // In one step, the faults queued for `operation` give way to `count`
    // failures with `hresult`: no call between them goes through unfaulted.
    void FailNextInstead(const std::string& operation, int count, std::int32_t hresult);
    // The next call of `operation` is never answered.
    void HoldNext(const std::string& operation);
    // Every call of `operation` that has an argument `text` is answered with
    // `hresult` (recorded, not carried out), until ClearFaults: a message
    // KELTO refuses for good.
    void FailCallsWith(const std::string& operation, const std::string& text, std::int32_t hresult);
    // Forgets every fault queued by FailNext, HoldNext, DropOnNext and
    // FailCallsWith.
    void ClearFaults();
    // The next call of `operation` closes its connection instead of an answer.
    void DropOnNext(const std::string& operation);
    // Closes every client connection, as a KELTO server that went down.
    void DropConnections();
    // Resets every client connection (the client reads ECONNRESET), as a
    // network break or a server machine that lost its connections.
    void ResetConnections();
    // The KELTO server goes away: it stops listening (a connect is refused)
    // and closes (or resets) every connection; the applications registered on
    // them are gone. Nothing else is forgotten: accounts, groups, recorded
    // calls and deliveries stay. No application-stop event is sent. The port
    // stays held meanwhile: nothing else can take it.
    void GoDown(bool reset = false);
    // Listens again on the same port after GoDown.
    void ComeBack();
    bool listening() const;
    // The next successful call of `operation` answers with `text` in place of
    // the peer's own text (queued in order), so a test can give any answer
    // ("a;;b" from QueryUsersByState).
    void AnswerNextWithText(const std::string& operation, const std::string& text);

    // Makes a KELTO user write the message: a data event to every started,
    // advised api application whose type filter holds the type (without
    // regard to case). Returns the number of applications reached.
    int Write(const WrittenMessage& message);
    // A data event whose argument is not a data object, to every advised api
    // application.
    int WriteNonDataEvent();
    // The application-stop event to every application of that name.
    int StopApplication(const std::string& name, std::int32_t code);

    // Echo of text deliveries as message events from KELTO, after `delay`.
    struct EchoOptions {
        bool enabled = false;
        bool with_message_id = false;
        std::chrono::milliseconds delay{0};
    };
    void SetEcho(EchoOptions options);

    std::vector<RecordedCall> Calls() const;
    std::vector<RecordedCall> CallsOf(const std::string& operation) const;
    std::vector<Delivery> Deliveries() const;
    // Calls `read` with the deliveries so far, under the peer's lock: for a
    // reader that keeps a part of each, without a copy of them all.
    void ReadDeliveries(const std::function<void(const std::vector<Delivery>&)>& read) const;
    std::vector<Application> Applications() const;
    // Each started api or state application's set-up, checked against the
    // order the service must use: "ok" or what differed.
    std::vector<std::string> SetupChecks() const;

    // Wait until the condition holds (checked whenever the peer's state
    // changes); false after `timeout`.
    bool WaitForDeliveries(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForApplications(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForCalls(const std::string& operation, std::size_t count,
                      std::chrono::milliseconds timeout) const;
    std::size_t ConnectionCount() const;
    // The events written to the connection of the application (its object id),
    // each counted when its write succeeded: what KELTO counts as delivered.
    // Kept after the application ended or its connection went.
    std::uint64_t EventsWritten(std::uint64_t application_id) const;
    // Until at most `count` objects handed to clients are still unreleased.
    bool WaitForObjectsAtMost(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t ObjectCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace taliq::peer::kelto
