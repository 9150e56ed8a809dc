#pragma once

#include <curl/curl.h>

namespace curlion {

// Opens and closes the sockets of libcurl's connections.
class SocketFactory {
public:
    virtual ~SocketFactory() = default;
    // CURL_SOCKET_BAD when the socket cannot or should not be made.
    virtual curl_socket_t Open(curlsocktype purpose, const curl_sockaddr* address) = 0;
    // True when the socket was this factory's and is now closed.
    virtual bool Close(curl_socket_t socket) = 0;
};

}  // namespace curlion
