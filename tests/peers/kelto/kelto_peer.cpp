/*
 * Plays a KELTO server inside the test process on a loopback TCP port: clients send framed
 * requests, create objects, call operations on them and receive events. The accept thread starts
 * one Serve thread per connection; Serve reads frames and passes requests through Handle and
 * HandleLocked, where queued faults are applied and calls recorded, to Execute, which acts by the
 * kind of the object called. The public methods run on the test's thread and share accounts,
 * groups, objects, faults and records with those threads under Impl::mutex, while the condition
 * variable next to it wakes the waiting methods and the scheduler of delayed echoes. An
 * application receives messages only after it was started and advised. Events are written with
 * that mutex held, so their order agrees with the changes of state that caused them.
 */
#include "peers/kelto/kelto_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>

#include "common/kelto_sdk/kelto_sdk.h"
#include "common/kelto_sdk/kelto_wire.pb.h"
#include "common/kelto_sdk/wire_frame.h"

namespace taliq::peer::kelto {
namespace wire = platform::kelto::wire;
using platform::kelto::HResult;

namespace {

using platform::kelto::kMemberNotFound;
using platform::kelto::kUnexpected;
// Execute gives this for an operation that the object's kind does not know as well as for
// arguments of the wrong number or kind.
constexpr HResult kBadArguments = static_cast<HResult>(0x8002000E);  // DISP_E_BADPARAMCOUNT
// Group codes the service treats as success for member changes.
constexpr HResult kNoSuchGroup = static_cast<HResult>(0xFFFFBAA5);
constexpr HResult kAlreadyMember = static_cast<HResult>(0xFFFFBB0D);
constexpr HResult kNotMember = static_cast<HResult>(0xFFFFBB0E);
// The result of SendFile and SendGroupFile when the source is no regular file or cannot be copied.
constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002);

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes from 0x80 up are where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Compares whole pieces between the bars, ignoring case. With the filter
// "Corvane.KELTO.IM|Corvane.KELTO.Alert", the type "corvane.kelto.alert" matches the second piece,
// while "Corvane.KELTO" matches neither, although it is a prefix of both.
bool ContainsType(const std::string& filter, const std::string& type) {
    const std::string wanted = Lower(type);
    std::size_t start = 0;
    const std::string lower = Lower(filter);
    while (start <= lower.size()) {
        const auto bar = lower.find('|', start);
        // For the last piece find gives npos, and npos as the length makes substr run to the end
        // of the string.
        const std::string piece = lower.substr(start, bar == std::string::npos ? bar : bar - start);
        if (piece == wanted) {
            return true;
        }
        if (bar == std::string::npos) {
            break;
        }
        // After a trailing bar start equals the size, which the loop condition still admits:
        // substr then gives one empty last piece instead of throwing.
        start = bar + 1;
    }
    return false;
}

struct Step {
    std::string operation;
    std::vector<CallArgument> arguments;  // empty text "*" matches a braced GUID
};

// Text and Number build both received arguments and expected ones. The member that does not apply
// gets a fixed value, so a number carries an empty text and a text carries 0.
CallArgument Text(const std::string& text) { return CallArgument{true, text, 0}; }
CallArgument Number(std::int64_t number) { return CallArgument{false, "", number}; }

// The setup an "api" object must go through, in exactly this order. Start is step 12 of 13, so an
// application counts as started before its PutClientInfo arrived. The list is built on first use,
// which the language makes thread-safe for a static local.
const std::vector<Step>& ApiSetup() {
    static const std::vector<Step> steps = {
        {"PutApplicationId", {Text("*")}},
        {"PutApplicationName", {Text("TaliqPlugin")}},
        {"PutServerAddress", {Text("127.0.0.1")}},
        {"PutServerPort", {Number(8006)}},
        {"PutMessageTypeFilter",
         {Text("Corvane.KELTO.IM|Corvane.KELTO.SYSMSG|Corvane.KELTO.BroadCast|Corvane.KELTO.Alert")}},
        {"PutDepartmentFilter", {Text("none")}},
        {"PutSenderFilter", {Text("anyone")}},
        {"PutReceiverFilter", {Text("anyone")}},
        {"PutStateFilter", {Text("anystate")}},
        {"PutDeliveryMode", {Number(1)}},
        {"PutDeliveryScope", {Text("ALL")}},
        {"Start", {}},
        {"PutClientInfo", {Text(""), Number(4)}},
    };
    return steps;
}

// The same for a "state" object. Here the server's address and port come before the application's
// id, and the closing PutClientInfo carries 1 instead of 4.
const std::vector<Step>& StateSetup() {
    static const std::vector<Step> steps = {
        {"PutServerAddress", {Text("127.0.0.1")}},
        {"PutServerPort", {Number(8006)}},
        {"PutApplicationId", {Text("*")}},
        {"PutApplicationName", {Text("KeltoTaliqPluginStatus")}},
        {"PutWatchScope", {Text("anyone")}},
        {"Start", {}},
        {"PutClientInfo", {Text(""), Number(1)}},
    };
    return steps;
}

// The length 38 is two braces around 36 characters. With the opening brace at index 0, the groups
// of 8, 4, 4, 4 and 12 hex digits put the dashes at 9, 14, 19 and 24. Upper and lower case digits
// both pass.
bool IsBracedGuid(const std::string& text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return false;
    }
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// "" when `calls` are the first calls.size() steps of `steps`.
std::string CheckSteps(const std::vector<Step>& steps,
                       const std::vector<std::pair<std::string, std::vector<CallArgument>>>& calls) {
    // A setup that is merely incomplete passes, so the check can run again after each call. For
    // ApiSetup, PutApplicationId followed by PutServerPort gives "step 2 is PutServerPort,
    // expected PutApplicationName". The first mismatch ends the check.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i >= steps.size()) {
            return "extra call " + calls[i].first;
        }
        const Step& step = steps[i];
        if (calls[i].first != step.operation) {
            return "step " + std::to_string(i + 1) + " is " + calls[i].first + ", expected " +
                   step.operation;
        }
        if (calls[i].second.size() != step.arguments.size()) {
            return "step " + std::to_string(i + 1) + " has wrong arguments";
        }
        for (std::size_t a = 0; a < step.arguments.size(); ++a) {
            const CallArgument& want = step.arguments[a];
            const CallArgument& got = calls[i].second[a];
            // The asterisk stands for an id the client makes up itself: the shape is checked, not
            // the value. Other arguments must be equal.
            const bool match = want.is_text && want.text == "*"
                                   ? got.is_text && IsBracedGuid(got.text)
                                   : got == want;
            if (!match) {
                return "step " + std::to_string(i + 1) + " (" + step.operation +
                       ") argument " + std::to_string(a + 1) + " is " + got.ToString();
            }
        }
    }
    return "";
}

}  // namespace

