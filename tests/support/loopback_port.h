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

}  // namespace taliq::test
