/*
 * Turns method calls on handles into named requests to the KELTO server and their answers back
 * into text, numbers or new handles. Creating a root object reads the settings, picks the endpoint
 * and opens the connection; objects obtained from the root share that connection through their
 * ObjectRef. Server-backed methods go through KeltoSdkObject::Call, which may answer from data
 * delivered with an event instead of asking the server. Content-data objects are the exception:
 * they parse XML and read its properties locally, and must be loaded before they are read.
 * Failures surface as SdkError, except in the methods that return an HResult.
 */
#include "common/kelto_sdk/kelto_sdk.h"

#include <pugixml.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/base/config/static_config.h"
#include "common/base/system/text.h"
#include "common/kelto_sdk/kelto_connection.h"

namespace taliq::platform::kelto {
namespace {

// The cast makes a negative code print as its 32-bit pattern, so -1 gives "ffffffff". The longest
// result is 16 characters of text, 8 hex digits and the terminator, 25 bytes, which fits the
// buffer.
std::string CodeText(HResult code) {
    char text[32];
    std::snprintf(text, sizeof(text), "KELTO SDK error %x", static_cast<std::uint32_t>(code));
    return text;
}

// Guards given_settings, which holds a value only between SetSdkSettings and ResetSdkSettings;
// while it is empty the static configuration applies.
std::mutex settings_mutex;
std::optional<SdkSettings> given_settings;

// The endpoint a root object for host:port reaches, after the connect-to entries.
void ApplyConnectTo(const SdkSettings& settings, std::string& host, std::uint16_t& port) {
    // The trailing colon makes the port match whole: for port 80 the prefix "a:80:" does not match
    // an entry for "a:8080:". An entry "a:80:b:9000" leaves "b:9000" as the target, so the
    // connection goes to host b, port 9000.
    const std::string wanted = host + ":" + std::to_string(port) + ":";
    for (const std::string& entry : settings.connect_to) {
        // An entry shorter than the prefix compares unequal, so the substr below never starts past
        // the end.
        if (entry.compare(0, wanted.size(), wanted) != 0) {
            continue;
        }
        const std::string target = entry.substr(wanted.size());
        // Splits at the last colon, so colons inside the target host stay part of the host. A
        // target with no colon or with nothing before it is skipped, and a later entry for the
        // same endpoint can still apply.
        const auto colon = target.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            continue;
        }
        const std::string port_text = target.substr(colon + 1);
        // Digits only and at most five of them: this keeps std::stoul from throwing, since the
        // largest value that gets through is 99999. The range check after it then rejects 0 and
        // anything above 65535.
        if (port_text.empty() || port_text.size() > 5 ||
            port_text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const unsigned long value = std::stoul(port_text);
        if (value == 0 || value > 65535) {
            continue;
        }
        // Host and port change together and only after every check has passed, so a skipped entry
        // leaves both as they were. The first usable entry wins.
        host = target.substr(0, colon);
        port = static_cast<std::uint16_t>(value);
        return;
    }
}

// Gives 0 when the answer carries no object. Call creates an object only for a non-zero id, so 0
// reliably means that there is none.
std::uint64_t ObjectId(const KeltoSdkObject::Answer& answer) {
    return answer.object ? answer.object->id : 0;
}

}  // namespace

SdkError::SdkError(HResult code) : std::runtime_error(CodeText(code)), code_(code) {}

// Keeps the caller's own text as what(), while the code stays available for callers that branch on
// it.
SdkError::SdkError(HResult code, const std::string& what)
    : std::runtime_error(what), code_(code) {}

// The base class is initialised before the members, so the message is built from both strings
// before they are moved into thread_ and reason_.
SdkThreadRefused::SdkThreadRefused(std::string thread, std::string reason)
    : SdkError(kServerUnavailable, "the system refused " + thread + " a resource: " + reason),
      thread_(std::move(thread)),
      reason_(std::move(reason)) {}

// Returns a copy, so a later SetSdkSettings does not alter what a caller already holds. Settings
// given in code replace the configuration entirely; the two are never merged.
SdkSettings GetSdkSettings() {
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        if (given_settings) {
            return *given_settings;
        }
    }
    SdkSettings settings;
    settings.connect_to = base::SplitStaticConfigList(base::GetStaticConfigString(kKeltoConnectToKey));
    // The default that SdkSettings itself carries is passed as the fallback for the configured
    // time-out, so that number is kept in one place only.
    settings.call_timeout = std::chrono::milliseconds(base::GetStaticConfigInt(
        kKeltoCallTimeoutKey, static_cast<std::int32_t>(settings.call_timeout.count())));
    return settings;
}