std::string CallArgument::ToString() const { return is_text ? text : std::to_string(number); }

// Works in one pass over the input, so the ampersands it writes are not escaped again. All five
// predefined XML entities are covered, which makes the result usable in element text and in
// attributes with either quote.
std::string EscapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The result is XML that later travels as a property value, where ContentData escapes it once
// more. An ampersand in the text is thus escaped twice by the time it is in the content data, and
// the reader has to unescape twice.
std::string TextContent(const std::string& text) { return "<Msg><Txt>" + EscapeXml(text) + "</Txt></Msg>"; }

// Builds the property list in the order in which ContentData writes it out. An empty message id
// and a group id of 0 leave their property out altogether instead of writing an empty or zero one.
WrittenMessage InstantMessage(const std::string& sender, const std::string& receivers,
                              const std::string& conversation_id, const std::string& content_xml,
                              const std::string& message_id, std::int32_t group_id) {
    WrittenMessage message{"Corvane.KELTO.IM", sender, receivers, {}, {}, false};
    if (!message_id.empty()) {
        message.properties.emplace_back("im_message_id", message_id);
    }
    message.properties.emplace_back("Key", conversation_id);
    if (group_id != 0) {
        message.properties.emplace_back("DisGroupId", std::to_string(group_id));
    }
    message.properties.emplace_back("Content", content_xml);
    return message;
}

// The receivers the data object reports and the "receivers" property inside the content are
// separate parameters, so a test can let them differ.
WrittenMessage Broadcast(const std::string& sender, const std::string& receivers,
                         const std::string& title, const std::string& content,
                         const std::string& receivers_text) {
    return {"Corvane.KELTO.BroadCast",
            sender,
            receivers,
            {{"Title", title}, {"Content", content}, {"receivers", receivers_text}},
            {},
            false};
}

WrittenMessage Alert(const std::string& sender, const std::string& receivers,
                     const std::string& title, const std::string& content) {
    return {"Corvane.KELTO.Alert", sender, receivers, {{"Title", title}, {"Content", content}}, {},
            false};
}

// The conversation id travels as SYSMSG_DT and the text as SYSMSG_MSG, unlike an instant message,
// which uses Key and Content.
WrittenMessage SystemMessage(const std::string& sender, const std::string& receivers,
                             const std::string& conversation_id, const std::string& title,
                             const std::string& text) {
    return {"Corvane.KELTO.SYSMSG",
            sender,
            receivers,
            {{"SYSMSG_DT", conversation_id}, {"Title", title}, {"SYSMSG_MSG", text}},
            {},
            false};
}

namespace {

// Raw content replaces the properties as a whole, which lets a test send content that this
// function would not produce. Values are escaped but property names are written as they are, so a
// name has to be a valid element name.
std::string ContentData(const WrittenMessage& message) {
    if (!message.raw_content_data.empty()) {
        return message.raw_content_data;
    }
    std::string xml = "<Message>";
    for (const auto& [name, value] : message.properties) {
        xml += "<" + name + ">" + EscapeXml(value) + "</" + name + ">";
    }
    return xml + "</Message>";
}

}  // namespace

// Threads hold a shared pointer to the Impl, so it lives until the last of them ends, even a
// detached connection thread that outlasts the KeltoPeer.
struct KeltoPeer::Impl : std::enable_shared_from_this<KeltoPeer::Impl> {
    // One struct serves every kind: "root", "api", "state", "group", "data" and "other". Execute
    // picks the operations by the kind, and the members that belong to other kinds stay at their
    // defaults.
    struct Object {
        explicit Object(std::string kind) : kind(std::move(kind)) {}
        std::string kind;
        // The connection that created the object or was sent it. Calls and releases from other
        // connections do not find the object, and it goes when this connection ends.
        std::uint64_t connection = 0;
        // api and state objects
        std::vector<std::pair<std::string, std::vector<CallArgument>>> setup_calls;
        std::string name;
        std::string type_filter;
        bool started = false;
        // Advise calls less Unadvise calls. Events of Write, WriteNonDataEvent and presence
        // changes go out only while it is above zero.
        int advised = 0;
        // data objects
        std::string type, sender, receivers, content_data;
    };
    // The socket stays open until the last holder lets go, so a shutdown from
    // another thread never reaches a reused descriptor.
    struct Connection {
        ~Connection() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        std::uint64_t id = 0;
        int fd = -1;
        // Keeps frames whole: the serving thread writes answers while other threads write events
        // to the same socket.
        std::mutex write_mutex;
        std::thread thread;
        bool closed = false;
    };
    // A kFail call is answered with the fault's result, a kHold call gets no answer, and a kDrop
    // call ends its connection. Held and dropped calls are recorded but not executed. kFail also
    // serves as the initial value in Serve, where together with a zero result it means that no
    // fault applies.
    enum class FaultKind { kFail, kHold, kDrop };
    // `count` calls in a row: a test may queue failures for every call to come.
    struct Fault {
        FaultKind kind;
        HResult hresult;
        int count = 1;
    };
    // The task runs on the scheduler's thread with the mutex already held, so it may call the
    // methods ending in Locked but must not lock the mutex itself.
    struct Timed {
        std::chrono::steady_clock::time_point when;
        std::function<void()> task;
    };

    PeerOptions options;
    // Set only when Start made a temporary folder. Stop deletes this folder, never a file store
    // the caller passed in.
    std::filesystem::path owned_store;
    // Guards the listening socket and the acceptor (GoDown, ComeBack, Stop).
    std::mutex listen_mutex;
    int listen_fd = -1;
    // While down: bound to the port and not listening. A connection to it is
    // refused, and no other socket of the machine (an outgoing connection's
    // local port, another test's peer) can take the port meanwhile.
    int hold_fd = -1;
    // The port really bound, which matters when port 0 was asked for. It is kept while the peer is
    // down, since the held socket and the way back both need it.
    std::uint16_t bound_port = 0;
    std::thread acceptor;
    std::thread scheduler;

