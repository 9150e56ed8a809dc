#include "peers/taliq/cdn/cdn_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "cdn/comm/aes_crypt.h"
#include "cdn/transport/cdn_field.h"
#include "cdn/transport/native_buffer.h"

namespace taliq::peer {
namespace {

// A pack body larger than this is refused (the client never sends one).
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr size_t kMaxHeader = 8192;

bool sendAll(int socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t ret = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (ret < 0 && errno == EINTR)
            continue;
        if (ret <= 0)
            return false;
        sent += static_cast<size_t>(ret);
    }
    return true;
}

int32_t parseSeq(const std::string& text, bool& ok) {
    ok = false;
    if (text.empty() || text.size() > 11)
        return 0;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return 0;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-')
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return 0;
    ok = true;
    return static_cast<int32_t>(value);
}

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int used = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &used, EVP_md5(), nullptr);
    return CNativeBuffer::toHex(digest, used);
}

std::string field(const CdnPackRecord& record, const char* name) {
    auto it = record.fields.find(name);
    return it == record.fields.end() ? std::string() : it->second;
}

CdnAnswerPlan failure(int code) {
    CdnAnswerPlan plan;
    plan.fields = {{"retcode", std::to_string(code)}};
    return plan;
}

constexpr int64_t kBlock = 8192;
constexpr int64_t kMaxTotal = 268435456 + 16;

}  // namespace

struct CdnTestServer::UploadState {
    std::string key;
    int64_t total = 0;
    std::string cipher;
    std::vector<bool> blocks;
    bool thumbHeld = false;
    std::string fileId;
};

struct CdnTestServer::StoredFile {
    std::string plain;
    std::string key;
    std::string fileId;
    std::string thumbTotal;
};

CdnTestKeyPair makeCdnTestKeyPair() {
    CdnTestKeyPair pair;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (key == nullptr)
        return pair;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    char* nHex = BN_bn2hex(n);
    char* eHex = BN_bn2hex(e);
    pair.modulusHex = nHex;
    pair.exponentHex = eHex;
    OPENSSL_free(nHex);
    OPENSSL_free(eHex);
    BN_free(n);
    BN_free(e);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    pair.privatePem.assign(data, static_cast<size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pair;
}

namespace {

std::string rsaDecrypt(EVP_PKEY* key, const std::string& input) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out;
    size_t length = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &length,
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
        out.resize(length);
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                             reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1) {
            out.resize(length);
        } else {
            out.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::string aesEncrypt(const std::string& key, const std::string& plain) {
    std::vector<uint8_t> out;
    pbc::cdn::aesEcbEncrypt(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                            reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), true,
                            &out);
    return std::string(out.begin(), out.end());
}

}  // namespace

struct CdnTestServer::Connection {
    int socket = -1;
    int number = 0;
    std::mutex writeMutex;
};

std::string encodeCdnAnswer(int status,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            bool badContentLength) {
    CNativeBuffer body;
    for (const auto& [name, value] : fields) {
        CField field(name.c_str());
        field.setValue(value);
        field.encodeToBuffer(body);
    }
    std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                       "\r\nContent-Length: " +
                       (badContentLength ? std::string("x") : std::to_string(body.length())) +
                       "\r\nConnection: keep-alive\r\n\r\n";
    text += body.toString();
    return text;
}

uint16_t CdnTestServer::pickFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0)
        ::close(fd);
    return port;
}

CdnTestServer::CdnTestServer(const std::string& address, uint16_t port, Mode mode)
    : mAddress(address), mMode(mode) {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        ::bind(mListen, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        ::listen(mListen, mode == Mode::kSilent ? 0 : 64) != 0) {
        int error = errno;
        ::close(mListen);
        throw std::runtime_error("cdn test server cannot listen on " + address + ":" +
                                 std::to_string(port) + ": " + std::strerror(error));
    }
    socklen_t length = sizeof(bound);
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&bound), &length);
    mPort = ntohs(bound.sin_port);
    if (mode == Mode::kSilent) {
        // The accept queue is never drained: one connection fills it, and
        // every later connect waits for a SYN answer that never comes.
        for (int i = 0; i < 2; ++i) {
            int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
            mFillers.push_back(filler);
        }
        pollfd entry{mFillers[0], POLLOUT, 0};
        ::poll(&entry, 1, 1000);
        return;
    }
    mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