// Affects root objects created afterwards. An open connection keeps the time-out and endpoint it
// was opened with.
void SetSdkSettings(const SdkSettings& settings) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    given_settings = settings;
}

void ResetSdkSettings() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    given_settings.reset();
}

KeltoSdkObject::Argument::Argument(std::u16string text) : is_text(true), text(std::move(text)) {}
// The pointer must not be null, because it is used to construct a std::u16string.
KeltoSdkObject::Argument::Argument(const char16_t* text) : is_text(true), text(text) {}
KeltoSdkObject::Argument::Argument(std::int64_t number) : is_text(false), number(number) {}

KeltoSdkObject::Answer KeltoSdkObject::Call(const char* operation,
                                            const std::vector<Argument>& arguments) const {
    // A handle without a reference fails here with kEPointer, before anything is sent.
    if (!ref_) {
        throw SdkError(kEPointer);
    }
    // Answers that came with the event are looked up by operation name alone, so they can stand in
    // only for calls without arguments. A match saves the round trip, and a negative code in it is
    // thrown just as a failed call would be. Such an answer fills in text only; number and object
    // keep their defaults.
    if (arguments.empty()) {
        for (const wire::Answer& given : ref_->answers) {
            if (given.operation() == operation) {
                if (given.hresult() < 0) {
                    throw SdkError(given.hresult());
                }
                Answer answer;
                answer.text = base::Utf8ToWide(given.text());
                return answer;
            }
        }
    }
    wire::Response response = ref_->connection->Call(ref_->id, operation, arguments);
    Answer answer;
    answer.text = base::Utf8ToWide(response.text());
    answer.number = response.number();
    // A non-zero id is a server object now owned by this client. The new ObjectRef shares the
    // connection, keeping it open, and releases the object when its last handle goes.
    if (response.object_id() != 0) {
        answer.object =
            std::make_shared<detail::ObjectRef>(ref_->connection, response.object_id(), true);
    }
    return answer;
}

// Data object.
std::u16string KeltoSdkDataObject::GetContentData() const { return Call("GetContentData").text; }
std::u16string KeltoSdkDataObject::GetType() const { return Call("GetType").text; }
std::u16string KeltoSdkDataObject::GetSender() const { return Call("GetSender").text; }
std::u16string KeltoSdkDataObject::GetReceivers() const { return Call("GetReceivers").text; }