    // Guards the members below and the options that change or are read while threads run. Never
    // call StopListening with it held: that joins the acceptor, which may be waiting for this
    // mutex to register a connection.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    // Serve removes its own entry as its last step, so a missing entry means that the connection's
    // objects are gone too. GoDown relies on that.
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t next_connection = 1;
    // Starts at 1 because an object id of 0 in a request means a call without an object.
    std::uint64_t next_object = 1;
    // Execute keeps a pointer to one of these objects while it adds new ones. That is sound
    // because inserting into a std::map leaves its other elements where they are.
    std::map<std::uint64_t, Object> objects;
    // The ids of the "api" and "state" objects among them: events are sent
    // from these, and a burst of writes leaves thousands of data objects
    // beside them until the client releases them.
    std::set<std::uint64_t> applications;
    // Events written per application, kept after it is gone.
    std::map<std::uint64_t, std::uint64_t> events_written;
    std::map<std::string, std::string> accounts;
    struct Group {
        std::string name;
        std::vector<std::string> members;
    };
    std::map<std::int32_t, Group> groups;
    std::string version = "KELTO Server 8.0.0 (test peer)";
    // By operation, oldest first: the front fault is used up before the next one has any effect.
    std::map<std::string, std::deque<Fault>> faults;
    // By operation: the argument text whose calls fail, and with what.
    std::map<std::string, std::map<std::string, HResult>> text_faults;
    // By operation: texts that replace the text of successful answers, one text per call.
    std::map<std::string, std::deque<std::string>> answer_texts;
    std::vector<RecordedCall> calls;
    std::vector<Delivery> deliveries;
    // "ok" for each setup that reached its last step, otherwise the kind and the first mismatch.
    std::vector<std::string> setup_checks;
    EchoOptions echo;
    std::vector<Timed> timed;
    // Prefix for copies in the file store, which keeps two sent files of the same name apart.
    std::uint64_t next_file = 1;
    std::uint64_t next_echo_id = 1;

    void Start(std::uint16_t port);
    void Stop();
    // Binds (or takes the held port), listens and starts the acceptor; throws
    // when the port is taken.
    void Listen(std::uint16_t port);
    // Stops the acceptor and closes the listening socket; with `hold`, holds
    // its port at once.
    void StopListening(bool hold = false);
    void AcceptLoop(int listener);
    void Serve(std::shared_ptr<Connection> connection);
    void RunScheduler();
    void CloseConnection(const std::shared_ptr<Connection>& connection);
    void ResetConnection(const std::shared_ptr<Connection>& connection);
    bool SendFrame(const std::shared_ptr<Connection>& connection, const wire::ServerFrame& frame);
    // With `mutex` held: sends an event (the write itself takes only the
    // connection's write lock).
    void SendEventLocked(std::uint64_t source_id, std::int32_t dispid, std::int32_t code,
                         std::uint64_t argument_id, bool is_data_object,
                         std::vector<wire::Answer> answers = {});
    // `made` gets the range of `deliveries` the call made.
    wire::Response Handle(std::uint64_t connection_id, const wire::Request& request,
                          FaultKind& fault, std::pair<std::size_t, std::size_t>& made);
    // With `mutex` held.
    wire::Response HandleLocked(std::uint64_t connection_id, const wire::Request& request,
                                std::vector<CallArgument> arguments, wire::Response response,
                                FaultKind& fault);
    // With `mutex` held: makes the data object on the application's connection
    // and sends the data event with the answers to its four reads, as calls
    // answered now (recorded, and failed when a failure is queued for them; a
    // read with a hold or drop queued is left to a real call).
    void SendDataEventLocked(std::uint64_t source_id, std::uint64_t connection_id, Object data);
    // Call with the mutex held. A null object means that the request named none: HandleLocked has
    // already refused ids that are unknown or belong to another connection.
    HResult Execute(std::uint64_t connection_id, std::uint64_t object_id, Object* object,
                    const std::string& operation, const std::vector<CallArgument>& arguments,
                    wire::Response& response);
    // Call with the mutex held. The result counts the applications the message was meant for,
    // whether or not the write to their connection succeeded.
    int WriteLocked(const WrittenMessage& message);
    void NotifyPresenceLocked(const std::string& account, const std::string& state);
    // Gives the object its id and its owner, and enters "api" and "state" objects in the
    // applications set. Objects must be added here and removed through EraseObject, so that the
    // set never names an object that is gone.
    std::uint64_t NewObject(std::uint64_t connection, Object object) {
        const std::uint64_t id = next_object++;
        object.connection = connection;
        if (object.kind == "api" || object.kind == "state") {
            applications.insert(id);
        }
        objects.emplace(id, std::move(object));
        return id;
    }
    // The set is cleaned first because the iterator's key is needed for it; for other kinds that
    // erase does nothing. The iterator is moved on to the next object, so Serve can erase while it
    // walks the map.
    void EraseObject(std::map<std::uint64_t, Object>::iterator& it) {
        applications.erase(it->first);
        it = objects.erase(it);
    }
    // Calls `visit(id, object)` for each "api" and "state" object.
    template <typename Visit>
    void ForEachApplication(Visit visit) const {
        // The mutex must be held, and the visitor must not add or remove applications, since that
        // would change the set under the loop.
        for (std::uint64_t id : applications) {
            visit(id, objects.at(id));
        }
    }
};

void KeltoPeer::Impl::Start(std::uint16_t port) {
    if (options.file_store.empty()) {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/ktq-kelto-store-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("kelto peer: cannot make a file store");
        }
        owned_store = pattern;
        options.file_store = owned_store;
    } else {
        std::filesystem::create_directories(options.file_store);
    }
    // Comes before the scheduler because it throws when the port is taken: at that point no thread
    // has been started that would need joining.
    Listen(port);
    scheduler = std::thread([self = shared_from_this()] { self->RunScheduler(); });
}

