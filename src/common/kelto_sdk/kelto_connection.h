#pragma once

// One client connection to the KELTO server: calls with answers matched by id,
// events handed to the dispatcher. Internal to the SDK stand-in.
//
// A connection that ends while it is still owned (the server closed or reset
// it, or stopped answering its keep-alive probes) is noticed by the reader at
// once, not only by the next call: every call then fails with
// kServerUnavailable at once, and each sink still connected gets the
// application-stop event with kConnectionLostStopCode, as if KELTO had stopped
// the application, so its owner makes its objects again on its restart timer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kelto_sdk/kelto_sdk.h"
#include "common/kelto_sdk/kelto_wire.pb.h"

namespace taliq::platform::kelto::detail {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Connects within `timeout`; throws SdkError(kServerUnavailable).
    static std::shared_ptr<Connection> Open(const std::string& host, std::uint16_t port,
                                            Dispatcher dispatcher,
                                            std::chrono::milliseconds timeout);
    // Takes over a connected stream socket (closed with the connection, also
    // when the system refuses it a reader thread: SdkThreadRefused).
    static std::shared_ptr<Connection> Adopt(int fd, Dispatcher dispatcher,
                                             std::chrono::milliseconds timeout);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the request and waits for its answer; throws SdkError for a failed
    // code, a lost connection or the time-out. Any thread. The request goes
    // out at once, never behind waiting releases; its answer wakes the caller
    // only after every event the server wrote before it was handed to the
    // dispatcher (an application's Stop relies on that).
    wire::Response Call(std::uint64_t object_id, const std::string& operation,
                        const std::vector<KeltoSdkObject::Argument>& arguments);
    // Tells the server an object is no longer used; never throws or waits.
    // While events read from the server wait for the dispatcher, releases
    // wait too and go out together when the last of those has run (or at
    // 256), so a burst of events costs one write of releases, not one each.
    void Release(std::uint64_t object_id) noexcept;

    std::uint32_t AddSink(std::uint64_t source_id, EventSink* sink);
    bool RemoveSink(std::uint64_t source_id, std::uint32_t cookie);

    struct Private;
    Connection(int fd, Dispatcher dispatcher, std::chrono::milliseconds timeout, Private);

private:
    // Reader thread. Takes the frames one by one in the server's order: an
    // event is handed to the dispatcher before the next frame is read, so an
    // answer never overtakes an event written before it. Holds the connection
    // while the dispatcher runs an event, so a task run inline that drops the
    // last handle ends it after the task; returns at once, touching nothing,
    // when that was the last reference.
    void ReadLoop();
    bool Send(const wire::ClientFrame& frame);
    // Ends every pending call with the error; later calls fail at once. The
    // first break of a connection still owned reports the loss to the sinks;
    // a task run inline may end the connection under it.
    void Break(HResult code);
    // Hands the event to the dispatcher. Reader thread.
    void OnEvent(wire::Event&& event);
    // Run by the dispatched task, which gives up the event's answers to the
    // argument's handle.
    void DispatchEvent(wire::Event& event);
    void DeliverEvent(wire::Event& event);
    void FlushReleases() noexcept;
    // The application-stop event to every sink connected when it runs.
    void DispatchLoss();
    // Invokes the sink of (source, cookie) if it is still connected.
    void InvokeSink(std::uint64_t source_id, std::uint32_t cookie, const SdkEvent& event);

    const int fd_;
    const Dispatcher dispatcher_;
    const std::chrono::milliseconds timeout_;

    struct Pending {
        bool done = false;
        wire::Response response;
        HResult error = kSOk;
    };
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
    std::uint64_t next_call_id_ = 1;
    HResult broken_ = kSOk;  // not kSOk once the connection is gone
    // Set by the destructor: an end the owner chose is no loss to report.
    std::atomic<bool> closing_{false};

    std::mutex write_mutex_;

    // Events handed to the dispatcher and not yet run, and the releases
    // waiting for them.
    std::atomic<int> eventsQueued_{0};
    std::mutex release_mutex_;
    std::vector<std::uint64_t> releases_;

    std::mutex sink_mutex_;
    std::map<std::uint64_t, std::map<std::uint32_t, EventSink*>> sinks_;
    std::uint32_t next_cookie_ = 1;

    std::thread reader_;
};

// A content-data object: the content data of an event parsed into named
// properties (the document element's child elements, the first of each name).
// Only the client reads it, so it needs no server object.
struct ContentData {
    bool loaded = false;
    std::u16string xml;
    // Looked up by a view of the name, so a read makes no copy of it.
    std::map<std::u16string, std::u16string, std::less<>> properties;
};

// A handle's reference to one server object; releases it when the last handle
// goes.
struct ObjectRef {
    ObjectRef(std::shared_ptr<Connection> connection, std::uint64_t id, bool release)
        : connection(std::move(connection)), id(id), release(release) {}
    ~ObjectRef() {
        if (release) {
            connection->Release(id);
        }
    }
    std::shared_ptr<Connection> connection;
    std::uint64_t id;
    bool release;
    bool is_data_object = false;
    // Reads the server answered with the event that handed the object over.
    google::protobuf::RepeatedPtrField<wire::Answer> answers;
    // A content-data object's state: it lives in the client alone.
    std::shared_ptr<ContentData> content;
};

}  // namespace taliq::platform::kelto::detail
