#pragma once

// The socket side of the GAP push connection: one TCP connection to the push
// host, served by a thread of its own with a non-blocking socket and poll.
//
// The thread connects (after a pause, retrying every pause for ever), reads
// frames, sends what Send queued and calls the three callbacks: connected,
// data (one whole frame) and idle (after a long silence). Everything but
// Start, Stop and the counters runs on that thread only, so the buffers need
// no lock. Stop wakes every wait of the thread (the pause before connecting,
// the pause between failed connects, a connect in progress, the wait for
// traffic) and joins it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/base/thread/thread.h"
#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/gap_frame.h"

namespace taliq::gap {

// The network state records the push connection under this port, whatever
// port the host is reached on (as the HTTP session records 443).
inline constexpr std::int32_t kGapRecordedPort = 8080;

struct GapConnectionOptions {
    std::string host;
    std::uint16_t port = 0;
    // Before every connect, and between failed connects.
    std::chrono::milliseconds connect_pause{1000};
    // The longest wait for traffic: the thread wakes at least this often.
    std::chrono::milliseconds wake_interval{1000};
    // Silence after which the idle callback runs.
    std::chrono::milliseconds idle_period{std::chrono::seconds(900)};
    // Ours: a frame begun must be complete within this time, or the
    // connection is dropped (a stalled peer cannot hold half a frame for ever).
    std::chrono::milliseconds frame_timeout{std::chrono::seconds(30)};
    // Ours: a connect that neither succeeds nor fails within this time fails.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // Failed connects within one connecting round that pass without a log
    // line; the next and every later one is logged.
    int silent_connect_failures = 3;
    std::size_t max_frame_length = kGapMaxFrameLength;
};

class GAPConnection {
public:
    using ConnectedCallback = std::function<void()>;
    using DataCallback = std::function<void(const std::uint8_t* bytes, std::size_t length)>;
    using IdleCallback = std::function<void()>;

    GAPConnection(GapConnectionOptions options, ConnectedCallback on_connected,
                  DataCallback on_data, IdleCallback on_idle);
    // Stops and joins the thread. Never from one of the callbacks.
    ~GAPConnection();

    GAPConnection(const GAPConnection&) = delete;
    GAPConnection& operator=(const GAPConnection&) = delete;

    // Starts the thread. False when it runs already, or when the system
    // refused the thread or its wake-up descriptor: refused() says which and
    // why, and nothing is kept of the start.
    bool Start();
    // Any thread but the connection's: ends every wait, joins the thread and
    // closes the socket. Start may follow.
    void Stop();

    // Connection thread only. Queues one frame (4-byte length, then the
    // bytes); false when it is over the frame limit or cannot be held.
    bool Send(const std::uint8_t* bytes, std::size_t length);
    // Connection thread only. Drops the connection once the running callback
    // has returned; the next connect waits `pause` first.
    void Reconnect(std::chrono::milliseconds pause);

    // The owner's thread: why the last Start was refused, if it was.
    const std::optional<base::ThreadRefusal>& refused() const { return refused_; }

    // Any thread; for diagnostics and tests.
    bool connected() const { return connected_.load(); }
    std::uint64_t connect_failures() const { return connect_failures_.load(); }
    std::uint64_t connections() const { return connections_.load(); }
    std::uint64_t bytes_received() const { return bytes_received_.load(); }

private:
    void Run();
    // True when connected; false when stopped or the host did not resolve.
    bool Connect(std::chrono::milliseconds pause);
    // -1: stopped; 0: connected; else the socket error.
    int ConnectOnce(std::uint32_t address);
    void Disconnect();
    // Waits for the wake-up up to `period`; false when stopped.
    bool Pause(std::chrono::milliseconds period);
    // False when the connection must be dropped.
    bool ReadAvailable();
    bool SendQueued();
    bool FrameTimedOut() const;

    const GapConnectionOptions options_;
    ConnectedCallback on_connected_;
    DataCallback on_data_;
    IdleCallback on_idle_;

    std::thread thread_;
    int wake_fd_ = -1;
    std::optional<base::ThreadRefusal> refused_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> connect_failures_{0};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> bytes_received_{0};

    // Connection thread only.
    int socket_ = -1;
    GapFrameReader reader_;
    HIDefaultPool output_;
    std::chrono::steady_clock::time_point last_activity_;
    // When the bytes of the frame now being gathered began to arrive.
    std::chrono::steady_clock::time_point frame_started_;
    bool reconnect_requested_ = false;
    std::chrono::milliseconds next_pause_;
};

}  // namespace taliq::gap