namespace {

// A socket bound to 127.0.0.1:`port` (0: any free port), not listening; -1
// when the port is taken.
int BindLoopback(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the socket out of programs the test process starts, which would otherwise
    // go on occupying the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    // Binds again over the connections of the last run still in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void KeltoPeer::Impl::Listen(std::uint16_t port) {
    std::lock_guard<std::mutex> guard(listen_mutex);
    // The way back after GoDown: the held socket is already bound, so turning it into a listening
    // one leaves no moment in which another socket could take the port.
    if (hold_fd >= 0 && port == bound_port) {
        const int held = hold_fd;
        hold_fd = -1;
        if (::listen(held, 64) != 0) {
            ::close(held);
            throw std::runtime_error("kelto peer: cannot listen on port " + std::to_string(port));
        }
        listen_fd = held;
        // The thread gets the descriptor by value and does not read listen_fd. That member is
        // guarded by listen_mutex, which StopListening holds while it waits for this very thread.
        acceptor = std::thread([self = shared_from_this(), held] { self->AcceptLoop(held); });
        return;
    }
    // With port 0 the system picks a free port, and getsockname then tells which. If it picks
    // 40123, bound_port becomes 40123 although 0 was asked for.
    const int fd = BindLoopback(port);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (fd < 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("kelto peer: cannot listen on port " + std::to_string(port));
    }
    listen_fd = fd;
    bound_port = ntohs(address.sin_port);
    acceptor = std::thread([self = shared_from_this(), fd] { self->AcceptLoop(fd); });
}

// Without hold a port held since an earlier GoDown is released as well, even when nothing is
// listening. Calling it again when down is harmless, since there is no socket left to stop.
void KeltoPeer::Impl::StopListening(bool hold) {
    std::lock_guard<std::mutex> guard(listen_mutex);
    if (!hold && hold_fd >= 0) {
        ::close(hold_fd);
        hold_fd = -1;
    }
    if (listen_fd < 0) {
        return;
    }
    ::shutdown(listen_fd, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, which ends AcceptLoop. The join has to
    // come before the close, or the thread could call accept on a descriptor number that was given
    // out anew.
    if (acceptor.joinable()) {
        acceptor.join();
    }
    ::close(listen_fd);
    listen_fd = -1;
    // The second socket can bind only now: while the first was listening, the port counted as in
    // use in spite of SO_REUSEADDR.
    if (hold) {
        hold_fd = BindLoopback(bound_port);  // -1 when taken in between: ComeBack reports it
    }
}

void KeltoPeer::Impl::Stop() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the same lock as the copy of the connections. From here on AcceptLoop
        // registers no more of them, and a Serve thread still listed does not detach itself, so
        // each connection thread is either joined below or has already detached.
        stopping = true;
        for (auto& [id, connection] : connections) {
            open.push_back(connection);
        }
    }
    changed.notify_all();
    // The mutex is free again here, as it must be: the acceptor and the scheduler both need it to
    // notice the stop and end.
    StopListening();
    if (scheduler.joinable()) {
        scheduler.join();
    }
    // All sockets are shut down before the first join, so the blocked reads end together instead
    // of one after the other.
    for (auto& connection : open) {
        ::shutdown(connection->fd, SHUT_RDWR);
    }
    for (auto& connection : open) {
        if (connection->thread.joinable()) {
            connection->thread.join();
        }
    }
    // Only after the joins, because a connection thread may still be copying a sent file into this
    // folder.
    if (!owned_store.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(owned_store, ignored);
    }
}

void KeltoPeer::Impl::AcceptLoop(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted accept, or a client that gave up while queued, says nothing about the
            // listening socket. Other errors end the loop, among them the one caused by the
            // shutdown in StopListening.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        // Sends small frames at once instead of letting them wait for the acknowledgement of
        // earlier data.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        // Held until the thread is stored in the connection. Serve needs the same mutex before it
        // detaches that thread, so it cannot get there before the assignment, however short the
        // connection was.
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing else holds the connection yet, so returning destroys it and closes the socket.
        if (stopping) {
            return;
        }
        connection->id = next_connection++;
        connections[connection->id] = connection;
        connection->thread = std::thread([self = shared_from_this(), connection] {
            self->Serve(connection);
        });
        changed.notify_all();
    }
}

// Every wake-up looks for the earliest task again, because a new one may be due before the one
// waited for. Tasks still pending when the peer stops are dropped.
void KeltoPeer::Impl::RunScheduler() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (timed.empty()) {
            changed.wait(lock);
            continue;
        }
        auto next = std::min_element(timed.begin(), timed.end(),
                                     [](const Timed& a, const Timed& b) { return a.when < b.when; });
        if (next->when > std::chrono::steady_clock::now()) {
            changed.wait_until(lock, next->when);
            continue;
        }
        // Taken out of the list before it runs: a task that queued another one would invalidate
        // the iterator.
        auto task = std::move(next->task);
        timed.erase(next);
        task();  // runs with `mutex` held
    }
}

// Works with or without the mutex held. The write lock is the inner one of the two: nothing takes
// the mutex while holding it.
bool KeltoPeer::Impl::SendFrame(const std::shared_ptr<Connection>& connection,
                                const wire::ServerFrame& frame) {
    std::lock_guard<std::mutex> lock(connection->write_mutex);
    return platform::kelto::WriteFrame(connection->fd, frame);
}

// Only ends the traffic. The serving thread's read then fails, and that thread removes the
// connection and its objects. Since nothing is waited for, this may be called with the mutex held,
// which that thread needs for its cleanup.
void KeltoPeer::Impl::CloseConnection(const std::shared_ptr<Connection>& connection) {
    ::shutdown(connection->fd, SHUT_RDWR);
}

void KeltoPeer::Impl::ResetConnection(const std::shared_ptr<Connection>& connection) {
    // Disconnecting an established TCP socket sends a reset, without the
    // close that would free the descriptor under the serving thread.
    // Through a descriptor of its own for the same socket: the serving thread
    // may be inside a read on the connection's one.
    const int duplicate = ::dup(connection->fd);
    const int fd = duplicate >= 0 ? duplicate : connection->fd;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd, &unspecified, sizeof(unspecified));
    ::shutdown(fd, SHUT_RDWR);
    if (duplicate >= 0) {
        ::close(duplicate);
    }
}

// Runs until a read or write fails or a drop fault applies. Requests of one connection are
// answered one after another in the order they arrive; a frame that carries a release and a
// request has the release done first.
void KeltoPeer::Impl::Serve(std::shared_ptr<Connection> connection) {
    platform::kelto::FrameBuffer buffer;
    for (;;) {
        wire::ClientFrame frame;
        if (!platform::kelto::ReadFrame(connection->fd, frame, buffer)) {
            break;
        }
        if (frame.has_release()) {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = objects.find(frame.release().object_id());
            // A release of an unknown id, or of another connection's object, is ignored without an
            // answer.
            if (found != objects.end() && found->second.connection == connection->id) {
                EraseObject(found);
            }
            changed.notify_all();
        }
        if (frame.has_request()) {
            FaultKind fault = FaultKind::kFail;
            std::pair<std::size_t, std::size_t> made;
            wire::ServerFrame answer;
            *answer.mutable_response() = Handle(connection->id, frame.request(), fault, made);
            // The client gets no answer to this call, but the connection stays up and its later
            // requests are served.
            if (fault == FaultKind::kHold) {
                continue;
            }
            // The answer is sent outside the mutex, so a failed write shows only after the
            // deliveries were recorded as answered. They are corrected here, by index, which stays
            // right because deliveries are only ever appended.
            if (fault == FaultKind::kDrop || !SendFrame(connection, answer)) {
                std::lock_guard<std::mutex> lock(mutex);
                for (std::size_t i = made.first; i < made.second; ++i) {
                    deliveries[i].answered = false;
                }
                break;
            }
        }
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex);
    // What the client did not release goes with its connection, applications included, so no later
    // event is addressed to it.
    for (auto it = objects.begin(); it != objects.end();) {
        if (it->second.connection == connection->id) {
            EraseObject(it);
        } else {
            ++it;
        }
    }
    connections.erase(connection->id);
    if (!stopping) {
        // Nobody joins a connection thread the peer no longer lists.
        connection->thread.detach();
    }
    changed.notify_all();
}

