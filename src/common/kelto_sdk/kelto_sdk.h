#pragma once

// The KELTO client SDK as the service uses it: a root object and the objects it
// hands out, as plain classes. Each object talks to the KELTO server over the
// TCP connection of the root object it came from (kelto_wire.proto).
//
// An object is a handle: copies refer to the same server object, and a
// default-made handle is empty. Every operation makes one call and waits for
// its answer; a failed call throws SdkError with the 32-bit code, a call
// through an empty handle throws SdkError(kEPointer). A connection that is lost
// fails every call on it (pending and later ones) with kServerUnavailable at
// once, and is reported to the sinks advised on it as an application-stop
// event (kConnectionLostStopCode) as soon as the reader sees it end: the
// objects must be made again, as after a KELTO restart.
//
// Objects may be used from any thread, one call at a time per caller; the
// service makes and uses its objects on the UIThread. Events arrive on the
// connection's reader thread and are handed to the dispatcher given to
// KeltoSdkRootObject::Create; the sink is looked up when the dispatched task
// runs, so a sink disconnected before then gets nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taliq::platform::kelto {

using HResult = std::int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kEPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057);
// The SDK's class is not registered: the server refused to make a root object.
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154);
// No server, or the connection to it was lost.
inline constexpr HResult kServerUnavailable = static_cast<HResult>(0x800706BA);
// The code of the application-stop event a connection reports when it is lost
// (the server closed or reset it): the code of the lost connection itself.
inline constexpr std::int32_t kConnectionLostStopCode = kServerUnavailable;
// The server did not answer within the call time-out.
inline constexpr HResult kCallTimedOut = static_cast<HResult>(0x8001011F);
// The server sent an answer that does not fit the call.
inline constexpr HResult kInvalidData = static_cast<HResult>(0x8001010F);
// A content-data object read before a successful Load.
inline constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFF);
// A content-data property that is not there, or not a number.
inline constexpr HResult kMemberNotFound = static_cast<HResult>(0x80020003);
inline constexpr HResult kTypeMismatch = static_cast<HResult>(0x80020005);
// Unadvise with a cookie that names no connection.
inline constexpr HResult kNoConnection = static_cast<HResult>(0x80040200);

// A failed SDK call.
class SdkError : public std::runtime_error {
public:
    explicit SdkError(HResult code);
    HResult code() const { return code_; }

protected:
    SdkError(HResult code, const std::string& what);

private:
    HResult code_;
};

// The name of a connection's reader thread.
inline constexpr const char* kReaderThreadName = "KeltoSdkReader";

// The system refused a connection its reader thread: there is no connection,
// as when there is no server (kServerUnavailable), so whoever retries a failed
// connect retries this too; which thread and why, in the system's words.
class SdkThreadRefused : public SdkError {
public:
    SdkThreadRefused(std::string thread, std::string reason);
    const std::string& thread() const { return thread_; }
    const std::string& reason() const { return reason_; }

private:
    std::string thread_;
    std::string reason_;
};

using Task = std::function<void()>;
// Runs a task on the thread that owns the objects (the service passes the
// UIThread's post). Called from the connection's reader thread.
using Dispatcher = std::function<void(Task)>;

inline constexpr const char* kDefaultServerAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultServerPort = 8006;

struct SdkSettings {
    // Entries "host:port:connect-host:connect-port": a root object whose server
    // is host:port connects to connect-host:connect-port instead.
    std::vector<std::string> connect_to;
    // How long a call waits for its answer (and a connect for the server).
    std::chrono::milliseconds call_timeout{30000};
};

// Static configuration keys read when SetSdkSettings was not called: the
// connect-to entries (separated by ',' or blanks) and the call time-out in
// milliseconds.
inline constexpr const char* kKeltoConnectToKey = "KeltoConnectTo";
inline constexpr const char* kKeltoCallTimeoutKey = "KeltoCallTimeoutMs";

// The settings new root objects use: those given to SetSdkSettings, otherwise
// the static configuration's over the defaults.
SdkSettings GetSdkSettings();
void SetSdkSettings(const SdkSettings& settings);
// Forgets SetSdkSettings (for tests).
void ResetSdkSettings();

namespace detail {
class Connection;
struct ObjectRef;
}  // namespace detail

class KeltoSdkObject {
public:
    KeltoSdkObject() = default;
    explicit operator bool() const { return static_cast<bool>(ref_); }
    // Drops this handle's reference.
    void Reset() { ref_.reset(); }

    struct Argument {
        Argument(std::u16string text);
        Argument(const char16_t* text);
        Argument(std::int64_t number);
        Argument(std::int32_t number) : Argument(static_cast<std::int64_t>(number)) {}
        bool is_text;
        std::u16string text;
        std::int64_t number = 0;
    };
    struct Answer {
        std::u16string text;
        std::int64_t number = 0;
        std::shared_ptr<detail::ObjectRef> object;
    };

protected:
    explicit KeltoSdkObject(std::shared_ptr<detail::ObjectRef> ref) : ref_(std::move(ref)) {}
    // One call on the server object; throws SdkError.
    Answer Call(const char* operation, const std::vector<Argument>& arguments = {}) const;

