#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace taliq::test {

// What a fresh socket meets on 127.0.0.1:`port` now, binding to it or
// connecting to it: 0, or the errno (EADDRINUSE: something holds the port;
// ECONNREFUSED: nothing listens).
inline int TryLoopbackPort(std::uint16_t port, bool connect) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    errno = 0;
    const int result = connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))
                               : ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A port the system chose (bound to port 0 and read back), kept from every
// other socket for as long as this lives, on every address: bound with
// SO_REUSEADDR and never listened on. A connect to it is refused; the system
// hands it to no other bind and takes it for no connection's own end; a server
// of the test that binds it with SO_REUSEADDR, on any loopback address, can
// listen on it meanwhile. A port picked and let go could be taken by another
// test running beside this one before it is used.
class ReservedPort {
public:
    ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int yes = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(address);
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~ReservedPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    // 0 when no port could be had.
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace taliq::test
