#include "common/kelto_sdk/kelto_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base/log/log.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread.h"
#include "common/kelto_sdk/wire_frame.h"

namespace taliq::platform::kelto::detail {
namespace {

constexpr std::size_t kReleaseBatch = 256;

int ConnectWithin(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      entry->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int result = ::connect(fd, entry->ai_addr, entry->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd waiter{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
            } while (ready < 0 && errno == EINTR);
            int error = 0;
            socklen_t length = sizeof(error);
            if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0) {
                result = 0;
            }
        }
        if (result != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // A server whose machine or network went away sends no close: the
        // probes (after 10 s idle, 3 unanswered 3 s apart) and the limit on
        // unacknowledged data end the connection so that the reader sees it.
        int idle = 10, interval = 3, probes = 3;
        const unsigned int unacknowledged_ms = 20000;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms,
                     sizeof(unacknowledged_ms));
    }
    return fd;
}

}  // namespace

struct Connection::Private {};

std::shared_ptr<Connection> Connection::Open(const std::string& host, std::uint16_t port,
                                             Dispatcher dispatcher,
                                             std::chrono::milliseconds timeout) {
    const int fd = ConnectWithin(host, port, timeout);
    if (fd < 0) {
        throw SdkError(kServerUnavailable);
    }
    return Adopt(fd, std::move(dispatcher), timeout);
}

std::shared_ptr<Connection> Connection::Adopt(int fd, Dispatcher dispatcher,
                                              std::chrono::milliseconds timeout) {
    // A server that stops reading fails a send within the call time-out too.
    timeval send_timeout{};
    send_timeout.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    send_timeout.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    auto connection = std::make_shared<Connection>(fd, std::move(dispatcher), timeout, Private{});
    // Started once the connection is owned, so the reader can always take a
    // reference to it.
    try {
        connection->reader_ = std::thread([raw = connection.get()] { raw->ReadLoop(); });
    } catch (const std::system_error& error) {
        // The connection goes with the throw, and closes its socket.
        throw SdkThreadRefused(kReaderThreadName, error.what());
    }
    return connection;
}

Connection::Connection(int fd, Dispatcher dispatcher, std::chrono::milliseconds timeout, Private)
    : fd_(fd), dispatcher_(std::move(dispatcher)), timeout_(timeout) {}

Connection::~Connection() {
    closing_.store(true);
    FlushReleases();
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            // Only when a dispatcher ran a task inline on the reader thread and
            // that task dropped the last handle.
            reader_.detach();
        } else {
            reader_.join();
        }
    }
    ::close(fd_);
}

bool Connection::Send(const wire::ClientFrame& frame) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    return WriteFrame(fd_, frame);
}

wire::Response Connection::Call(std::uint64_t object_id, const std::string& operation,
                                 const std::vector<KeltoSdkObject::Argument>& arguments) {
    wire::ClientFrame frame;
    wire::Request* request = frame.mutable_request();
    request->set_object_id(object_id);
    request->set_operation(operation);
    for (const auto& argument : arguments) {
        wire::Argument* out = request->add_arguments();
        if (argument.is_text) {
            out->set_is_text(true);
            out->set_text(base::WideToUtf8(argument.text));
        } else {
            out->set_number(argument.number);
        }
    }
    auto pending = std::make_shared<Pending>();
    std::uint64_t call_id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_ != kSOk) {
            throw SdkError(broken_);
        }
        call_id = next_call_id_++;
        pending_[call_id] = pending;
    }
    request->set_call_id(call_id);
    if (!Send(frame)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.erase(call_id);
        }
        // An argument too large for a frame is the caller's; anything else is
        // the connection's.
        if (frame.ByteSizeLong() > kMaxFrameLength) {
            throw SdkError(kEInvalidArg);
        }
        Break(kServerUnavailable);
        throw SdkError(kServerUnavailable);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!answered_.wait_for(lock, timeout_, [&] { return pending->done; })) {
        pending_.erase(call_id);
        throw SdkError(kCallTimedOut);
    }
    if (pending->error != kSOk) {
        throw SdkError(pending->error);
    }
    if (pending->response.hresult() < 0) {
        throw SdkError(pending->response.hresult());
    }
    return std::move(pending->response);
}

void Connection::Release(std::uint64_t object_id) noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (broken_ != kSOk) {
                return;
            }
        }
        bool now = false;
        {
            std::lock_guard<std::mutex> lock(release_mutex_);
            releases_.push_back(object_id);
            now = eventsQueued_.load() == 0 || releases_.size() >= kReleaseBatch;
        }
        if (now) {
            FlushReleases();
        }
    } catch (...) {
    }
}

void Connection::FlushReleases() noexcept {
    try {
        std::vector<std::uint64_t> ids;
        {
            std::lock_guard<std::mutex> lock(release_mutex_);
            ids.swap(releases_);
        }
        if (ids.empty()) {
            return;
        }
        std::string frames;
        wire::ClientFrame frame;
        for (std::uint64_t id : ids) {
            frame.mutable_release()->set_object_id(id);
            AppendFrame(frame, frames);
        }
        std::lock_guard<std::mutex> lock(write_mutex_);
        WriteBytes(fd_, frames);
    } catch (...) {
    }
}