wire::Response KeltoPeer::Impl::Handle(std::uint64_t connection_id, const wire::Request& request,
                                       FaultKind& fault,
                                       std::pair<std::size_t, std::size_t>& made) {
    std::vector<CallArgument> arguments;
    for (const auto& argument : request.arguments()) {
        arguments.push_back(argument.is_text() ? Text(argument.text()) : Number(argument.number()));
    }
    wire::Response response;
    response.set_call_id(request.call_id());
    // Held across the whole call, so the range in made covers only what this call delivered. With
    // three deliveries recorded before, a SendMessage gives {3, 4}, and a call that delivers
    // nothing gives {3, 3}.
    std::lock_guard<std::mutex> lock(mutex);
    made.first = deliveries.size();
    response = HandleLocked(connection_id, request, std::move(arguments), std::move(response), fault);
    made.second = deliveries.size();
    return response;
}

// Decides in a fixed order: a refusal by argument text, then the oldest queued fault, then an
// object id that is not this connection's, and only then Execute. The first one that applies
// settles the result, and a refusal by text does not use up a queued fault.
wire::Response KeltoPeer::Impl::HandleLocked(std::uint64_t connection_id,
                                             const wire::Request& request,
                                             std::vector<CallArgument> arguments,
                                             wire::Response response, FaultKind& fault) {
    // The kind stays "server" for calls without an object and for ids that are not found.
    RecordedCall call{connection_id, "server", request.object_id(), request.operation(), arguments, 0};
    call.received = std::chrono::steady_clock::now();
    Object* object = nullptr;
    if (request.object_id() != 0) {
        auto found = objects.find(request.object_id());
        if (found != objects.end() && found->second.connection == connection_id) {
            object = &found->second;
            call.object_kind = object->kind;
        }
    }
    HResult hresult = 0;
    auto by_text = text_faults.find(request.operation());
    if (by_text != text_faults.end()) {
        for (const auto& argument : arguments) {
            auto refused = by_text->second.find(argument.text);
            if (argument.is_text && refused != by_text->second.end()) {
                hresult = refused->second;
                break;
            }
        }
    }
    auto queued = faults.find(request.operation());
    if (hresult != 0) {
        // Refused for what it carries.
    } else if (queued != faults.end() && !queued->second.empty()) {
        // Copied before the pop below destroys it. With a count of 3 the entry goes to 2, then 1,
        // and is removed at the third call, so the fourth runs normally.
        const Fault next = queued->second.front();
        if (--queued->second.front().count <= 0) {
            queued->second.pop_front();
        }
        fault = next.kind;
        // Held and dropped calls are recorded with the result 0, although they were not executed.
        hresult = next.kind == FaultKind::kFail ? next.hresult : 0;
    }
    // A queued failure whose result is 0 also gets in here: it has used up its turn, and the call
    // is executed as usual.
    if (fault == FaultKind::kFail && hresult == 0) {
        if (request.object_id() != 0 && object == nullptr) {
            hresult = platform::kelto::kEPointer;
        } else {
            hresult = Execute(connection_id, request.object_id(), object, request.operation(),
                              arguments, response);
        }
    }
    // Applied after Execute, so the call still has its effects and only the text it answers is
    // replaced. A failed, held or dropped call leaves the text waiting for the next one.
    auto text = answer_texts.find(request.operation());
    if (hresult >= 0 && fault == FaultKind::kFail && text != answer_texts.end() &&
        !text->second.empty()) {
        response.set_text(text->second.front());
        text->second.pop_front();
    }
    // Recorded once the result is known. ChangeUserState therefore comes after the data reads that
    // its own presence events answered, while its time of receipt is the earlier one.
    call.hresult = hresult;
    calls.push_back(call);
    response.set_hresult(hresult);
    changed.notify_all();
    return response;
}

