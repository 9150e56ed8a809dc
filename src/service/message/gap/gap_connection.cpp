/*
 * Runs one non-blocking TCP connection on its own thread. Run alternates between two states:
 * without a socket it calls Connect; with one it polls the socket and an eventfd, then reads,
 * sends, checks the frame deadline and reports silence. Received bytes pass through the frame
 * reader to the data callback, and what callbacks queue with Send leaves through SendQueued on a
 * later poll. Helpers report a lost connection by returning false, and Run then disconnects, which
 * leads back to Connect. Stop ends each poll through the eventfd.
 */
#include "service/message/gap/gap_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/base/log/log.h"
#include "common/base/thread/thread.h"
#include "common/network/network_state.h"

namespace taliq::gap {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kThreadName = "GAPConnection";

// Bytes taken from the socket in one wake before the other work gets a turn.
constexpr std::size_t kReadChunk = 8192;
constexpr int kReadChunksPerWake = 16;

// Clamps to 0 through 3,600,000 ms. poll takes a negative timeout as a wait without end, and a
// long period could overflow its int; callers loop, so a shortened wait just polls again.
int PollMilliseconds(std::chrono::milliseconds period) {
    const auto ms = std::max<std::chrono::milliseconds::rep>(period.count(), 0);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, 60 * 60 * 1000));
}

// The host's first IPv4 address in network order, or nothing.
bool ResolveIpv4(const std::string& host, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
        found == nullptr) {
        return false;
    }
    bool ok = false;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace

GAPConnection::GAPConnection(GapConnectionOptions options, ConnectedCallback on_connected,
                             DataCallback on_data, IdleCallback on_idle)
    : options_(std::move(options)),
      on_connected_(std::move(on_connected)),
      on_data_(std::move(on_data)),
      on_idle_(std::move(on_idle)),
      reader_(options_.max_frame_length),
      next_pause_(options_.connect_pause) {
    output_.Reserve(kGapBufferReserve);
}

GAPConnection::~GAPConnection() {
    Stop();
}

bool GAPConnection::Start() {
    if (thread_.joinable()) {
        return false;
    }
    refused_.reset();
    // A fresh eventfd per start: Stop's write is not read back, so an old descriptor would end
    // each wait at once.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        refused_ = base::ThreadRefusal{kThreadName, std::generic_category().message(errno)};
        return false;
    }
    stop_.store(false);
    next_pause_ = options_.connect_pause;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        ::close(wake_fd_);
        wake_fd_ = -1;
        refused_ = base::ThreadRefusal{kThreadName, error.what()};
        return false;
    }
    return true;
}

void GAPConnection::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    // The flag goes first so that a thread woken by the write already sees it. Nobody reads the
    // counter, so the descriptor stays readable and ends later polls at once too, not just the
    // current one.
    stop_.store(true);
    const std::uint64_t one = 1;
    // The counter cannot overflow from one write; a failure would leave the
    // waits to end at their next wake.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    wake_fd_ = -1;
}

bool GAPConnection::Send(const std::uint8_t* bytes, std::size_t length) {
    // By default the queue may hold 4 * 1 MiB: with 4,000,000 bytes waiting, a frame of 200,000 is
    // refused because 4,200,000 exceeds 4,194,304.
    if (output_.Length() + length > options_.max_frame_length * 4) {
        // A peer that reads nothing cannot make the queue grow without end.
        return false;
    }
    return AppendGapFrame(output_, bytes, length);
}

void GAPConnection::Reconnect(std::chrono::milliseconds pause) {
    reconnect_requested_ = true;
    next_pause_ = pause;
}

void GAPConnection::Run() {
    base::SetThreadName(kThreadName);
    while (!stop_.load()) {
        if (socket_ < 0) {
            // A requested pause serves one connect; resetting it before Connect runs lets a
            // Reconnect made during that call set the next one.
            const auto pause = next_pause_;
            next_pause_ = options_.connect_pause;
            Connect(pause);
            continue;
        }
        pollfd fds[2] = {};
        fds[0].fd = socket_;
        fds[0].events = static_cast<short>(POLLIN | (output_.Length() > 0 ? POLLOUT : 0));
        fds[1].fd = wake_fd_;
        fds[1].events = POLLIN;
        auto wait = options_.wake_interval;
        // An unfinished frame shortens the wait to its deadline: 29.6 s into the default 30 s,
        // poll waits 400 ms instead of 1000. The 1 ms floor keeps an expired deadline from
        // becoming a zero or negative wait.
        if (reader_.Pending() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                frame_started_ + options_.frame_timeout - Clock::now());
            wait = std::max(std::min(left, wait), std::chrono::milliseconds(1));
        }
        const int ready = ::poll(fds, 2, PollMilliseconds(wait));
        if (stop_.load()) {
            break;
        }
        if (ready < 0) {
            if (errno != EINTR) {
                Disconnect();
            }
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadAvailable()) {
            Disconnect();
            continue;
        }
        if ((fds[0].revents & POLLOUT) != 0 && output_.Length() > 0 && !SendQueued()) {
            Disconnect();
            continue;
        }
        if (FrameTimedOut()) {
            base::LogRecord() << "[GAP] A frame did not complete in time, reconnecting.";
            Disconnect();
            continue;
        }
        // The idle callback itself does not move last_activity_; a received frame or sent bytes
        // do. Until one of these happens, it runs again on later wakes.
        if (Clock::now() - last_activity_ > options_.idle_period) {
            on_idle_();
        }
    }
    Disconnect();
    reader_.Reset();
    output_.Release();
    output_.Reserve(kGapBufferReserve);
}