// Content-data object: parsed and read here, without the server.
namespace {

// The content data when it is loaded; otherwise null and the read's code.
const detail::ContentData* LoadedContent(const std::shared_ptr<detail::ObjectRef>& ref,
                                         HResult& code) noexcept {
    // The two codes tell the cases apart: kEPointer for a handle with no content state at all,
    // kUnexpected for a content object on which Load has not yet succeeded.
    if (!ref || !ref->content) {
        code = kEPointer;
        return nullptr;
    }
    if (!ref->content->loaded) {
        code = kUnexpected;
        return nullptr;
    }
    return ref->content.get();
}

// Throwing form for callers that have no code to return. The reference points into the shared
// content state, so it must not be kept across a Load or beyond the last handle.
const detail::ContentData& LoadedContent(const std::shared_ptr<detail::ObjectRef>& ref) {
    HResult code = kSOk;
    const detail::ContentData* content = LoadedContent(ref, code);
    if (content == nullptr) {
        throw SdkError(code);
    }
    return *content;
}

// The property's text, or null and the read's code.
const std::u16string* ContentProperty(const std::shared_ptr<detail::ObjectRef>& ref,
                                      std::u16string_view name, HResult& code) noexcept {
    // The pointer returned on success points into the property map. A later Load replaces that
    // map, so callers copy or parse the text at once. When null is returned, code says why.
    const detail::ContentData* content = LoadedContent(ref, code);
    if (content == nullptr) {
        return nullptr;
    }
    auto found = content->properties.find(name);
    if (found == content->properties.end()) {
        code = kMemberNotFound;
        return nullptr;
    }
    return &found->second;
}

// A property's text as a 32-bit number: what strtoll takes whole (blanks
// before it and a sign allowed, nothing after it) within the 32 bits.
bool ParseIntProperty(const std::u16string& text, std::int32_t& value) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        // Every character strtoll takes is ASCII; anything else (or a NUL)
        // ends the number before the text's end.
        if (c == 0 || c > 0x7F) {
            return false;
        }
        narrow.push_back(static_cast<char>(c));
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left from an earlier call
    // would otherwise look like a range error.
    errno = 0;
    const long long parsed = std::strtoll(narrow.c_str(), &end, 10);
    // Empty or blank text leaves end at the start and fails. " 42" gives 42, "42 " fails because
    // end stops before the last character, and "2147483648" parses but exceeds INT32_MAX, so it
    // fails too. In these cases value is left untouched.
    if (end == narrow.c_str() || errno == ERANGE ||
        static_cast<std::size_t>(end - narrow.c_str()) != narrow.size() || parsed < INT32_MIN ||
        parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<std::int32_t>(parsed);
    return true;
}

}  // namespace

// Returns the text exactly as it was given to Load, not a rendering of the parsed document.
std::u16string KeltoSdkContentDataObject::GetXml() const { return LoadedContent(ref_).xml; }

// Replaces the state shared by all copies of this handle, which is why a const method can do it.
void KeltoSdkContentDataObject::Load(const std::u16string& content_data) const {
    if (!ref_ || !ref_->content) {
        throw SdkError(kEPointer);
    }
    // Parsed in place: the text outlives the document.
    std::string utf8 = base::WideToUtf8(content_data);
    // The in-place parse modifies utf8 and the nodes point into it, so the buffer must be declared
    // before the document and left alone until the loop below is done.
    pugi::xml_document document;
    // Without parse_doctype a DTD is skipped, never used; pugixml expands no
    // entities but the predefined ones and never reaches outside the text.
    if (!document.load_buffer_inplace(utf8.data(), utf8.size(), pugi::parse_default,
                                      pugi::encoding_utf8)) {
        throw SdkError(kEInvalidArg);
    }
    // The result is built aside and moved in at the end, so text that fails to parse leaves the
    // previously loaded content as it was.
    detail::ContentData loaded;
    loaded.loaded = true;
    loaded.xml = content_data;
    for (pugi::xml_node child : document.document_element().children()) {
        if (child.type() == pugi::node_element) {
            // emplace ignores a name already present: from <r><a>1</a><a>2</a></r> the property a
            // is "1". An empty element still becomes a property with empty text, so reading it as
            // text succeeds while reading it as a number gives kTypeMismatch.
            loaded.properties.emplace(base::Utf8ToWide(child.name()),
                                      base::Utf8ToWide(child.text().get()));
        }
    }
    *ref_->content = std::move(loaded);
}

std::int32_t KeltoSdkContentDataObject::GetIntProperty(const std::u16string& name) const {
    std::int32_t value = 0;
    if (const HResult code = TryGetIntProperty(name, value); code != kSOk) {
        throw SdkError(code);
    }
    return value;
}

std::u16string KeltoSdkContentDataObject::GetTextProperty(const std::u16string& name) const {
    std::u16string value;
    if (const HResult code = TryGetTextProperty(name, value); code != kSOk) {
        throw SdkError(code);
    }
    return value;
}