HResult KeltoPeer::Impl::Execute(std::uint64_t connection_id, std::uint64_t object_id,
                                 Object* object, const std::string& operation,
                                 const std::vector<CallArgument>& arguments,
                                 wire::Response& response) {
    // Does not check the index: use it only after shape() or CheckSteps has confirmed that the
    // argument is there.
    auto text = [&](std::size_t index) -> const std::string& { return arguments[index].text; };
    // True when the number of arguments and the kind of each one match; shape({true, false}) takes
    // a text followed by a number.
    auto shape = [&](std::initializer_list<bool> texts) {
        if (arguments.size() != texts.size()) {
            return false;
        }
        std::size_t i = 0;
        for (bool is_text : texts) {
            if (arguments[i++].is_text != is_text) {
                return false;
            }
        }
        return true;
    };
    if (object == nullptr) {
        if (operation == "CreateRoot") {
            response.set_object_id(NewObject(connection_id, Object{"root"}));
            return 0;
        }
        return platform::kelto::kEInvalidArg;
    }
    const std::string& kind = object->kind;
    // Notes the call as a delivery, answered for now. Serve takes that back when the answer could
    // not be written.
    auto deliver = [&](std::filesystem::path copied = {}) {
        deliveries.push_back(Delivery{operation, arguments, std::move(copied), true});
    };

    if (kind == "root") {
        if (operation == "PutServerAddress" && shape({true})) return 0;
        if (operation == "PutServerPort" && shape({false})) return 0;
        if (operation == "GetVersion") {
            response.set_text(version);
            return 0;
        }
        if (operation == "GetServerInfo") {
            response.set_text(ServerInfoText(options.enterprise_name, options.enterprise_number));
            return 0;
        }
        if (operation == "GetApiObject" || operation == "GetStateObject" ||
            operation == "GetGroupObject") {
            const char* made = operation == "GetApiObject"     ? "api"
                               : operation == "GetStateObject" ? "state"
                                                               : "group";
            response.set_object_id(NewObject(connection_id, Object{made}));
            return 0;
        }
        if (operation == "GetUserState" && shape({true})) {
            auto found = accounts.find(text(0));
            if (found == accounts.end()) return kMemberNotFound;
            response.set_text(found->second);
            return 0;
        }
        // Joins the accounts with semicolons in the sorted order of the map, without a trailing
        // one. When no account has the state the text is empty and the call still succeeds.
        if (operation == "QueryUsersByState" && shape({true})) {
            std::string list;
            for (const auto& [account, state] : accounts) {
                if (state == text(0)) {
                    list += (list.empty() ? "" : ";") + account;
                }
            }
            response.set_text(list);
            return 0;
        }
        if (operation == "ChangeUserState" && shape({true, false})) {
            // The client sends the state as an index into this list, so 2 stores "Busy". The texts
            // are what GetUserState answers and what QueryUsersByState compares with.
            static const char* names[] = {"Offline", "Online", "Busy", "Away", "MobileOnline"};
            const std::int64_t state = arguments[1].number;
            if (state < 0 || state > 4 || accounts.count(text(0)) == 0) return platform::kelto::kEInvalidArg;
            accounts[text(0)] = names[state];
            // The presence events are written before this call's answer, which goes out only after
            // Handle has returned.
            NotifyPresenceLocked(text(0), names[state]);
            response.set_number(-1);  // VARIANT_TRUE
            return 0;
        }
        if (operation == "SendNotification" && shape({true, true, false, true})) {
            deliver();
            return 0;
        }
        if ((operation == "SendMessage" && shape({true, true, true, true, true})) ||
            (operation == "SendGroupMessage" && shape({true, true, false, true, true, true}))) {
            deliver();
            if (echo.enabled) {
                const bool group = operation == "SendGroupMessage";
                // The two operations place their arguments differently: the conversation id is
                // argument 4 for a single chat and 5 for a group. A group message is echoed with
                // empty receivers and its group id, a single one with its receivers and the group
                // id 0.
                WrittenMessage message = InstantMessage(
                    text(0), group ? "" : text(2), group ? text(5) : text(4), TextContent(text(3)),
                    echo.with_message_id ? "echo-" + std::to_string(next_echo_id++) : "",
                    group ? static_cast<std::int32_t>(arguments[2].number) : 0);
                // Left to the scheduler, which needs the mutex and so cannot run the echo before
                // this call is recorded. With a delay of 0 the echo may still reach the client
                // before the answer, since the answer is written after the mutex is released.
                timed.push_back(Timed{std::chrono::steady_clock::now() + echo.delay,
                                      [this, message] { WriteLocked(message); }});
                changed.notify_all();
            }
            return 0;
        }
        if ((operation == "SendFile" && shape({true, true, true, true, false, true})) ||
            (operation == "SendGroupFile" && shape({true, true, false, true, true, false, true}))) {
            // The group variant has one argument more in front of the path, hence 4 instead of 3.
            // The path is opened by this process, so it has to be readable here.
            const std::filesystem::path source = text(operation == "SendFile" ? 3 : 4);
            std::error_code error;
            if (!std::filesystem::is_regular_file(source, error)) return kFileNotFound;
            // Copied during the call, so a test can read what was sent even if the client deletes
            // its file after the answer. As the seventh file, report.txt is stored as
            // 7_report.txt.
            const std::filesystem::path copy =
                options.file_store / (std::to_string(next_file++) + "_" + source.filename().string());
            if (!std::filesystem::copy_file(source, copy, error)) return kFileNotFound;
            deliver(copy);
            return 0;
        }
        return kBadArguments;
    }
    if (kind == "api" || kind == "state") {
        if (operation == "Stop" && arguments.empty()) {
            // Unregistered under the lock that every write takes: each event
            // for it was written before, and the answer goes out after them.
            object->started = false;
            // The object itself stays and still counts in ObjectCount until the client releases it
            // or the connection ends.
            applications.erase(object_id);
            return 0;
        }
        // Accepted at any point, also before Start, and whatever its arguments are.
        if (operation == "Advise") {
            ++object->advised;
            return 0;
        }
        if (operation == "Unadvise") {
            if (object->advised == 0) return platform::kelto::kNoConnection;
            --object->advised;
            return 0;
        }
        const std::vector<Step>& steps = kind == "api" ? ApiSetup() : StateSetup();
        const bool known = std::any_of(steps.begin(), steps.end(),
                                       [&](const Step& s) { return s.operation == operation; });
        // An operation that is no setup step is refused without being noted, so it does not
        // disturb the sequence.
        if (!known) return kBadArguments;
        // Noted before it is checked, and it stays noted when it was wrong. After one mistake each
        // further setup step of this object fails too and adds another entry to the setup checks,
        // so the client has to begin again with a new object.
        object->setup_calls.emplace_back(operation, arguments);
        const std::string problem = CheckSteps(steps, object->setup_calls);
        if (!problem.empty()) {
            setup_checks.push_back(kind + ": " + problem);
            return kUnexpected;
        }
        // CheckSteps has passed, so the argument is known to exist and to be a text.
        if (operation == "PutApplicationName") object->name = text(0);
        if (operation == "PutMessageTypeFilter") object->type_filter = text(0);
        if (operation == "Start") object->started = true;
        // Reached once per object, because any setup step after the last one is reported as an
        // extra call.
        if (object->setup_calls.size() == steps.size()) setup_checks.push_back("ok");
        return 0;
    }
    if (kind == "group") {
        // Every group operation names its group in the first argument. The group is looked up
        // before the operation, so an unknown operation on an unknown group gives kNoSuchGroup.
        if (arguments.empty() || arguments[0].is_text) return kBadArguments;
        auto group = groups.find(static_cast<std::int32_t>(arguments[0].number));
        if (group == groups.end()) return kNoSuchGroup;
        auto& members = group->second.members;
        if (operation == "GetName" && arguments.size() == 1) {
            response.set_text(group->second.name);
            return 0;
        }
        if (operation == "GetMembers" && arguments.size() == 1) {
            std::string list;
            for (const auto& member : members) list += "<User>" + member + "</User>";
            response.set_text(list);
            return 0;
        }
        if (operation == "AddMember" && shape({false, true})) {
            // Refused changes return before deliver(), so the deliveries hold only member changes
            // that took place.
            if (std::find(members.begin(), members.end(), text(1)) != members.end()) return kAlreadyMember;
            members.push_back(text(1));
            deliver();
            return 0;
        }
        if (operation == "RemoveMember" && shape({false, true})) {
            auto found = std::find(members.begin(), members.end(), text(1));
            if (found == members.end()) return kNotMember;
            members.erase(found);
            deliver();
            return 0;
        }
        return kBadArguments;
    }
    // The reads change nothing and ignore their arguments, so a client may repeat them after the
    // answers that came with the event.
    if (kind == "data") {
        if (operation == "GetContentData") response.set_text(object->content_data);
        else if (operation == "GetType") response.set_text(object->type);
        else if (operation == "GetSender") response.set_text(object->sender);
        else if (operation == "GetReceivers") response.set_text(object->receivers);
        else return kBadArguments;
        return 0;
    }
    // Also the answer to every call on an "other" object, the kind that WriteNonDataEvent sends.
    return kBadArguments;
}

void KeltoPeer::Impl::SendEventLocked(std::uint64_t source_id, std::int32_t dispid,
                                      std::int32_t code, std::uint64_t argument_id,
                                      bool is_data_object, std::vector<wire::Answer> answers) {
    // A source that was released, or whose connection is gone, makes this a silent no-op, which
    // spares the callers a check.
    auto source = objects.find(source_id);
    if (source == objects.end()) {
        return;
    }
    auto connection = connections.find(source->second.connection);
    if (connection == connections.end()) {
        return;
    }
    wire::ServerFrame frame;
    wire::Event* event = frame.mutable_event();
    event->set_source_id(source_id);
    event->set_dispid(dispid);
    event->set_code(code);
    event->set_object_id(argument_id);
    event->set_is_data_object(is_data_object);
    for (auto& answer : answers) {
        *event->add_answers() = std::move(answer);
    }
    // Counted only when the write succeeded, so the number can be lower than what Write returned.
    if (SendFrame(connection->second, frame)) {
        ++events_written[source_id];
    }
}