// One connecting round: wait, resolve once, then try that address until it connects or a stop
// comes. A failed lookup ends the round, and Run begins another after the usual pause, so the name
// is looked up again.
bool GAPConnection::Connect(std::chrono::milliseconds pause) {
    if (!Pause(pause)) {
        return false;
    }
    std::uint32_t address = 0;
    if (!ResolveIpv4(options_.host, address)) {
        return false;
    }
    int failures = 0;
    for (;;) {
        const int error = ConnectOnce(address);
        if (error == -1) {
            return false;
        }
        if (error == 0) {
            break;
        }
        ++failures;
        connect_failures_.fetch_add(1);
        // With the default of 3, failures 1 to 3 pass silently; the fourth and later ones are
        // logged and flagged in the network state until a connect succeeds.
        if (failures > options_.silent_connect_failures) {
            base::LogRecord() << "[GAP] Connect failed. Error: " << error << ".";
            network::NetworkState::Instance()->SetPortState(kGapRecordedPort, true);
        }
        if (!Pause(options_.connect_pause)) {
            return false;
        }
    }
    network::NetworkState::Instance()->SetPortState(kGapRecordedPort, false);
    last_activity_ = Clock::now();
    // Leftovers are cleared before the callback because it may already queue frames with Send;
    // clearing afterwards would discard them.
    reader_.Reset();
    output_.Clear();
    reconnect_requested_ = false;
    connected_.store(true);
    connections_.fetch_add(1);
    on_connected_();
    return true;
}

int GAPConnection::ConnectOnce(std::uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno == 0 ? EIO : errno;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(options_.port);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        error = errno;
    }
    // A non-blocking connect normally returns EINPROGRESS and is settled once poll reports the
    // socket. The deadline is fixed outside the loop, so interrupted polls do not extend it.
    if (error == EINPROGRESS) {
        pollfd fds[2] = {};
        fds[0].fd = fd;
        fds[0].events = POLLOUT;
        fds[1].fd = wake_fd_;
        fds[1].events = POLLIN;
        const auto deadline = Clock::now() + options_.connect_timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                error = ETIMEDOUT;
                break;
            }
            const int ready = ::poll(fds, 2, PollMilliseconds(left));
            if (stop_.load()) {
                ::close(fd);
                return -1;
            }
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                error = errno;
                break;
            }
            if (fds[0].revents != 0) {
                // Any event, error included, means the attempt is over; SO_ERROR tells how it
                // ended and overwrites EINPROGRESS, with 0 for success.
                socklen_t size = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                    error = errno;
                }
                break;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        return error;
    }
    socket_ = fd;
    return 0;
}

void GAPConnection::Disconnect() {
    connected_.store(false);
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    // Nothing of a frame cut off belongs to the next connection.
    reader_.Reset();
    output_.Clear();
}

bool GAPConnection::Pause(std::chrono::milliseconds period) {
    const auto deadline = Clock::now() + period;
    pollfd wake{};
    wake.fd = wake_fd_;
    wake.events = POLLIN;
    while (!stop_.load()) {
        // Truncated to whole milliseconds, so less than 1 ms left counts as elapsed. A poll cut
        // short by a signal recomputes the rest rather than starting the period again.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return true;
        }
        ::poll(&wake, 1, PollMilliseconds(left));
    }
    return false;
}

bool GAPConnection::ReadAvailable() {
    std::uint8_t chunk[kReadChunk];
    std::vector<std::uint8_t> frame;
    for (int round = 0; round < kReadChunksPerWake && !stop_.load(); ++round) {
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        const bool had_pending = reader_.Pending() > 0;
        if (!reader_.Feed(chunk, static_cast<std::size_t>(got))) {
            return false;
        }
        bytes_received_.fetch_add(static_cast<std::uint64_t>(got));
        bool delivered = false;
        for (;;) {
            const auto status = reader_.Next(frame);
            if (status == GapFrameReader::Status::kNeedMore) {
                break;
            }
            if (status == GapFrameReader::Status::kTooLarge) {
                base::LogRecord() << "[GAP] Frame length over the limit, reconnecting.";
                return false;
            }
            // Complete frames count as activity, not raw bytes, so a trickle does not postpone the
            // idle callback.
            last_activity_ = Clock::now();
            delivered = true;
            // The pointer refers to a vector reused for the next frame, so the callback must copy
            // what it keeps.
            on_data_(frame.data(), frame.size());
            if (reconnect_requested_ || stop_.load()) {
                return false;
            }
        }
        // The clock restarts only when the leftover belongs to a new frame. If half of frame A
        // comes at 0 s and its end plus 2 bytes of B at 10 s, B's time counts from 10 s. A chunk
        // that leaves A incomplete keeps 0 s, so slow pieces cannot extend the limit.
        if (reader_.Pending() > 0 && (!had_pending || delivered)) {
            frame_started_ = Clock::now();
        }
    }
    return true;
}

bool GAPConnection::SendQueued() {
    const ssize_t sent =
        ::send(socket_, output_.Data(), output_.Length(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    const auto done = static_cast<std::size_t>(sent);
    if (done >= output_.Length()) {
        output_.Clear();
        if (output_.Capacity() > kGapBufferReserve) {
            output_.Release();
            output_.Reserve(kGapBufferReserve);
        }
    } else {
        const std::size_t rest = output_.Length() - done;
        // After a partial send of 3000 out of 10000 bytes, the remaining 7000 move to the front
        // and go out on later wakes, even from the middle of a frame.
        std::memmove(output_.Data(), output_.Data() + done, rest);
        output_.SetLength(rest);
    }
    last_activity_ = Clock::now();
    return true;
}

bool GAPConnection::FrameTimedOut() const {
    return reader_.Pending() > 0 && Clock::now() - frame_started_ > options_.frame_timeout;
}

}  // namespace taliq::gap
