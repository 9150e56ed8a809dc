#pragma once

// The bottom of the transport: a non-blocking IPv4 TCP socket that connects
// with a bounded wait, writes a pack's header and body with a bounded
// back-off, and drains whatever arrived into its HTTP parser. One thread uses
// a socket (its handler's); waits use poll(), so any descriptor number works.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cdn/transport/http_parser.h"

class SocketBreaker;

class CNativeSocket {
public:
    static constexpr size_t kReceiveBufferSize = 32769;
    static constexpr int kSendBufferSize = 131072;
    static constexpr int kSocketTimeoutMs = 5000;

    // `breaker`, when given, cuts the connect and receive waits short (the
    // handler breaks it when it is asked to stop). Not owned.
    CNativeSocket(int32_t contextId = 0, bool upload = false, SocketBreaker* breaker = nullptr);
    ~CNativeSocket();
    CNativeSocket(const CNativeSocket&) = delete;
    CNativeSocket& operator=(const CNativeSocket&) = delete;

    // 0, the system error (errno) of a refused socket or connect, or -1 when
    // the wait ran out or failed. A given speed-test socket (>= 0) is taken
    // over as it stands.
    int ConnectEx(const std::string& ip, uint16_t port, int speedTestSocket = -1);
    // 0, or the error of doSend (the socket is then closed).
    int SendPack(CReqPack& pack);
    // 0, a system error, or -1 (no socket, or no progress for the whole
    // back-off). `flags` are added to MSG_NOSIGNAL (MSG_MORE for a header).
    int doSend(const uint8_t* bytes, size_t length, int flags = 0);
    // 0 when nothing arrived or data was read; -1 when the socket is closed or
    // failed (it is closed then).
    int CheckReceive(int waitMs);
    // The next complete response, with receive time and host set; none when
    // no complete response is buffered.
    std::shared_ptr<CRespPack> readRespPack();
    int CloseSocket();

    bool isOpen() const { return mSocket >= 0; }
    int handle() const { return mSocket; }
    // The kernel's queue of unsent bytes is below half the send buffer.
    bool hasSendRoom() const;
    const std::string& host() const { return mHost; }
    int64_t activityTime() const { return mActivityTime; }
    void clearActivityTime() { mActivityTime = 0; }
    void setContextId(int32_t id) { mContextId = id; }
    // The framing parser met a bad Content-Length: the stream cannot go on.
    bool hasProtocolError() const { return mParser && mParser->hasProtocolError(); }
    CHttpParser* parser() { return mParser.get(); }

private:
    int selectConnect();
    int doSelect(int waitMs);
    // Bytes read; sets mWouldBlock when the socket had nothing after all.
    int64_t doReceive();

    std::unique_ptr<CHttpParser> mParser;
    std::unique_ptr<uint8_t[]> mReceiveBuffer;
    int mSocket = -1;
    std::string mHost;
    int32_t mContextId;
    bool mUpload;
    int64_t mActivityTime = 0;
    SocketBreaker* mBreaker;
    bool mWouldBlock = false;
};

// Send and receive time-outs 5000 ms, send buffer 131072 bytes. 0 or errno.
int setSocketOptions(int socket);

// Receive progress of download sockets: (context id, bytes). Installed by the
// download media service; none by default.
typedef void (*CdnReceiveProgressHook)(int32_t contextId, int64_t bytes);
void setCdnReceiveProgressHook(CdnReceiveProgressHook hook);

// Dotted text of an IPv4 address given in network byte order; false (and
// nothing written) with a buffer of fewer than 16 bytes.
bool ipv4ToText(uint32_t networkOrderAddress, char* buffer, size_t size);
// The dotted text of a socket's peer, or "" when it has none.
std::string peerAddressText(int socket, uint16_t* port = nullptr);

// RFC 4648 base64 with '=' padding into `output` (4 * ceil(length / 3)
// characters and a terminating zero; output must hold that many). Returns the
// text length.
size_t base64Encode(const uint8_t* bytes, size_t length, char* output);
std::string base64Encode(const uint8_t* bytes, size_t length);