void KeltoPeer::Impl::SendDataEventLocked(std::uint64_t source_id, std::uint64_t connection_id,
                                          Object data) {
    // The object exists before the event goes out, so the client can call or release it as soon as
    // it has read the event.
    const std::uint64_t data_id = NewObject(connection_id, std::move(data));
    std::vector<wire::Answer> answers;
    for (const char* operation : {"GetContentData", "GetType", "GetSender", "GetReceivers"}) {
        auto queued = faults.find(operation);
        // A hold or a drop cannot be expressed in an answer sent along, so the read is left out
        // here and the fault stays queued until the client makes the call itself. A queued failure
        // is used up here and travels as that answer's result.
        if (queued != faults.end() && !queued->second.empty() &&
            queued->second.front().kind != FaultKind::kFail) {
            continue;
        }
        wire::Request read;
        read.set_object_id(data_id);
        read.set_operation(operation);
        FaultKind fault = FaultKind::kFail;
        const wire::Response response = HandleLocked(connection_id, read, {}, {}, fault);
        wire::Answer& answer = answers.emplace_back();
        answer.set_operation(operation);
        answer.set_hresult(response.hresult());
        answer.set_text(response.text());
    }
    SendEventLocked(source_id, platform::kelto::kDataEventDispid, 0, data_id, true,
                    std::move(answers));
}

int KeltoPeer::Impl::WriteLocked(const WrittenMessage& message) {
    // The walk over the applications is finished before the first new object is made.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;  // source, connection
    ForEachApplication([&](std::uint64_t id, const Object& object) {
        // The type filter is the one the application set up itself; ignore_type_filter lets a test
        // send it a type it did not ask for.
        if (object.kind == "api" && object.started && object.advised > 0 &&
            (message.ignore_type_filter || ContainsType(object.type_filter, message.type))) {
            targets.emplace_back(id, object.connection);
        }
    });
    for (const auto& [source, connection] : targets) {
        // Each application gets a data object of its own, because an object belongs to exactly one
        // connection and is released there.
        Object data{"data"};
        data.type = message.type;
        data.sender = message.sender;
        data.receivers = message.receivers;
        data.content_data = ContentData(message);
        SendDataEventLocked(source, connection, std::move(data));
    }
    return static_cast<int>(targets.size());
}

// Goes to started and advised "state" applications without any filter and whether or not the state
// differs from the one before. The account travels as the sender and again inside the content.
void KeltoPeer::Impl::NotifyPresenceLocked(const std::string& account, const std::string& state) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
    ForEachApplication([&](std::uint64_t id, const Object& object) {
        if (object.kind == "state" && object.started && object.advised > 0) {
            targets.emplace_back(id, object.connection);
        }
    });
    for (const auto& [source, connection] : targets) {
        Object data{"data"};
        data.type = "Corvane.KELTO.State";
        data.sender = account;
        data.content_data = "<Status><UserName>" + EscapeXml(account) + "</UserName><NewState>" +
                            EscapeXml(state) + "</NewState></Status>";
        SendDataEventLocked(source, connection, std::move(data));
    }
}

// The Impl has to be owned by a shared pointer before Start runs, because its threads are started
// with shared_from_this().
KeltoPeer::KeltoPeer(PeerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->Start(impl_->options.port);
    port_ = impl_->bound_port;
}

KeltoPeer::~KeltoPeer() { impl_->Stop(); }

// Four fields joined by colons: the address and port a client uses by default, followed by the
// loopback address and port where this peer really listens.
std::string KeltoPeer::ConnectTo() const {
    return std::string(platform::kelto::kDefaultServerAddress) + ":" +
           std::to_string(platform::kelto::kDefaultServerPort) + ":127.0.0.1:" +
           std::to_string(port_);
}

// Sets the state without telling anyone, also for an account that exists already; SetPresence is
// the one that sends events.
void KeltoPeer::AddAccount(const std::string& account, const std::string& state) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->accounts[account] = state;
}

// An unknown account is added. The state and its events share one lock, so a client that asks
// after the event sees this state or a later one.
void KeltoPeer::SetPresence(const std::string& account, const std::string& state) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->accounts[account] = state;
    impl_->NotifyPresenceLocked(account, state);
}

std::string KeltoPeer::Presence(const std::string& account) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->accounts.find(account);
    return found == impl_->accounts.end() ? "" : found->second;
}

void KeltoPeer::AddGroup(std::int32_t id, const std::string& name, std::vector<std::string> members) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->groups[id] = Impl::Group{name, std::move(members)};
}

std::vector<std::string> KeltoPeer::GroupMembers(std::int32_t id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->groups.find(id);
    return found == impl_->groups.end() ? std::vector<std::string>{} : found->second.members;
}

void KeltoPeer::SetVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->version = version;
}

// Takes effect for the next GetServerInfo, which builds its text from these options under the same
// mutex.
void KeltoPeer::SetEnterprise(const std::string& name, const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->options.enterprise_name = name;
    impl_->options.enterprise_number = number;
}

std::string ServerInfoText(const std::string& enterprise_name, const std::string& enterprise_number) {
    return "<ServerInfo Product=\"KELTO Server\" EnterpriseName=\"" + enterprise_name +
           "\" EnterpriseNumber=\"" + enterprise_number + "\" Port=\"8006\"/>";
}

// Joins the end of the queue. FailNext with count 2 followed by one with count 1 fails two calls
// with the first result and the third with the second. A count of 0 or less adds nothing.
void KeltoPeer::FailNext(const std::string& operation, int count, std::int32_t hresult) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (count > 0) {
        impl_->faults[operation].push_back({Impl::FaultKind::kFail, hresult, count});
    }
}

// Discards everything queued for the operation, holds and drops included. Clearing and adding
// happen under one lock, so no call slips through in between. A count of 0 only clears.
void KeltoPeer::FailNextInstead(const std::string& operation, int count, std::int32_t hresult) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& queued = impl_->faults[operation];
    queued.clear();
    if (count > 0) {
        queued.push_back({Impl::FaultKind::kFail, hresult, count});
    }
}

// Not used up by calls: it applies to each call of the operation that carries this exact text as
// an argument, until ClearFaults. Setting the same text again replaces the result.
void KeltoPeer::FailCallsWith(const std::string& operation, const std::string& text,
                              std::int32_t hresult) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->text_faults[operation][text] = hresult;
}

