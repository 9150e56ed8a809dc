/*
 * Drives libcurl transfers from outside events. A started handle joins one multi handle; libcurl
 * then asks through callbacks for a timer and for sockets to watch, and when these fire,
 * curl_multi_socket_action moves the transfers on. After each such step the finished transfers are
 * taken out and their connections' finished hooks run. Enter and Leave bracket this work, so that
 * a requested call-end handler waits for the outermost call to unwind. The table of running
 * connections, keyed by easy handle, holds a reference to each until it ends.
 */
#include "common/network/curlion/connection_manager.h"

namespace curlion {
namespace {

ConnectionManager* ManagerOf(void* user) {
    return static_cast<ConnectionManager*>(user);
}

// The value a known socket carries in libcurl's socket hash.
void* const kKnownSocket = reinterpret_cast<void*>(1);

}  // namespace

ConnectionManager::ConnectionManager(std::shared_ptr<SocketFactory> socket_factory,
                                     std::shared_ptr<SocketWatcher> socket_watcher,
                                     std::shared_ptr<Timer> timer)
    : socket_factory_(std::move(socket_factory)),
      socket_watcher_(std::move(socket_watcher)),
      timer_(std::move(timer)),
      multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &TimerFunction);
    // libcurl keeps this raw pointer for its callbacks, so the manager must stay at one address
    // until curl_multi_cleanup.
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &SocketFunction);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
}

ConnectionManager::~ConnectionManager() {
    // Transfers still running are dropped without completion: the owner is
    // going away. The services stay alive until libcurl has closed its sockets.
    for (const auto& [handle, connection] : running_) {
        curl_multi_remove_handle(multi_, handle);
    }
    // Only now that the handles have left the multi handle: dropping the last reference to a
    // connection puts its handle back in the pool.
    running_.clear();
    curl_multi_cleanup(multi_);
    if (timer_) {
        // Stopped last, because removing a handle can make libcurl set the timer again, and its
        // callback holds a bare pointer to this manager.
        timer_->Stop();
    }
}

void ConnectionManager::StartConnection(const std::shared_ptr<Connection>& connection) {
    CURL* handle = connection->GetCurlHandle();
    if (running_.count(handle) != 0) {
        return;
    }
    Enter();
    if (connection->started_by() == this) {
        // A retry or a reused connection: the hooks below are still set.
    } else if (socket_factory_) {
        connection->set_started_by(this);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketFunction);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocketFunction);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
    } else {
        connection->set_started_by(this);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    }
    connection->ResetResponse();
    if (handle == nullptr) {
        connection->OnFinished(kAddFailedResult);
    } else {
        // Entered before libcurl gets the handle, and taken out again before a failure is
        // reported, so that the finished hook can start the same connection again.
        running_.Insert(handle, connection);
        if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
            // Never left hanging: the transfer ends at once with a failure.
            running_.Erase(handle);
            connection->OnFinished(kAddFailedResult);
        }
    }
    Leave();
}

// The Enter here is matched by the Leave in EndBatch, so the call-end handler waits for the whole
// batch. Batches do not nest: the first EndBatch ends the deferral.
void ConnectionManager::BeginBatch() {
    Enter();
    batching_ = true;
}

void ConnectionManager::EndBatch() {
    // Cleared before OnTimer, so that a zero time-out libcurl asks for during that call goes to
    // the timer. Ten starts in a batch thus need one OnTimer here.
    batching_ = false;
    if (due_at_batch_end_) {
        due_at_batch_end_ = false;
        OnTimer();
    }
    Leave();
}

// Outside any call the depth goes from 0 to 1 and Leave brings it back, which runs the handler at
// once; inside one, the outermost Leave runs it.
void ConnectionManager::RunAtCallEnd() {
    call_end_wanted_ = true;
    if (call_depth_ == 0) {
        ++call_depth_;
        Leave();
    }
}