    std::shared_ptr<detail::ObjectRef> ref_;

    friend class KeltoSdkRootObject;
    friend class KeltoSdkEventSource;
    friend class KeltoSdkDispatchObject;
    friend class detail::Connection;
};

// The message (or presence) event's data object. The server may answer its
// reads with the event; those reads then make no call.
class KeltoSdkDataObject : public KeltoSdkObject {
public:
    KeltoSdkDataObject() = default;
    std::u16string GetContentData() const;  // slot 18
    std::u16string GetType() const;         // slot 11
    std::u16string GetSender() const;       // slot 13
    std::u16string GetReceivers() const;    // slot 15

private:
    using KeltoSdkObject::KeltoSdkObject;
    friend class KeltoSdkDispatchObject;
};

// Parses a data object's content data into named properties. A property that
// is not there is an SDK error. It lives in the client alone: its calls never
// reach the server (a handle copy shares it).
class KeltoSdkContentDataObject : public KeltoSdkObject {
public:
    KeltoSdkContentDataObject() = default;
    std::u16string GetXml() const;                               // slot 7
    void Load(const std::u16string& content_data) const;         // slot 8
    std::int32_t GetIntProperty(const std::u16string& name) const;   // slot 9
    std::u16string GetTextProperty(const std::u16string& name) const;  // slot 11

    // The two reads above with the SDK error's code as the result instead of
    // an exception, for a property that is often absent: kSOk with `value`
    // set, or the code the read would throw (kEPointer, kUnexpected,
    // kMemberNotFound, kTypeMismatch) with `value` left as it was. They throw
    // no SdkError.
    HResult TryGetIntProperty(std::u16string_view name, std::int32_t& value) const;
    HResult TryGetTextProperty(std::u16string_view name, std::u16string& value) const;

private:
    using KeltoSdkObject::KeltoSdkObject;
    friend class KeltoSdkRootObject;
};

// The object argument of an event, before it is asked for an interface.
class KeltoSdkDispatchObject : public KeltoSdkObject {
public:
    KeltoSdkDispatchObject() = default;
    // kSOk and the data object, or kENoInterface (and `data` left as it was).
    HResult QueryDataObject(KeltoSdkDataObject& data) const;

private:
    using KeltoSdkObject::KeltoSdkObject;
    friend class detail::Connection;
};

struct SdkEvent {
    std::int32_t dispid = 0;  // 1 data event, 2 application stop
    KeltoSdkDispatchObject argument;  // dispid 1
    std::int32_t code = 0;            // dispid 2
};

// Receives the events of the source it is advised on, on the dispatcher's
// thread. Not owned by the SDK.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void Invoke(const SdkEvent& event) = 0;
};

inline constexpr std::int32_t kDataEventDispid = 1;
inline constexpr std::int32_t kApplicationStopDispid = 2;

// An object that reports events: the api object and the state object.
class KeltoSdkEventSource : public KeltoSdkObject {
public:
    KeltoSdkEventSource() = default;
    // Connects the sink; returns its cookie. Throws SdkError.
    std::uint32_t Advise(EventSink* sink) const;
    // Disconnects at once (no later event reaches the sink), then tells the
    // server. Throws SdkError(kNoConnection) for an unknown cookie.
    void Unadvise(std::uint32_t cookie) const;

protected:
    using KeltoSdkObject::KeltoSdkObject;
};

// The registered application that receives the message events.
class KeltoSdkApiObject : public KeltoSdkEventSource {
public:
    KeltoSdkApiObject() = default;
    void PutApplicationId(const std::u16string& id) const;              // slot 8
    void PutApplicationName(const std::u16string& name) const;          // slot 10
    void PutServerAddress(const std::u16string& address) const;         // slot 14
    void PutServerPort(std::uint16_t port) const;                       // slot 16
    void PutDeliveryMode(std::int32_t mode) const;                      // slot 18
    void PutDeliveryScope(const std::u16string& scope) const;           // slot 20
    void PutMessageTypeFilter(const std::u16string& filter) const;      // slot 22
    void PutDepartmentFilter(const std::u16string& filter) const;       // slot 24
    void PutSenderFilter(const std::u16string& filter) const;           // slot 28
    void PutReceiverFilter(const std::u16string& filter) const;         // slot 30
    void PutStateFilter(const std::u16string& filter) const;            // slot 32
    void Start() const;                                                 // slot 33
    void PutClientInfo(const std::u16string& text, std::int32_t value) const;  // slot 36
    // Ends the registered application: the server writes no event for it from
    // the moment it takes the call, and answers after every event it wrote to
    // this connection before. Each of those has been handed to the dispatcher
    // when this returns, so a task the dispatcher gets afterwards runs behind
    // all of them. The sinks stay connected, and the objects work on. Throws
    // SdkError; then nothing of this holds (a lost connection has nothing
    // more to give, a time-out leaves the application as it was).
    void Stop() const;

private:
    using KeltoSdkEventSource::KeltoSdkEventSource;
    friend class KeltoSdkRootObject;
};