void KeltoPeer::HoldNext(const std::string& operation) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[operation].push_back({Impl::FaultKind::kHold, 0});
}

// Calls that were already held stay unanswered, and texts queued by AnswerNextWithText are kept.
void KeltoPeer::ClearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
    impl_->text_faults.clear();
}

void KeltoPeer::DropOnNext(const std::string& operation) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[operation].push_back({Impl::FaultKind::kDrop, 0});
}

void KeltoPeer::AnswerNextWithText(const std::string& operation, const std::string& text) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->answer_texts[operation].push_back(text);
}

// Returns without waiting for the connections to go, and the peer keeps listening, so clients may
// reconnect at once. GoDown is the variant that refuses them and waits.
void KeltoPeer::DropConnections() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& [id, connection] : impl_->connections) {
        impl_->CloseConnection(connection);
    }
}

void KeltoPeer::ResetConnections() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& [id, connection] : impl_->connections) {
        impl_->ResetConnection(connection);
    }
}

void KeltoPeer::GoDown(bool reset) {
    // Refused first, so no client gets in between the drop and the stop.
    impl_->StopListening(true);
    // The acceptor has ended by now, so every connection it took is in the map and none can be
    // added while this list is made.
    std::vector<std::shared_ptr<Impl::Connection>> open;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& [id, connection] : impl_->connections) {
            open.push_back(connection);
            reset ? impl_->ResetConnection(connection) : impl_->CloseConnection(connection);
        }
    }
    // Gone when this returns: their applications no longer receive anything.
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The wait releases the mutex, which the serving threads need to remove their objects and
    // entries. It has no timeout and ends when the last of them has done so.
    impl_->changed.wait(lock, [&] {
        return std::none_of(open.begin(), open.end(), [&](const auto& connection) {
            return impl_->connections.count(connection->id) != 0;
        });
    });
}

// The check has a scope of its own because Listen locks the same mutex, which is not recursive.
// Coming back while already listening does nothing.
void KeltoPeer::ComeBack() {
    {
        std::lock_guard<std::mutex> guard(impl_->listen_mutex);
        if (impl_->listen_fd >= 0) {
            return;
        }
    }
    // Takes over the socket held since GoDown. If the port could not be held, this binds afresh
    // and throws when another socket has it.
    impl_->Listen(port_);
}

bool KeltoPeer::listening() const {
    std::lock_guard<std::mutex> guard(impl_->listen_mutex);
    return impl_->listen_fd >= 0;
}

int KeltoPeer::Write(const WrittenMessage& message) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->WriteLocked(message);
}

// Sends the dispid of a data event with an object that is not marked as a data object and answers
// no reads, so a client has to tell the two apart by the flag. The type filter plays no part.
int KeltoPeer::WriteNonDataEvent() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
    impl_->ForEachApplication([&](std::uint64_t id, const Impl::Object& object) {
        if (object.kind == "api" && object.started && object.advised > 0) {
            targets.emplace_back(id, object.connection);
        }
    });
    for (const auto& [source, connection] : targets) {
        const std::uint64_t other = impl_->NewObject(connection, Impl::Object{"other"});
        impl_->SendEventLocked(source, platform::kelto::kDataEventDispid, 0, other, false);
    }
    return static_cast<int>(targets.size());
}

// Only sends the stop event: the application stays registered and keeps receiving until the client
// stops or releases it. Applications that were not started are matched too, and each connection
// that uses the name counts separately.
int KeltoPeer::StopApplication(const std::string& name, std::int32_t code) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int count = 0;
    impl_->ForEachApplication([&](std::uint64_t id, const Impl::Object& object) {
        if (object.name == name) {
            impl_->SendEventLocked(id, platform::kelto::kApplicationStopDispid, code, 0, false);
            ++count;
        }
    });
    return count;
}

// Applies to messages sent from now on; echoes already scheduled keep the delay and form they had.
void KeltoPeer::SetEcho(EchoOptions options) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->echo = options;
}

std::vector<RecordedCall> KeltoPeer::Calls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->calls;
}

std::vector<RecordedCall> KeltoPeer::CallsOf(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<RecordedCall> found;
    for (const auto& call : impl_->calls) {
        if (call.operation == operation) {
            found.push_back(call);
        }
    }
    return found;
}

std::vector<Delivery> KeltoPeer::Deliveries() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->deliveries;
}

// Avoids copying a long list by running the callback with the mutex held. The callback must not
// call other methods of this peer, which would lock the same mutex again, and must not keep
// references beyond its return.
void KeltoPeer::ReadDeliveries(
    const std::function<void(const std::vector<Delivery>&)>& read) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    read(impl_->deliveries);
}

// Lists only started applications, so one still in its setup is missing, and one that called Stop
// is gone even before its object is released.
std::vector<Application> KeltoPeer::Applications() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<Application> found;
    impl_->ForEachApplication([&](std::uint64_t id, const Impl::Object& object) {
        if (object.started) {
            found.push_back({id, object.kind, object.name, object.type_filter, object.advised > 0});
        }
    });
    return found;
}

std::vector<std::string> KeltoPeer::SetupChecks() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->setup_checks;
}

// The count is a total since the peer began, as deliveries are never removed. To wait for two more
// after three, pass 5.
bool KeltoPeer::WaitForDeliveries(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->deliveries.size() >= count; });
}

bool KeltoPeer::WaitForApplications(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        std::size_t ready = 0;
        impl_->ForEachApplication([&](std::uint64_t, const Impl::Object& object) {
            // The condition is added as 0 or 1. It is the one Write uses, so a message written
            // after this returns true finds these applications, if their type filter takes it.
            ready += object.started && object.advised > 0;
        });
        return ready >= count;
    });
}

// A total as well, and it includes the data reads that the peer answered along with an event, not
// only requests that came over the wire.
bool KeltoPeer::WaitForCalls(const std::string& operation, std::size_t count,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   impl_->calls.begin(), impl_->calls.end(),
                   [&](const RecordedCall& call) { return call.operation == operation; })) >= count;
    });
}

std::size_t KeltoPeer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections.size();
}

// Still answers for applications that were released or lost their connection, since the counts are
// kept apart from the objects.
std::uint64_t KeltoPeer::EventsWritten(std::uint64_t application_id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->events_written.find(application_id);
    return found == impl_->events_written.end() ? 0 : found->second;
}

// Counts objects of every kind over all connections, roots and applications included, so the limit
// has to allow for those the client keeps. The number falls with releases and with connections
// that end.
bool KeltoPeer::WaitForObjectsAtMost(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->objects.size() <= count; });
}

std::size_t KeltoPeer::ObjectCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->objects.size();
}

}  // namespace taliq::peer::kelto