void ConnectionManager::Leave() {
    if (--call_depth_ != 0 || !call_end_wanted_) {
        return;
    }
    // Cleared first, so that a request the handler itself makes is kept. No member may be touched
    // once the handler has run.
    call_end_wanted_ = false;
    if (call_end_handler_) {
        // A copy: the handler may let this manager go.
        std::function<void()> handler = call_end_handler_;
        handler();
    }
}

int ConnectionManager::TimerFunction(CURLM*, long timeout_ms, void* user) {
    ConnectionManager* self = ManagerOf(user);
    self->timer_->Stop();
    // The latest time-out libcurl asks for replaces any earlier one.
    self->due_at_batch_end_ = self->batching_ && timeout_ms == 0;
    if (self->due_at_batch_end_) {
        return 0;
    }
    // A negative time-out only stops the timer. Zero goes through the timer too, as libcurl must
    // not be re-entered from its own callback.
    if (timeout_ms >= 0) {
        self->timer_->Start(static_cast<std::int32_t>(timeout_ms), [self] { self->OnTimer(); });
    }
    return 0;
}

int ConnectionManager::SocketFunction(CURL*, curl_socket_t socket, int what, void* user,
                                      void* socket_pointer) {
    ConnectionManager* self = ManagerOf(user);
    if (what == CURL_POLL_REMOVE) {
        if (socket_pointer == kKnownSocket) {
            self->socket_watcher_->StopWatching(socket);
        }
        return 0;
    }
    if (socket_pointer != kKnownSocket) {
        // New to libcurl: nothing left from an earlier socket of that number
        // may carry over.
        self->socket_watcher_->StopWatching(socket);
        curl_multi_assign(self->multi_, socket, kKnownSocket);
    }
    SocketWatcher::Event event = what == CURL_POLL_OUT     ? SocketWatcher::kWrite
                                 : what == CURL_POLL_INOUT ? SocketWatcher::kReadWrite
                                                           : SocketWatcher::kRead;
    // Also reached when libcurl changes its interest in a known socket, say from reading to both;
    // Watch then has to replace the earlier watch.
    self->socket_watcher_->Watch(socket, event, [self](curl_socket_t ready, bool can_write) {
        self->OnSocket(ready, can_write);
    });
    return 0;
}

curl_socket_t ConnectionManager::OpenSocketFunction(void* user, curlsocktype purpose,
                                                    curl_sockaddr* address) {
    return ManagerOf(user)->socket_factory_->Open(purpose, address);
}

int ConnectionManager::CloseSocketFunction(void* user, curl_socket_t socket) {
    // libcurl takes 0 as success here.
    return ManagerOf(user)->socket_factory_->Close(socket) ? 0 : 1;
}

void ConnectionManager::OnTimer() {
    Enter();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    CollectFinished();
    Leave();
}

void ConnectionManager::OnSocket(curl_socket_t socket, bool can_write) {
    Enter();
    int running = 0;
    curl_multi_socket_action(multi_, socket, can_write ? CURL_CSELECT_OUT : CURL_CSELECT_IN,
                             &running);
    CollectFinished();
    Leave();
}

void ConnectionManager::CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Handle and result are read out first: the message is no longer valid after
        // curl_multi_remove_handle.
        CURL* handle = message->easy_handle;
        auto result = static_cast<std::int32_t>(message->data.result);
        curl_multi_remove_handle(multi_, handle);
        auto found = running_.find(handle);
        if (found == running_.end()) {
            continue;
        }
        // Kept while the hook runs: it may drop every other reference or start
        // the same connection again.
        std::shared_ptr<Connection> connection = std::move(found->second);
        // Erased before the hook, or StartConnection would take a restart for a transfer still
        // running and ignore it. The hook must not destroy the manager, since the loop goes on to
        // read multi_.
        running_.Erase(handle);
        connection->OnFinished(result);
    }
}

}  // namespace curlion
