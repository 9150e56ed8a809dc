#pragma once

// HTTP framing of packs: a request pack goes out as one POST, and responses are
// cut out of the received byte stream by CHttpParser. Answers are matched to
// packs by the "seq" field of their bodies, not by order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cdn/transport/native_buffer.h"

class CBaseRequest;
struct CCdnConnectorInfo;

class CReqPack {
public:
    CNativeBuffer mBody{CNativeBuffer::kDefaultCapacity};
    std::string mCommand;
    int32_t mSeq = 0;
    int64_t mSendTime = 0;

    // The body: the field "seq" (signed decimal), then the request's fields.
    bool encode(int32_t seq, CBaseRequest& request);
};

class CRespPack {
public:
    CNativeBuffer mBody{CNativeBuffer::kDefaultCapacity};
    int32_t mStatus = 0;
    int32_t mSeq = -1;
    int64_t mRecvTime = 0;
    std::string mHost;
    int32_t mRtt = 0;
    // Set by the long connector; owned by it.
    CCdnConnectorInfo* mConnectorInfo = nullptr;
};

constexpr size_t kPackHeaderBuffer = 1024;

// Formats the request header into `buffer` (at most 1023 characters used).
// Returns its length, or -1 when it would not fit (it is then never sent cut).
int formatPackHeader(const CReqPack& pack, const std::string& host, char* buffer, size_t size);

// Sends the header and, only when that worked, the body through `send`
// (0 for success, else an error code that is returned as it is). Stamps the
// pack's send time with the library clock.
typedef std::function<int(const uint8_t* data, size_t length)> PackSender;
int writePack(CReqPack& pack, const std::string& host, int socket, const PackSender& send);

class CPackBuffer {
public:
    static constexpr int32_t kInitialCapacity = 65536;
    static constexpr int32_t kMaxCapacity = 524288;

    CPackBuffer();
    virtual ~CPackBuffer();
    CPackBuffer(const CPackBuffer&) = delete;
    CPackBuffer& operator=(const CPackBuffer&) = delete;

    // Appends received bytes. A buffer that would have to grow past its limit
    // is discarded together with the new bytes. Virtual, so a parser reached
    // through a CPackBuffer& still refuses bytes while its stream is broken.
    virtual void appendData(const void* data, size_t length);

    const uint8_t* data() const { return mData.get(); }
    int32_t length() const { return mLength; }
    int32_t capacity() const { return mCapacity; }

protected:
    std::unique_ptr<uint8_t[]> mData;
    int32_t mCapacity = kInitialCapacity;
    int32_t mMaxCapacity = kMaxCapacity;
    int32_t mLength = 0;
};

class CHttpParser : public CPackBuffer {
public:
    static constexpr int32_t kMaxContentLength = 102400;

    enum State { kSeekStatusLine = 0, kReadHeaders = 1, kWaitBody = 2 };

    // Received bytes; ignored while the stream is broken.
    void appendData(const void* data, size_t length) override {
        if (!mProtocolError)
            CPackBuffer::appendData(data, length);
    }

    // The next complete response, or none when more bytes are needed or the
    // stream is broken (see hasProtocolError).
    std::shared_ptr<CRespPack> readHttpResp();

    // A Content-Length that is negative, too large or not a number breaks the
    // stream: everything buffered is dropped, later bytes are ignored, and the
    // owner drops the connection. Cleared by reset.
    bool hasProtocolError() const { return mProtocolError; }

    // Done when the socket closes.
    void reset();

    int32_t position() const { return mPosition; }
    int32_t contentLength() const { return mContentLength; }
    int32_t state() const { return mState; }
    bool statusSeen() const { return mStatusSeen; }
    const std::map<std::string, std::string>& headers() const { return mHeaders; }

    // Internal steps of readHttpResp, public for their own tests.
    bool seekStatusLine();
    bool readHeaderLines();
    // Skips blanks and tabs at `start` (moving it), then searches `token`
    // before `end`; the length from the moved start through the token, or -1.
    int32_t findToken(const char* token, int32_t& start, int32_t end) const;
    void addHeaderItem(int32_t start, int32_t length);

private:
    void discardAll();
    void failProtocol(const std::string& value);

    int32_t mPosition = 0;
    int32_t mContentLength = 0;
    int32_t mState = kSeekStatusLine;
    bool mStatusSeen = false;
    bool mProtocolError = false;
    std::map<std::string, std::string> mHeaders;
};