std::uint32_t Connection::AddSink(std::uint64_t source_id, EventSink* sink) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    std::uint32_t cookie = next_cookie_++;
    if (cookie == 0 || cookie == 0xFEFEFEFEu) {
        cookie = next_cookie_++;
    }
    sinks_[source_id][cookie] = sink;
    return cookie;
}

bool Connection::RemoveSink(std::uint64_t source_id, std::uint32_t cookie) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    auto source = sinks_.find(source_id);
    if (source == sinks_.end() || source->second.erase(cookie) == 0) {
        return false;
    }
    if (source->second.empty()) {
        sinks_.erase(source);
    }
    return true;
}

void Connection::ReadLoop() {
    base::SetThreadName(kReaderThreadName);
    FrameBuffer buffer;
    for (;;) {
        wire::ServerFrame frame;
        if (!ReadFrame(fd_, frame, buffer)) {
            break;
        }
        if (frame.has_response()) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = pending_.find(frame.response().call_id());
            if (found != pending_.end()) {
                found->second->response = frame.response();
                found->second->done = true;
                pending_.erase(found);
                answered_.notify_all();
            }
            // An answer after the time-out has nobody waiting for it.
        }
        if (frame.has_event()) {
            std::shared_ptr<Connection> keep = weak_from_this().lock();
            OnEvent(std::move(*frame.mutable_event()));
            const std::weak_ptr<Connection> watch = keep;
            keep.reset();
            if (watch.expired()) {
                // Ended (on this thread, or by its last owner who now joins it).
                return;
            }
        }
    }
    Break(kServerUnavailable);
}

void Connection::Break(HResult code) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_ == kSOk) {
            broken_ = code;
            first = true;
        }
        for (auto& [id, pending] : pending_) {
            pending->error = code;
            pending->done = true;
        }
        pending_.clear();
        answered_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (!first || closing_.load() || !dispatcher_) {
        return;
    }
    // Queued behind the events read before the end, so the owner sees them
    // first; the task holds no reference, so it never keeps the objects alive.
    // Called through a copy: a task run inline may drop the last handle and so
    // free the connection, with its dispatcher, while the call still runs.
    // Nothing of the connection is touched after it.
    const Dispatcher dispatcher = dispatcher_;
    std::weak_ptr<Connection> weak = weak_from_this();
    dispatcher([weak] {
        if (auto self = weak.lock()) {
            self->DispatchLoss();
        }
    });
}

void Connection::OnEvent(wire::Event&& event) {
    if (!dispatcher_) {
        return;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    eventsQueued_.fetch_add(1);
    // The event moves into the task (its answers can be long texts): a copy
    // cost the reader more than reading the frame.
    dispatcher_([weak, event = std::move(event)]() mutable {
        if (auto self = weak.lock()) {
            self->DispatchEvent(event);
        }
    });
}

void Connection::DispatchEvent(wire::Event& event) {
    // The event's own object is released by now.
    DeliverEvent(event);
    if (eventsQueued_.fetch_sub(1) == 1) {
        FlushReleases();
    }
}

void Connection::DeliverEvent(wire::Event& event) {
    // The argument's handle is made first, so that the server forgets the
    // object also when nobody listens any more.
    SdkEvent sdk_event;
    sdk_event.dispid = event.dispid();
    sdk_event.code = event.code();
    if (event.object_id() != 0) {
        auto ref = std::make_shared<ObjectRef>(shared_from_this(), event.object_id(), true);
        ref->is_data_object = event.is_data_object();
        ref->answers.Swap(event.mutable_answers());
        sdk_event.argument = KeltoSdkDispatchObject(std::move(ref));
    }
    std::vector<std::uint32_t> cookies;
    {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        auto source = sinks_.find(event.source_id());
        if (source == sinks_.end()) {
            return;
        }
        for (const auto& [cookie, sink] : source->second) {
            cookies.push_back(cookie);
        }
    }
    for (std::uint32_t cookie : cookies) {
        InvokeSink(event.source_id(), cookie, sdk_event);
    }
}

void Connection::DispatchLoss() {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> connected;
    {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        for (const auto& [source, cookies] : sinks_) {
            for (const auto& [cookie, sink] : cookies) {
                connected.emplace_back(source, cookie);
            }
        }
    }
    SdkEvent stop;
    stop.dispid = kApplicationStopDispid;
    stop.code = kConnectionLostStopCode;
    for (const auto& [source, cookie] : connected) {
        InvokeSink(source, cookie, stop);
    }
}

void Connection::InvokeSink(std::uint64_t source_id, std::uint32_t cookie, const SdkEvent& event) {
    // A sink disconnected by an earlier sink's handler gets nothing.
    EventSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        auto source = sinks_.find(source_id);
        if (source != sinks_.end()) {
            auto found = source->second.find(cookie);
            if (found != source->second.end()) {
                sink = found->second;
            }
        }
    }
    if (sink == nullptr) {
        return;
    }
    // The task runs on the owner's thread loop: nothing may escape it.
    try {
        sink->Invoke(event);
    } catch (const std::exception& error) {
        base::LogRecord() << "[KeltoSdk] Event handler failed: " << error.what() << ".";
    }
}

}  // namespace taliq::platform::kelto::detail