// The registered application that receives the presence events.
class KeltoSdkStateObject : public KeltoSdkEventSource {
public:
    KeltoSdkStateObject() = default;
    void PutApplicationId(const std::u16string& id) const;        // slot 8
    void PutApplicationName(const std::u16string& name) const;    // slot 10
    void PutServerAddress(const std::u16string& address) const;   // slot 14
    void PutServerPort(std::uint16_t port) const;                 // slot 16
    void Start() const;                                           // slot 17
    void PutClientInfo(const std::u16string& text, std::int32_t value) const;  // slot 19
    void PutWatchScope(const std::u16string& scope) const;        // slot 22
    // As KeltoSdkApiObject::Stop, for the presence events.
    void Stop() const;

private:
    using KeltoSdkEventSource::KeltoSdkEventSource;
    friend class KeltoSdkRootObject;
};

// Discussion groups.
class KeltoSdkGroupObject : public KeltoSdkObject {
public:
    KeltoSdkGroupObject() = default;
    void AddMember(std::int32_t group_id, const std::u16string& account) const;     // slot 11
    void RemoveMember(std::int32_t group_id, const std::u16string& account) const;  // slot 12
    // "<User>" account "</User>" for every member, in the group's order.
    std::u16string GetMembers(std::int32_t group_id) const;  // slot 13
    std::u16string GetName(std::int32_t group_id) const;     // slot 16

private:
    using KeltoSdkObject::KeltoSdkObject;
    friend class KeltoSdkRootObject;
};

class KeltoSdkRootObject : public KeltoSdkObject {
public:
    KeltoSdkRootObject() = default;

    // Connects to the KELTO server (kDefaultServerAddress:kDefaultServerPort,
    // through the connect-to settings) and asks it for a root object. Throws
    // SdkError: kServerUnavailable when there is no server (SdkThreadRefused
    // when the system refused the connection its reader thread), or the
    // server's refusal (kClassNotRegistered).
    static KeltoSdkRootObject Create(Dispatcher dispatcher);

    void PutServerAddress(const std::u16string& address) const;  // slot 8
    void PutServerPort(std::int32_t port) const;                  // slot 10
    KeltoSdkApiObject GetApiObject() const;                       // slot 11
    std::u16string GetVersion() const;                            // slot 12
    // The server's description of itself: attributes such as
    // EnterpriseName="..." and EnterpriseNumber="..." (their order and the
    // rest of the text are the server's).
    std::u16string GetServerInfo() const;                         // slot 13
    // The status text of an account ("Online", "Offline", ...).
    std::u16string GetUserState(const std::u16string& account) const;  // slot 14
    // The accounts in the state, separated by ';'.
    std::u16string QueryUsersByState(const std::u16string& state) const;  // slot 15
    KeltoSdkStateObject GetStateObject() const;  // slot 16
    void SendNotification(const std::u16string& receivers, const std::u16string& title,
                          std::int32_t lifetime, const std::u16string& text) const;  // slot 25
    KeltoSdkContentDataObject CreateContentDataObject() const;  // slot 28
    void SendMessage(const std::u16string& sender, const std::u16string& reserved,
                     const std::u16string& receivers, const std::u16string& text,
                     const std::u16string& conversation_id) const;  // slot 32
    KeltoSdkGroupObject GetGroupObject() const;  // slot 33
    // Returns the SDK's 16-bit answer.
    std::int16_t ChangeUserState(const std::u16string& account, std::int32_t state) const;  // slot 35
    // kind: 0 image, 1 other file. The file is read from `path` during the call.
    void SendFile(const std::u16string& sender, const std::u16string& reserved,
                  const std::u16string& receivers, const std::u16string& path, std::int32_t kind,
                  const std::u16string& conversation_id) const;  // slot 40
    void SendGroupFile(const std::u16string& sender, const std::u16string& mode,
                       std::int32_t group_id, const std::u16string& file_name,
                       const std::u16string& path, std::int32_t kind,
                       const std::u16string& conversation_id) const;  // slot 41
    void SendGroupMessage(const std::u16string& sender, const std::u16string& reserved,
                          std::int32_t group_id, const std::u16string& text,
                          const std::u16string& text_again,
                          const std::u16string& conversation_id) const;  // slot 42

private:
    using KeltoSdkObject::KeltoSdkObject;
};

}  // namespace taliq::platform::kelto