void CdnTestServer::enableUploads(const std::string& privatePem) {
    BIO* bio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::lock_guard<std::mutex> lock(mStoreMutex);
    if (mPrivateKey != nullptr)
        EVP_PKEY_free(static_cast<EVP_PKEY*>(mPrivateKey));
    mPrivateKey = key;
}

std::string CdnTestServer::storedFile(const std::string& fileId) {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    auto it = mByFileId.find(fileId);
    return it == mByFileId.end() ? std::string() : it->second->plain;
}

void CdnTestServer::storeFile(const std::string& fileId, const std::string& plain) {
    auto stored = std::make_shared<StoredFile>();
    stored->plain = plain;
    stored->fileId = fileId;
    std::lock_guard<std::mutex> lock(mStoreMutex);
    mByFileId[fileId] = stored;
}

void CdnTestServer::setDownloadKnobs(const CdnDownloadKnobs& knobs) {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    mKnobs = knobs;
}

int64_t CdnTestServer::servedRanges() {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    return mServedRanges;
}

CdnAnswerPlan CdnTestServer::serveDownload(const CdnPackRecord& record) {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    std::string key = rsaDecrypt(static_cast<EVP_PKEY*>(mPrivateKey), field(record, "rsavalue"));
    if (key.size() != 16)
        return failure(-5103059);
    auto it = mByFileId.find(field(record, "fileid"));
    if (it == mByFileId.end())
        return failure(-5103003);
    std::string id = it->first + key;
    if (mCipherFor != id) {
        mCipher = aesEncrypt(key, it->second->plain);
        mCipherFor = id;
    }
    int64_t total = static_cast<int64_t>(mCipher.size());
    int64_t start = std::strtoll(field(record, "rangestart").c_str(), nullptr, 10);
    int64_t end = std::strtoll(field(record, "rangeend").c_str(), nullptr, 10);
    CdnAnswerPlan plan;
    plan.duplicate = mKnobs.duplicate;
    plan.delayMs = mKnobs.delayMs;
    if (start == 0 && mKnobs.paramInvalidAtStart > 0) {
        --mKnobs.paramInvalidAtStart;
        plan.fields = {{"retcode", "-5103015"}};
        return plan;
    }
    if (start > 0 && mKnobs.paramInvalidLater > 0) {
        --mKnobs.paramInvalidLater;
        plan.fields = {{"retcode", "-5103015"}};
        return plan;
    }
    if (mKnobs.refuseAfterRanges == 0) {
        plan.fields = {{"retcode", "-5103099"}};
        return plan;
    }
    if (start < 0 || start >= total || end < start)
        return failure(-5103011);
    end = std::min(end, total - 1);
    std::string data = mCipher.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
    if (mKnobs.shortRange && end + 1 < total && data.size() > 16)
        data.resize(data.size() - 16);
    std::string md5 = md5Hex(data);
    if (mKnobs.upperMd5) {
        for (char& c : md5)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (mKnobs.badMd5)
        md5 = std::string(32, '0');
    int64_t reported = mKnobs.totalOverride >= 0 ? mKnobs.totalOverride : total;
    if (!mKnobs.totalsFirst.empty()) {
        reported = mKnobs.totalsFirst.front();
        mKnobs.totalsFirst.erase(mKnobs.totalsFirst.begin());
    }
    plan.fields = {{"retcode", "0"},
                   {"totalsize", std::to_string(reported)},
                   {"rangestart", std::to_string(start)},
                   {"rangeend", std::to_string(end)},
                   {"filedata", data}};
    if (!mKnobs.noMd5)
        plan.fields.emplace_back("filedatemd5", md5);
    ++mServedRanges;
    if (mKnobs.refuseAfterRanges > 0)
        --mKnobs.refuseAfterRanges;
    return plan;
}

void CdnTestServer::refuseUploadsAfter(int64_t packs) {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    mRefuseAfter = packs;
}

int64_t CdnTestServer::keptUploadBytes() {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    return mKeptBytes;
}

size_t CdnTestServer::storedFileCount() {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    return mByFileId.size();
}

CdnAnswerPlan CdnTestServer::serveUpload(const CdnPackRecord& record, const std::string& fileData) {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    EVP_PKEY* privateKey = static_cast<EVP_PKEY*>(mPrivateKey);
    std::string key = rsaDecrypt(privateKey, field(record, "rsavalue"));
    if (key.size() != 16)
        return failure(-5103059);
    const std::string& command = record.command;
    std::string fileMd5 = field(record, "filemd5");
    if (command == "uploadcheckfileid" || command == "uploadcheckfileidv2") {
        CdnAnswerPlan plan;
        bool known = mByFileId.count(field(record, "fileid")) != 0;
        plan.fields = {{"retcode", "0"}, {"existflag", known ? "1" : "0"}};
        return plan;
    }
    auto hit = mByMd5.find(fileMd5);
    if (command == "uploadcheckmd5" || (!fileMd5.empty() && hit != mByMd5.end())) {
        CdnAnswerPlan plan;
        if (hit == mByMd5.end()) {
            plan.fields = {{"retcode", "0"}, {"existflag", "0"}};
            return plan;
        }
        plan.fields = {{"retcode", "0"},
                       {"existflag", "1"},
                       {"fileid", hit->second->fileId},
                       {"aeskey", aesEncrypt(key, hit->second->key)}};
        if (!hit->second->thumbTotal.empty())
            plan.fields.emplace_back("thumbtotalsize", hit->second->thumbTotal);
        return plan;
    }
    if (command.rfind("upload", 0) != 0)
        return failure(-1);
    int64_t total = std::strtoll(field(record, "totalsize").c_str(), nullptr, 10);
    if (total <= 0 || total > kMaxTotal || total % 16 != 0)
        return failure(-5103010);
    std::string fileKey = field(record, "filekey");
    auto& state = mUploads[fileKey];
    if (!state || state->key != key || state->total != total) {
        state = std::make_shared<UploadState>();
        state->key = key;
        state->total = total;
        state->cipher.assign(static_cast<size_t>(total), '\0');
        state->blocks.assign(static_cast<size_t>((total + kBlock - 1) / kBlock), false);
    }
    if (mRefuseAfter == 0)
        return failure(-5103099);
    bool thumbPack = field(record, "needthumbflag") == "1";
    const std::string& data = thumbPack ? field(record, "thumbdata") : fileData;
    if (md5Hex(data) != field(record, "filedatamd5"))
        return failure(-5103017);
    if (thumbPack) {
        state->thumbHeld = true;
    } else {
        int64_t start = std::strtoll(field(record, "rangestart").c_str(), nullptr, 10);
        int64_t end = std::strtoll(field(record, "rangeend").c_str(), nullptr, 10);
        if (start < 0 || start % kBlock != 0 || data.empty() ||
            end != start + static_cast<int64_t>(data.size()) - 1 || end >= total) {
            return failure(-5103011);
        }
        state->cipher.replace(static_cast<size_t>(start), data.size(), data);
        mKeptBytes += static_cast<int64_t>(data.size());
        if (mRefuseAfter > 0)
            --mRefuseAfter;
        for (int64_t b = start / kBlock; b <= end / kBlock; ++b)
            state->blocks[static_cast<size_t>(b)] = true;
    }
    bool all = std::all_of(state->blocks.begin(), state->blocks.end(), [](bool b) { return b; });
    bool thumbOwed = field(record, "hasthumb") == "1" && !state->thumbHeld;
    if (all && !thumbOwed && state->fileId.empty()) {
        std::vector<uint8_t> plain;
        if (pbc::cdn::aesEcbDecrypt(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                    reinterpret_cast<const uint8_t*>(state->cipher.data()),
                                    state->cipher.size(), true, &plain) != pbc::cdn::kAesOk) {
            return failure(-5103012);
        }
        auto stored = std::make_shared<StoredFile>();
        stored->plain.assign(plain.begin(), plain.end());
        stored->key = key;
        stored->fileId = "fid" + md5Hex(stored->plain) + std::to_string(mByFileId.size());
        stored->thumbTotal = field(record, "thumbtotalsize");
        state->fileId = stored->fileId;
        mByMd5[md5Hex(stored->plain)] = stored;
        mByFileId[stored->fileId] = stored;
    }
    std::string bitmap((state->blocks.size() + 7) / 8, '\0');
    for (size_t b = 0; b < state->blocks.size(); ++b) {
        if (state->blocks[b])
            bitmap[b / 8] = static_cast<char>(bitmap[b / 8] | (1 << (b % 8)));
    }
    CdnAnswerPlan plan;
    plan.fields = {{"retcode", "0"}, {"filebitmap", bitmap}};
    if (!state->fileId.empty())
        plan.fields.emplace_back("fileid", state->fileId);
    return plan;
}

CdnTestServer::~CdnTestServer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        for (auto& connection : mConnections)
            ::shutdown(connection->socket, SHUT_RDWR);
    }
    mChanged.notify_all();
    if (mWake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(mWake, &one, sizeof(one));
    }
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        threads.swap(mThreads);
    }
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    for (auto& connection : mConnections)
        ::close(connection->socket);
    for (int filler : mFillers)
        ::close(filler);
    if (mPrivateKey != nullptr)
        EVP_PKEY_free(static_cast<EVP_PKEY*>(mPrivateKey));
    if (mWake >= 0)
        ::close(mWake);
    ::close(mListen);
}