// Reports a missing handle, unloaded content, an unknown name or text that is no 32-bit number
// through the returned code, and writes value only on kSOk. GetIntProperty wraps this and throws
// the same codes.
HResult KeltoSdkContentDataObject::TryGetIntProperty(std::u16string_view name,
                                                     std::int32_t& value) const {
    HResult code = kSOk;
    const std::u16string* text = ContentProperty(ref_, name, code);
    if (text == nullptr) {
        return code;
    }
    return ParseIntProperty(*text, value) ? kSOk : kTypeMismatch;
}

// Copies the text out, so the result stays valid after another Load; value is unchanged unless
// kSOk is returned.
HResult KeltoSdkContentDataObject::TryGetTextProperty(std::u16string_view name,
                                                      std::u16string& value) const {
    HResult code = kSOk;
    const std::u16string* text = ContentProperty(ref_, name, code);
    if (text == nullptr) {
        return code;
    }
    value = *text;
    return kSOk;
}

HResult KeltoSdkDispatchObject::QueryDataObject(KeltoSdkDataObject& data) const {
    if (!ref_) {
        return kEPointer;
    }
    if (!ref_->is_data_object) {
        return kENoInterface;
    }
    // The new handle shares this one's reference, so it sees the same answers delivered with the
    // event, and the server object is released only after both are gone. No request is sent.
    data = KeltoSdkDataObject(ref_);
    return kSOk;
}

// Event sources.
std::uint32_t KeltoSdkEventSource::Advise(EventSink* sink) const {
    if (!ref_ || sink == nullptr) {
        throw SdkError(kEPointer);
    }
    // The server is asked first; if it refuses, Call throws and no sink is registered. The sink is
    // kept as a plain pointer, so it must stay alive while it is connected.
    Call("Advise");
    return ref_->connection->AddSink(ref_->id, sink);
}

void KeltoSdkEventSource::Unadvise(std::uint32_t cookie) const {
    if (!ref_) {
        throw SdkError(kEPointer);
    }
    // The sink is removed locally before the server is told, so it is already disconnected even if
    // the request below fails. A cookie that is not found ends here with kNoConnection and sends
    // nothing.
    if (!ref_->connection->RemoveSink(ref_->id, cookie)) {
        throw SdkError(kNoConnection);
    }
    Call("Unadvise");
}

// Api object.
void KeltoSdkApiObject::PutApplicationId(const std::u16string& id) const {
    // Like the other setters, this waits for the server's answer, so a refused value throws here
    // and not at a later call. The braces build the argument list, in which numbers travel as
    // 64-bit integers.
    Call("PutApplicationId", {id});
}
void KeltoSdkApiObject::PutApplicationName(const std::u16string& name) const {
    Call("PutApplicationName", {name});
}
void KeltoSdkApiObject::PutServerAddress(const std::u16string& address) const {
    Call("PutServerAddress", {address});
}
void KeltoSdkApiObject::PutServerPort(std::uint16_t port) const {
    Call("PutServerPort", {static_cast<std::int64_t>(port)});
}
void KeltoSdkApiObject::PutDeliveryMode(std::int32_t mode) const { Call("PutDeliveryMode", {mode}); }
void KeltoSdkApiObject::PutDeliveryScope(const std::u16string& scope) const {
    Call("PutDeliveryScope", {scope});
}
void KeltoSdkApiObject::PutMessageTypeFilter(const std::u16string& filter) const {
    Call("PutMessageTypeFilter", {filter});
}
void KeltoSdkApiObject::PutDepartmentFilter(const std::u16string& filter) const {
    Call("PutDepartmentFilter", {filter});
}
void KeltoSdkApiObject::PutSenderFilter(const std::u16string& filter) const {
    Call("PutSenderFilter", {filter});
}
void KeltoSdkApiObject::PutReceiverFilter(const std::u16string& filter) const {
    Call("PutReceiverFilter", {filter});
}
void KeltoSdkApiObject::PutStateFilter(const std::u16string& filter) const {
    Call("PutStateFilter", {filter});
}
void KeltoSdkApiObject::Start() const { Call("Start"); }
void KeltoSdkApiObject::PutClientInfo(const std::u16string& text, std::int32_t value) const {
    Call("PutClientInfo", {text, value});
}
// The answer comes behind the events written before it: the reader hands
// those to the dispatcher before it wakes this call.
void KeltoSdkApiObject::Stop() const { Call("Stop"); }

