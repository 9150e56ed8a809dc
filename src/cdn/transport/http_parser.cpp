/*
 * Builds outgoing POST packs and cuts complete responses out of received bytes. CReqPack::encode
 * fills the body, then writePack formats the header from the finished pack and hands both to the
 * send callback. On the way in, appendData collects bytes and readHttpResp walks kSeekStatusLine,
 * kReadHeaders and kWaitBody over that one buffer, with mPosition marking how far the headers are
 * consumed. A finished response is cut off the front. A bad Content-Length sets mProtocolError,
 * which stops readHttpResp until reset.
 */
#include "cdn/transport/http_parser.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/transport/cdn_field.h"
#include "cdn/transport/cdn_request.h"

namespace {

const char kHttpParserTag[] = "CHttpParser";
// A single append may not grow the buffer past this, however large it is.
constexpr int64_t kHardLimit = 2 * static_cast<int64_t>(CPackBuffer::kMaxCapacity);

bool isBlank(uint8_t c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool CReqPack::encode(int32_t seq, CBaseRequest& request) {
    mSeq = seq;
    mCommand = request.command();
    mBody.clear();
    CField seqField("seq");
    seqField.setNumber(seq);
    seqField.encodeToBuffer(mBody);
    return request.requestToBuffer(mBody);
}

int formatPackHeader(const CReqPack& pack, const std::string& host, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return -1;
    size_t usable = std::min(size, kPackHeaderBuffer);
    int written = std::snprintf(
        buffer, usable,
        "POST /%s HTTP/1.1\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
        "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/51.0.2704.84 Safari/537.36\r\nHost: %s\r\n\r\n",
        pack.mCommand.c_str(), static_cast<int>(pack.mBody.length()), host.c_str());
    // snprintf returns the length the whole text would have had, so usable or more means it was
    // cut. With 1024 usable bytes, 1023 characters fit and 1024 do not, since the terminator takes
    // one.
    if (written < 0 || static_cast<size_t>(written) >= usable) {
        buffer[0] = '\0';
        return -1;
    }
    return written;
}

int writePack(CReqPack& pack, const std::string& host, int socket, const PackSender& send) {
    char header[kPackHeaderBuffer];
    int headerLength = formatPackHeader(pack, host, header, sizeof(header));
    if (headerLength < 0) {
        XLOG_PRINTF(kLevelError, kHttpParserTag, "header too long, command:%s", pack.mCommand.c_str());
        return -1;
    }
    XLOG_PRINTF(kLevelInfo, kHttpParserTag, "send sock:%d, header:%s", socket, header);
    int ret = send(reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(headerLength));
    if (ret != 0)
        return ret;
    ret = send(pack.mBody.data(), pack.mBody.length());
    // Stamped once the body send has returned, whether or not it worked; a failed header send
    // leaves mSendTime as it was.
    pack.mSendTime = nowMilliseconds();
    XLOG_PRINTF(kLevelInfo, kHttpParserTag, "send completed, header %d, body %d, seq %d.", headerLength,
                static_cast<int>(pack.mBody.length()), pack.mSeq);
    return ret;
}

CPackBuffer::CPackBuffer() : mData(new uint8_t[kInitialCapacity]) {}

CPackBuffer::~CPackBuffer() {}

void CPackBuffer::appendData(const void* data, size_t length) {
    if (data == nullptr || length == 0)
        return;
    // Clamping the length keeps a huge value from overflowing the sum. The clamp is one past
    // kHardLimit, so a clamped length cannot fit any capacity and ends in the discard below.
    int64_t needed = static_cast<int64_t>(mLength) +
                     static_cast<int64_t>(std::min<size_t>(length, kHardLimit + 1));
    if (needed <= mCapacity) {
        std::memcpy(mData.get() + mLength, data, length);
        mLength = static_cast<int32_t>(needed);
        return;
    }
    // Doubles, or jumps straight to the needed size when that is larger. Full at 65536, 10 more
    // bytes give 131072, while 200000 more give 265536.
    int64_t grown = std::max<int64_t>(static_cast<int64_t>(mCapacity) * 2, needed);
    // A capacity of 524288 may still double once, to 1048576; a buffer that large is emptied at
    // the next overflow.
    if (mCapacity > mMaxCapacity || grown > kHardLimit) {
        mLength = 0;
        return;
    }
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
    std::memcpy(bigger.get(), mData.get(), mLength);
    std::memcpy(bigger.get() + mLength, data, length);
    mData = std::move(bigger);
    mCapacity = static_cast<int32_t>(grown);
    mLength = static_cast<int32_t>(needed);
}

// Leaves mProtocolError alone, because failProtocol sets it after this call and reset clears it.
void CHttpParser::discardAll() {
    mLength = 0;
    mPosition = 0;
    mContentLength = 0;
    mState = kSeekStatusLine;
    mHeaders.clear();
}

void CHttpParser::reset() {
    discardAll();
    mProtocolError = false;
}

void CHttpParser::failProtocol(const std::string& value) {
    XLOG_PRINTF(kLevelError, kHttpParserTag, "bad Content-Length:%s, drop connection.",
                XLogServerText(value).c_str());
    discardAll();
    mProtocolError = true;
}

int32_t CHttpParser::findToken(const char* token, int32_t& start, int32_t end) const {
    size_t tokenLength = token ? std::min<size_t>(std::strlen(token), 32) : 0;
    end = std::min(end, mLength);
    while (start < end && isBlank(mData[start]))
        ++start;
    if (tokenLength == 0)
        return -1;
    for (int32_t i = start; i + static_cast<int64_t>(tokenLength) <= end; ++i) {
        if (std::memcmp(mData.get() + i, token, tokenLength) == 0) {
            // Counted from the moved start and including the token: if two characters precede a
            // CRLF, the result is 4, and start plus the result is the first byte after it.
            return i + static_cast<int32_t>(tokenLength) - start;
        }
    }
    return -1;
}

void CHttpParser::addHeaderItem(int32_t start, int32_t length) {
    if (start < 0 || length < 0 || static_cast<int64_t>(start) + length > mLength)
        return;
    const char* line = reinterpret_cast<const char*>(mData.get() + start);
    // An empty map marks the status line, which is the only entry stored. Later lines are logged,
    // and of those just Content-Length is acted on.
    if (mHeaders.empty()) {
        mHeaders["header"] = std::string(line, length);
        mStatusSeen = true;
        XLOG_PRINTF(kLevelInfo, kHttpParserTag, "response: %s", XLogServerText(mHeaders["header"]).c_str());
        return;
    }
    int32_t from = start;
    int32_t found = findToken(":", from, start + length);
    if (found < 0)
        return;
    int32_t colon = from + found - 1;
    if (colon + 1 >= start + length)
        return;
    std::string name(line, colon - start);
    std::string value(reinterpret_cast<const char*>(mData.get() + colon + 1),
                      start + length - colon - 1);
    XLOG_PRINTF(kLevelInfo, kHttpParserTag, "response: %s:%s", XLogServerText(name).c_str(),
                XLogServerText(value).c_str());
    if (strcasecmp(name.c_str(), "Content-Length") != 0 || value.empty())
        return;

    // Blanks, then decimal digits, then blanks; anything else breaks the stream.
    size_t i = 0;
    while (i < value.size() && isBlank(value[i]))
        ++i;
    size_t digitsFrom = i;
    int64_t number = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        // Saturates at 102401, so a number of any length cannot overflow and still fails the limit
        // check: 999999 ends as 102401.
        number = std::min<int64_t>(number * 10 + (value[i] - '0'), kMaxContentLength + 1);
        ++i;
    }
    bool digits = i > digitsFrom;
    while (i < value.size() && isBlank(value[i]))
        ++i;
    // " 12 " is accepted as 12. "-5" has no digit where one is expected and "12a" stops before the
    // end, so both break the stream.
    if (!digits || i != value.size() || number > kMaxContentLength) {
        failProtocol(value);
        return;
    }
    mContentLength = static_cast<int32_t>(number);
}

bool CHttpParser::seekStatusLine() {
    if (mLength <= 9)
        return false;
    const char kStatus[] = "HTTP/";
    for (int32_t i = 0; i + 5 <= mLength; ++i) {
        if (std::memcmp(mData.get() + i, kStatus, 5) == 0) {
            std::memmove(mData.get(), mData.get() + i, mLength - i);
            mLength -= i;
            mPosition = 0;
            mHeaders.clear();
            // A response without a Content-Length line keeps this zero and is handed out with an
            // empty body.
            mContentLength = 0;
            mState = kReadHeaders;
            return true;
        }
    }
    mLength = 0;
    return false;
}

bool CHttpParser::readHeaderLines() {
    while (!mProtocolError) {
        int32_t found = findToken("\r\n", mPosition, mLength);
        if (found < 0)
            return false;
        // The CRLF itself counts 2, so a result of 2 is the blank line that ends the headers. "A:
        // 1" with its CRLF gives 6, of which addHeaderItem gets 4.
        if (found < 3) {
            mPosition += found;
            mState = kWaitBody;
            return true;
        }
        addHeaderItem(mPosition, found - 2);
        if (mProtocolError)
            return false;
        mPosition += found;
    }
    return false;
}

std::shared_ptr<CRespPack> CHttpParser::readHttpResp() {
    // Each pass moves to a later state or returns, so one call can take fresh bytes to a finished
    // pack. Progress lives in members, so an incomplete response resumes at the next call.
    while (!mProtocolError) {
        if (mState == kSeekStatusLine) {
            if (!seekStatusLine())
                return nullptr;
            continue;
        }
        if (mState == kReadHeaders) {
            if (!readHeaderLines())
                return nullptr;
            continue;
        }
        if (mContentLength > kMaxContentLength || mContentLength < 0) {
            failProtocol(std::to_string(mContentLength));
            return nullptr;
        }
        int64_t end = static_cast<int64_t>(mPosition) + mContentLength;
        if (mContentLength != 0 && mLength < end)
            return nullptr;

        auto pack = std::make_shared<CRespPack>();
        if (mStatusSeen) {
            // The digest serves only the log line, so it is skipped when that level is off. It
            // covers the headers as well as the body.
            if (XLogIsEnabledFor(kLevelInfo)) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int digestLength = 0;
                EVP_Digest(mData.get(), static_cast<size_t>(end), digest, &digestLength, EVP_md5(),
                           nullptr);
                XLOG_PRINTF(kLevelInfo, kHttpParserTag, "http buffer md5:%s",
                            CNativeBuffer::toHex(digest, digestLength).c_str());
                XLOG_PRINTF(kLevelInfo, kHttpParserTag, "offset %d, bodylen:%d", mPosition, mContentLength);
            }
            const uint8_t* body = mData.get() + mPosition;
            pack->mSeq = getSeqFromBody(body, static_cast<size_t>(mContentLength));
            pack->mBody.assign(body, static_cast<size_t>(mContentLength));
            pack->mStatus = 0;
            XLOG_PRINTF(kLevelInfo, kHttpParserTag, "http seq:%d", pack->mSeq);
        } else {
            pack->mStatus = -1;
            pack->mSeq = -1;
        }
        // Bytes past end belong to the next response and move to the front. With 300 bytes held,
        // 100 of headers and a body of 150, end is 250 and 50 remain. Another call is needed to
        // get a further response already buffered.
        int32_t rest = mLength - static_cast<int32_t>(end);
        if (rest > 0)
            std::memmove(mData.get(), mData.get() + end, rest);
        mLength = std::max(rest, 0);
        mPosition = 0;
        mHeaders.clear();
        mContentLength = 0;
        mState = kSeekStatusLine;
        return pack;
    }
    return nullptr;
}
