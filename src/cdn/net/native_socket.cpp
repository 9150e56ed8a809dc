#include "cdn/net/native_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cdn/comm/socket_select.h"
#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/net/net_config.h"

namespace {

const char kNativeSocketTag[] = "CNativeSocket";

std::atomic<CdnReceiveProgressHook> gProgressHook{nullptr};

bool makeNonBlocking(int socket) {
    int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

void setCdnReceiveProgressHook(CdnReceiveProgressHook hook) {
    gProgressHook.store(hook);
}

int setSocketOptions(int socket) {
    timeval timeout{CNativeSocket::kSocketTimeoutMs / 1000, 0};
    int sendBuffer = CNativeSocket::kSendBufferSize;
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
        return errno;
    }
    return 0;
}

CNativeSocket::CNativeSocket(int32_t contextId, bool upload, SocketBreaker* breaker)
    : mReceiveBuffer(new uint8_t[kReceiveBufferSize]),
      mContextId(contextId),
      mUpload(upload),
      mBreaker(breaker) {}

CNativeSocket::~CNativeSocket() {
    CloseSocket();
}

int CNativeSocket::ConnectEx(const std::string& ip, uint16_t port, int speedTestSocket) {
    mActivityTime = 0;
    mHost = ip;
    if (speedTestSocket >= 0) {
        XLOG_PRINTF(kLevelVerbose, kNativeSocketTag, "reuse socket from testip....");
        CloseSocket();
        mSocket = speedTestSocket;
        return 0;
    }
    CloseSocket();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_socket error, ret = %d", error);
        return error;
    }
    mSocket = fd;
    makeNonBlocking(fd);
    setSocketOptions(fd);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    int ret = 0;
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        ret = EINVAL;
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_connect error, ret = %d", ret);
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return 0;
    } else if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
        ret = selectConnect();
        if (ret == 0)
            return 0;
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "failed to connect %s ret = %d.", XLogServerText(ip).c_str(),
                    ret);
    } else {
        ret = errno;
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_connect error, ret = %d", ret);
    }
    CloseSocket();
    return ret;
}

int CNativeSocket::selectConnect() {
    int waitMs = cdnNetConfig()->connectWaitMs;
    pollfd entries[2] = {{mSocket, POLLOUT, 0}, {-1, POLLIN, 0}};
    if (mBreaker != nullptr)
        entries[1].fd = mBreaker->BreakerFD();
    int ret = ::poll(entries, mBreaker != nullptr ? 2 : 1, waitMs);
    if (ret < 0) {
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_select failed, ret = %d ", errno);
        return -1;
    }
    if (ret == 0 || (entries[0].revents == 0)) {
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_select timeout.");
        return -1;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(mSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return -1;
    return 0;
}

int CNativeSocket::SendPack(CReqPack& pack) {
    if (mActivityTime == 0)
        mActivityTime = nowMilliseconds();
    // The header goes out corked (MSG_MORE) so it shares a segment with the
    // body instead of waiting for its own acknowledgement (Nagle).
    bool header = true;
    return writePack(pack, mHost, mSocket, [this, &header](const uint8_t* data, size_t length) {
        int flags = header ? MSG_MORE : 0;
        header = false;
        return doSend(data, length, flags);
    });
}

bool CNativeSocket::hasSendRoom() const {
    int queued = 0;
    return mSocket >= 0 && ::ioctl(mSocket, SIOCOUTQ, &queued) == 0 &&
           queued < kSendBufferSize / 2;
}

int CNativeSocket::doSend(const uint8_t* bytes, size_t length, int flags) {
    if (mSocket < 0) {
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "cannot dosend without connected.");
        return -1;
    }
    if (length == 0)
        return 0;
    auto config = cdnNetConfig();
    size_t sent = 0;
    int32_t sleepMs = config->sendBackoffFirstMs;
    while (sent < length) {
        ssize_t ret = ::send(mSocket, bytes + sent, length - sent, MSG_NOSIGNAL | flags);
        if (ret > 0) {
            // Progress: the back-off starts over, so only a stall gives up.
            sent += static_cast<size_t>(ret);
            sleepMs = config->sendBackoffFirstMs;
            continue;
        }
        int error = ret < 0 ? errno : 0;
        if (ret < 0 && error == EINTR)
            continue;
        if (ret == 0 || error == EAGAIN || error == EWOULDBLOCK) {
            XLOG_PRINTF(kLevelError, kNativeSocketTag,
                        "send blocking, continue later...ret= %d sent = %d,remain = %d",
                        static_cast<int>(ret), static_cast<int>(sent),
                        static_cast<int>(length - sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            sleepMs += config->sendBackoffStepMs;
            if (sleepMs > config->sendBackoffLimitMs) {
                XLOG_PRINTF(kLevelError, kNativeSocketTag, "send error, timeout!");
                CloseSocket();
                return -1;
            }
            continue;
        }
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "send error, ret = %d", error);
        CloseSocket();
        return error;
    }
    return 0;
}

int CNativeSocket::CheckReceive(int waitMs) {
    if (mSocket < 0)
        return -1;
    int ret = doSelect(waitMs);
    if (ret <= 0)
        return ret;
    mWouldBlock = false;
    int64_t read = doReceive();
    XLOG_PRINTF(kLevelInfo, kNativeSocketTag, "recv ret %d", static_cast<int>(read));
    if (read > 0 || (mWouldBlock && mSocket >= 0))
        return 0;
    if (mSocket >= 0)
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "remote point socket had been closed. ");
    CloseSocket();
    return -1;
}

int CNativeSocket::doSelect(int waitMs) {
    pollfd entries[2] = {{mSocket, POLLIN, 0}, {-1, POLLIN, 0}};
    if (mBreaker != nullptr)
        entries[1].fd = mBreaker->BreakerFD();
    int ret = ::poll(entries, mBreaker != nullptr ? 2 : 1, waitMs);
    if (ret < 0) {
        if (errno == EINTR)
            return 0;
        int error = errno;
        XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_select failed, ret = %d ", error);
        CloseSocket();
        return -error;
    }
    short events = entries[0].revents;
    if (ret == 0 || events == 0)
        return 0;
    // Readable (or hung up) first: answers that came before a close are kept.
    if (events & (POLLIN | POLLHUP))
        return 1;
    XLOG_PRINTF(kLevelError, kNativeSocketTag, "error: sock_select exception isset.");
    CloseSocket();
    return -1;
}

int64_t CNativeSocket::doReceive() {
    int64_t total = 0;
    CdnReceiveProgressHook hook = gProgressHook.load();
    while (mSocket >= 0) {
        ssize_t ret = ::recv(mSocket, mReceiveBuffer.get(), kReceiveBufferSize, 0);
        if (ret < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_recv blocking, ret = %d", error);
                mWouldBlock = true;
                return total;
            }
            XLOG_PRINTF(kLevelError, kNativeSocketTag, "sock_recv failed, ret = %d ", error);
            CloseSocket();
            return total;
        }
        if (ret == 0)
            break;
        if (!mParser)
            mParser = std::make_unique<CHttpParser>();
        XLOG_PRINTF(kLevelInfo, kNativeSocketTag, "recv data, len = %d", static_cast<int>(ret));
        mActivityTime = nowMilliseconds();
        if (!mUpload && hook != nullptr)
            hook(mContextId, ret);
        mParser->appendData(mReceiveBuffer.get(), static_cast<size_t>(ret));
        total += ret;
        if (static_cast<size_t>(ret) < kReceiveBufferSize)
            break;
        // What the parser could not keep stays in the socket for the next
        // pass, after the complete answers have been taken out.
        if (mParser->length() + static_cast<int64_t>(kReceiveBufferSize) >
            CPackBuffer::kMaxCapacity) {
            break;
        }
    }
    return total;
}