// State object.
void KeltoSdkStateObject::PutApplicationId(const std::u16string& id) const {
    // The operation names repeat those of the API object; the object id in ref_ is what directs
    // the request to this object.
    Call("PutApplicationId", {id});
}
void KeltoSdkStateObject::PutApplicationName(const std::u16string& name) const {
    Call("PutApplicationName", {name});
}
void KeltoSdkStateObject::PutServerAddress(const std::u16string& address) const {
    Call("PutServerAddress", {address});
}
void KeltoSdkStateObject::PutServerPort(std::uint16_t port) const {
    Call("PutServerPort", {static_cast<std::int64_t>(port)});
}
void KeltoSdkStateObject::Start() const { Call("Start"); }
void KeltoSdkStateObject::PutClientInfo(const std::u16string& text, std::int32_t value) const {
    Call("PutClientInfo", {text, value});
}
void KeltoSdkStateObject::PutWatchScope(const std::u16string& scope) const {
    Call("PutWatchScope", {scope});
}
void KeltoSdkStateObject::Stop() const { Call("Stop"); }

// Group object.
void KeltoSdkGroupObject::AddMember(std::int32_t group_id, const std::u16string& account) const {
    Call("AddMember", {group_id, account});
}
void KeltoSdkGroupObject::RemoveMember(std::int32_t group_id,
                                       const std::u16string& account) const {
    Call("RemoveMember", {group_id, account});
}
std::u16string KeltoSdkGroupObject::GetMembers(std::int32_t group_id) const {
    // With an argument in the list, Call skips the answers delivered with an event and always asks
    // the server.
    return Call("GetMembers", {group_id}).text;
}
std::u16string KeltoSdkGroupObject::GetName(std::int32_t group_id) const {
    return Call("GetName", {group_id}).text;
}

// Root object.
KeltoSdkRootObject KeltoSdkRootObject::Create(Dispatcher dispatcher) {
    // The settings are read once per root. The default address and port only serve as the key for
    // the connect-to entries, and are used directly when no entry matches.
    const SdkSettings settings = GetSdkSettings();
    std::string host = kDefaultServerAddress;
    std::uint16_t port = kDefaultServerPort;
    ApplyConnectTo(settings, host, port);
    auto connection =
        detail::Connection::Open(host, port, std::move(dispatcher), settings.call_timeout);
    // Object id 0 is used because no server object exists yet. An id of 0 in the answer means that
    // none was created, which is reported as kInvalidData rather than returned as an unusable
    // handle.
    wire::Response response = connection->Call(0, "CreateRoot", {});
    if (response.object_id() == 0) {
        throw SdkError(kInvalidData);
    }
    // The root's connection closes with its last handle; the server forgets
    // the root then.
    return KeltoSdkRootObject(
        std::make_shared<detail::ObjectRef>(connection, response.object_id(), false));
}

void KeltoSdkRootObject::PutServerAddress(const std::u16string& address) const {
    // This only sends the address to the server as a request; the connection already open stays on
    // the endpoint chosen in Create.
    Call("PutServerAddress", {address});
}
void KeltoSdkRootObject::PutServerPort(std::int32_t port) const { Call("PutServerPort", {port}); }

// The returned handle holds its own share of the connection, so it keeps working after the root
// handle is gone. An answer without an object is turned into kInvalidData.
KeltoSdkApiObject KeltoSdkRootObject::GetApiObject() const {
    Answer answer = Call("GetApiObject");
    if (ObjectId(answer) == 0) {
        throw SdkError(kInvalidData);
    }
    return KeltoSdkApiObject(std::move(answer.object));
}