void CdnTestServer::acceptLoop() {
    for (;;) {
        pollfd entries[2] = {{mListen, POLLIN, 0}, {mWake, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR)
            return;
        if (entries[1].revents != 0)
            return;
        if (!(entries[0].revents & POLLIN))
            continue;
        int socket = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            ::close(socket);
            return;
        }
        connection->number = ++mAccepted;
        mConnections.push_back(connection);
        mThreads.emplace_back([this, connection] { serve(connection); });
        mChanged.notify_all();
    }
}

void CdnTestServer::serve(std::shared_ptr<Connection> connection) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return mReading || mStopping; });
            if (mStopping)
                return;
        }
        // Cut out every complete request in the buffer.
        for (;;) {
            size_t headerEnd = buffer.find("\r\n\r\n");
            if (headerEnd == std::string::npos) {
                if (buffer.size() > kMaxHeader) {
                    ::shutdown(connection->socket, SHUT_RDWR);
                    return;
                }
                break;
            }
            std::string header = buffer.substr(0, headerEnd);
            size_t bodyLength = 0;
            size_t at = header.find("Content-Length:");
            if (at != std::string::npos)
                bodyLength = std::strtoull(header.c_str() + at + 15, nullptr, 10);
            if (bodyLength > kMaxBody) {
                ::shutdown(connection->socket, SHUT_RDWR);
                return;
            }
            if (buffer.size() < headerEnd + 4 + bodyLength)
                break;
            std::string body = buffer.substr(headerEnd + 4, bodyLength);
            buffer.erase(0, headerEnd + 4 + bodyLength);

            CdnPackRecord record;
            record.address = mAddress;
            record.connection = connection->number;
            record.bodyLength = bodyLength;
            size_t space = header.find(' ');
            if (space != std::string::npos && header.compare(space, 2, " /") == 0) {
                size_t end = header.find(' ', space + 2);
                record.command = header.substr(space + 2, end == std::string::npos
                                                              ? std::string::npos
                                                              : end - space - 2);
            }
            std::string fileData;
            const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
            size_t offset = 0;
            CField field;
            while (offset < body.size()) {
                uint32_t used = field.decodeFromBuffer(bytes + offset, body.size() - offset);
                if (used == 0)
                    break;
                offset += used;
                std::string value(field.c_str(), field.length());
                if (field.name() == "seq" && !record.hasSeq) {
                    record.seq = parseSeq(value, record.hasSeq);
                } else if (field.name() == "filedata") {
                    fileData = value;
                    record.fields[field.name()] = std::to_string(value.size()) + " bytes";
                } else {
                    record.fields[field.name()] = value;
                }
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mPacks.push_back(record);
            }
            mChanged.notify_all();
            answer(connection, record, fileData);
        }
        pollfd entry{connection->socket, POLLIN, 0};
        int ready = ::poll(&entry, 1, 50);
        if (ready == 0)
            continue;
        ssize_t got = ::recv(connection->socket, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::shutdown(connection->socket, SHUT_RDWR);
            return;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

void CdnTestServer::answer(const std::shared_ptr<Connection>& connection,
                           const CdnPackRecord& record, const std::string& fileData) {
    CdnAnswerPlan plan;
    CdnResponder responder;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        responder = mResponder;
    }
    bool uploads = false;
    {
        std::lock_guard<std::mutex> lock(mStoreMutex);
        uploads = mPrivateKey != nullptr;
    }
    if (responder)
        plan = responder(record);
    else if (uploads && record.command.rfind("download", 0) == 0)
        plan = serveDownload(record);
    else if (uploads)
        plan = serveUpload(record, fileData);
    if (plan.closeInsteadOfAnswer) {
        ::shutdown(connection->socket, SHUT_RDWR);
        return;
    }
    if (!plan.answer)
        return;
    std::vector<std::pair<std::string, std::string>> fields;
    if (!plan.withoutSeq && record.hasSeq)
        fields.emplace_back("seq", std::to_string(record.seq));
    for (const auto& field : plan.fields)
        fields.push_back(field);
    if (plan.echoFileData)
        fields.emplace_back("filedata", fileData);
    std::vector<std::string> answers;
    if (plan.unknownSeqFirst) {
        answers.push_back(encodeCdnAnswer(
            200, {{"seq", std::to_string(record.seq == 77777 ? 77778 : 77777)}, {"retcode", "0"}}));
    }
    answers.push_back(encodeCdnAnswer(plan.status, fields, plan.badContentLength));
    if (plan.duplicate)
        answers.push_back(answers.back());

    if (plan.delayMs > 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        int delay = plan.delayMs;
        mThreads.emplace_back([this, connection, answers, delay] {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mChanged.wait_for(lock, std::chrono::milliseconds(delay),
                                  [this] { return mStopping; })) {
                return;
            }
            lock.unlock();
            sendAnswers(connection, answers);
        });
        return;
    }
    std::vector<std::string> ready;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mReorder > 1) {
            if (mHeldFor != connection) {
                mHeld.clear();
                mHeldFor = connection;
            }
            for (auto& text : answers)
                mHeld.push_back(text);
            if (mHeld.size() < mReorder)
                return;
            ready.assign(mHeld.rbegin(), mHeld.rend());
            mHeld.clear();
        } else {
            ready = answers;
        }
    }
    sendAnswers(connection, ready);
}

void CdnTestServer::sendAnswers(const std::shared_ptr<Connection>& connection,
                                const std::vector<std::string>& answers) {
    std::lock_guard<std::mutex> lock(connection->writeMutex);
    for (const auto& text : answers) {
        if (!sendAll(connection->socket, text))
            return;
    }
}

void CdnTestServer::setResponder(CdnResponder responder) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResponder = std::move(responder);
}

void CdnTestServer::setReorder(size_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReorder = count;
    mHeld.clear();
}

void CdnTestServer::setReading(bool reading) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReading = reading;
    }
    mChanged.notify_all();
}

void CdnTestServer::closeConnections() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& connection : mConnections)
        ::shutdown(connection->socket, SHUT_RDWR);
}

std::vector<CdnPackRecord> CdnTestServer::packs() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPacks;
}

size_t CdnTestServer::packCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPacks.size();
}

int CdnTestServer::connectionCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

bool CdnTestServer::waitForPacks(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return mPacks.size() >= count; });
}

bool CdnTestServer::waitForConnections(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return mAccepted >= count; });
}

}  // namespace taliq::peer