std::shared_ptr<CRespPack> CNativeSocket::readRespPack() {
    if (!mParser)
        return nullptr;
    std::shared_ptr<CRespPack> pack = mParser->readHttpResp();
    if (pack) {
        pack->mRecvTime = nowMilliseconds();
        pack->mHost = mHost;
    }
    return pack;
}

int CNativeSocket::CloseSocket() {
    if (mSocket >= 0) {
        XLOG_PRINTF(kLevelInfo, kNativeSocketTag, "closing socket, sock:%d", mSocket);
        ::close(mSocket);
        mSocket = -1;
    }
    if (mParser)
        mParser->reset();
    return 0;
}

bool ipv4ToText(uint32_t networkOrderAddress, char* buffer, size_t size) {
    if (buffer == nullptr || size < 16)
        return false;
    uint32_t host = ntohl(networkOrderAddress);
    std::snprintf(buffer, size, "%u.%u.%u.%u", (host >> 24) & 0xFF, (host >> 16) & 0xFF,
                  (host >> 8) & 0xFF, host & 0xFF);
    return true;
}

std::string peerAddressText(int socket, uint16_t* port) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return std::string();
    }
    char text[16];
    ipv4ToText(address.sin_addr.s_addr, text, sizeof(text));
    if (port != nullptr)
        *port = ntohs(address.sin_port);
    return text;
}

size_t base64Encode(const uint8_t* bytes, size_t length, char* output) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (output == nullptr)
        return 0;
    size_t out = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t chunk = static_cast<uint32_t>(bytes[i]) << 16;
        size_t left = length - i;
        if (left > 1)
            chunk |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (left > 2)
            chunk |= bytes[i + 2];
        output[out++] = kAlphabet[(chunk >> 18) & 0x3F];
        output[out++] = kAlphabet[(chunk >> 12) & 0x3F];
        output[out++] = left > 1 ? kAlphabet[(chunk >> 6) & 0x3F] : '=';
        output[out++] = left > 2 ? kAlphabet[chunk & 0x3F] : '=';
    }
    output[out] = '\0';
    return out;
}

std::string base64Encode(const uint8_t* bytes, size_t length) {
    std::string text((length + 2) / 3 * 4 + 1, '\0');
    size_t used = base64Encode(bytes, length, text.data());
    text.resize(used);
    return text;
}