std::u16string KeltoSdkRootObject::GetVersion() const { return Call("GetVersion").text; }

std::u16string KeltoSdkRootObject::GetServerInfo() const { return Call("GetServerInfo").text; }

std::u16string KeltoSdkRootObject::GetUserState(const std::u16string& account) const {
    return Call("GetUserState", {account}).text;
}

std::u16string KeltoSdkRootObject::QueryUsersByState(const std::u16string& state) const {
    return Call("QueryUsersByState", {state}).text;
}

KeltoSdkStateObject KeltoSdkRootObject::GetStateObject() const {
    Answer answer = Call("GetStateObject");
    if (ObjectId(answer) == 0) {
        throw SdkError(kInvalidData);
    }
    return KeltoSdkStateObject(std::move(answer.object));
}

void KeltoSdkRootObject::SendNotification(const std::u16string& receivers,
                                          const std::u16string& title, std::int32_t lifetime,
                                          const std::u16string& text) const {
    Call("SendNotification", {receivers, title, lifetime, text});
}

KeltoSdkContentDataObject KeltoSdkRootObject::CreateContentDataObject() const {
    if (!ref_) {
        throw SdkError(kEPointer);
    }
    // No request is made: id 0 with release off means there is no server object to give back. The
    // reference still holds the connection, so a content object keeps it open. Its properties can
    // be read only after Load.
    auto ref = std::make_shared<detail::ObjectRef>(ref_->connection, 0, false);
    ref->content = std::make_shared<detail::ContentData>();
    return KeltoSdkContentDataObject(std::move(ref));
}

void KeltoSdkRootObject::SendMessage(const std::u16string& sender, const std::u16string& reserved,
                                     const std::u16string& receivers, const std::u16string& text,
                                     const std::u16string& conversation_id) const {
    // Arguments are told apart by their position in this list alone, so reordering them or leaving
    // out an empty one would change the meaning of the request.
    Call("SendMessage", {sender, reserved, receivers, text, conversation_id});
}

KeltoSdkGroupObject KeltoSdkRootObject::GetGroupObject() const {
    Answer answer = Call("GetGroupObject");
    if (ObjectId(answer) == 0) {
        throw SdkError(kInvalidData);
    }
    return KeltoSdkGroupObject(std::move(answer.object));
}

std::int16_t KeltoSdkRootObject::ChangeUserState(const std::u16string& account,
                                                 std::int32_t state) const {
    // The number is narrowed to 16 bits, so only answers from -32768 to 32767 come through
    // unchanged.
    return static_cast<std::int16_t>(Call("ChangeUserState", {account, state}).number);
}

void KeltoSdkRootObject::SendFile(const std::u16string& sender, const std::u16string& reserved,
                                  const std::u16string& receivers, const std::u16string& path,
                                  std::int32_t kind, const std::u16string& conversation_id) const {
    // The path goes out as plain text; the file is neither opened nor checked here.
    Call("SendFile", {sender, reserved, receivers, path, kind, conversation_id});
}

void KeltoSdkRootObject::SendGroupFile(const std::u16string& sender, const std::u16string& mode,
                                       std::int32_t group_id, const std::u16string& file_name,
                                       const std::u16string& path, std::int32_t kind,
                                       const std::u16string& conversation_id) const {
    Call("SendGroupFile", {sender, mode, group_id, file_name, path, kind, conversation_id});
}

void KeltoSdkRootObject::SendGroupMessage(const std::u16string& sender,
                                          const std::u16string& reserved, std::int32_t group_id,
                                          const std::u16string& text,
                                          const std::u16string& text_again,
                                          const std::u16string& conversation_id) const {
    // Both texts are sent as the caller gave them; text_again is not filled in from text when it
    // is empty.
    Call("SendGroupMessage", {sender, reserved, group_id, text, text_again, conversation_id});
}

}  // namespace taliq::platform::kelto
