#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "common/kelto_sdk/kelto_connection.h"
#include "connection_end.h"
#include "fuzz_entries.h"

namespace keltofuzz {

using taliq::platform::kelto::Dispatcher;
using taliq::platform::kelto::Task;
using taliq::platform::kelto::detail::Connection;

// The input is what the server sends. The connection's dispatcher runs every
// task inline on the reader thread and drops the last handle after it, the
// hardest case for the reader; a sink listens on sources 1 and 2. The client's
// own frames are drained on another thread so neither side blocks.
//
// The connection may end on its reader thread, which then goes on detached,
// after this has dropped its own handle: so this returns only once the
// connection has ended, wherever, and the reader touches nothing of its stack
// any more.
int serverFramesOne(const uint8_t* data, size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    std::mutex mutex;
    std::shared_ptr<Connection> connection;
    struct Sink : taliq::platform::kelto::EventSink {
        void Invoke(const taliq::platform::kelto::SdkEvent&) override {}
    } sink;
    ConnectionEnd end;
    Dispatcher run_inline = [&mutex, &connection, token = std::move(end.token)](Task task) {
        task();
        std::shared_ptr<Connection> last;
        std::lock_guard<std::mutex> lock(mutex);
        last.swap(connection);
    };
    {
        auto adopted = Connection::Adopt(ends[0], std::move(run_inline),
                                         std::chrono::milliseconds(2000));
        adopted->AddSink(1, &sink);
        adopted->AddSink(2, &sink);
        std::lock_guard<std::mutex> lock(mutex);
        connection = std::move(adopted);
    }
    std::thread drain([server = ends[1]] {
        char buffer[4096];
        while (::recv(server, buffer, sizeof(buffer), 0) > 0) {
        }
    });
    for (size_t sent = 0; sent < size;) {
        const ssize_t count = ::send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (count <= 0)
            break;
        sent += static_cast<size_t>(count);
    }
    // End of the server's bytes: the reader ends the connection, which the
    // drain sees as its end.
    ::shutdown(ends[1], SHUT_WR);
    drain.join();
    ::close(ends[1]);
    {
        std::shared_ptr<Connection> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last.swap(connection);
        }
    }
    // The socket is shut on both sides, so the reader ends at once; a bound
    // for a starved machine, and a connection that never ends is a finding.
    if (end.ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        std::abort();
    return 0;
}

}  // namespace keltofuzz
