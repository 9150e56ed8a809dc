/*
 * Plays a CDN server over TCP for tests: an accept thread starts one thread per connection, which
 * cuts HTTP-framed packs out of its buffer, records them, picks an answer plan and sends it
 * encoded. The plan comes from the server error knob, else the test's responder, else the built-in
 * store, which works once enableUploads() has given it a private key. Upload packs gather as
 * cipher ranges, and a complete file is checked and decrypted on a thread of its own; downloads
 * encrypt the asked range afresh. mMutex guards connections, packs and answer holding, mStoreMutex
 * guards keys, uploads, files and download knobs, and the code here does not hold both at once.
 */
#include "peers/taliq/cdn/cdn_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "cdn/comm/aes_crypt.h"
#include "cdn/transport/cdn_field.h"
#include "cdn/transport/native_buffer.h"
#include "peers/taliq/thread_cpu.h"

namespace taliq::peer {
namespace {

// A pack body larger than this is refused (the client never sends one).
constexpr size_t kMaxBody = 4 * 1024 * 1024;
// With more than this many bytes buffered and no blank line ending the header, the connection is
// given up.
constexpr size_t kMaxHeader = 8192;

// Loops because send() may take just part of the bytes. MSG_NOSIGNAL turns a connection the client
// has closed into an error return instead of a SIGPIPE that would end the test process.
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

// Reads a decimal int32. `ok` tells a real 0 from a refused text, since both return 0.
int32_t parseSeq(const std::string& text, bool& ok) {
    ok = false;
    // Eleven characters are enough for the longest valid value, "-2147483648", and keep the 64-bit
    // sum below from overflowing before its range is tested.
    if (text.empty() || text.size() > 11)
        return 0;
    size_t i = text[0] == '-' ? 1 : 0;
    // A lone "-" has no digits and is refused.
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

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int used = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &used, EVP_md5(), nullptr);
    return CNativeBuffer::toHex(digest, used);
}

// A missing field reads as empty text, which strtoll() then turns into 0, so callers do not tell
// the two apart.
std::string field(const CdnPackRecord& record, const char* name) {
    auto it = record.fields.find(name);
    return it == record.fields.end() ? std::string() : it->second;
}

// An answer that carries just a result code; answer() still puts the request's "seq" in front of
// it.
CdnAnswerPlan failure(int code) {
    CdnAnswerPlan plan;
    plan.fields = {{"retcode", std::to_string(code)}};
    return plan;
}

// The unit of upload bookkeeping: one bit of the file bitmap stands for this many cipher bytes.
constexpr int64_t kBlock = 8192;
// 256 MiB of file plus one AES block, because padding a file of exactly that size adds 16 bytes.
constexpr int64_t kMaxTotal = 268435456 + 16;

}  // namespace

// One upload under way, found by its "filekey". It is shared with the checker thread, so it
// outlives its replacement in the map while a check still runs.
struct CdnTestServer::UploadState {
    std::string key;
    // Length of the cipher, padding included, so a multiple of 16.
    int64_t total = 0;
    // Left uninitialised: pages are touched only as packs fill them.
    std::unique_ptr<char[]> cipher;
    std::string bitmap;  // the answer's "filebitmap": bit b % 8 of byte b / 8
    // The "filedatamd5" each kept range came with (by its start; a range sent
    // again replaces its claim), checked against the assembled cipher.
    std::map<int64_t, std::pair<int64_t, std::string>> claims;
    // Number of kBlock units in `total`, rounded up; `held` counts the distinct ones received and
    // the upload is whole when both are equal.
    int64_t blocks = 0;
    int64_t held = 0;
    bool thumbHeld = false;
    // Empty while packs are still being gathered. Once set, `cipher` has been moved to the checker
    // and must not be written through.
    std::string fileId;
};

// A finished file. Downloads read it through a shared pointer without the lock, so it must not
// change after it has been put into the maps.
struct CdnTestServer::StoredFile {
    std::string plain;
    // The key the file was uploaded under, handed to later uploaders of the same content. It stays
    // empty for files made by storeFile().
    std::string key;
    std::string fileId;
    std::string thumbTotal;
};

// Returns a pair with empty strings when the key cannot be generated. The public half goes out as
// hex numbers and the private half as PEM, the form enableUploads() takes.
CdnTestKeyPair makeCdnTestKeyPair() {
    CdnTestKeyPair pair;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (key == nullptr)
        return pair;
    // Starting from null makes OpenSSL allocate both numbers, which are therefore freed here.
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
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    long length = BIO_get_mem_data(bio, &data);
    pair.privatePem.assign(data, static_cast<size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pair;
}

namespace {

// Returns the decrypted bytes, or an empty string on failure, which callers notice because the key
// is then not 16 bytes long.
std::string rsaDecrypt(EVP_PKEY* key, const std::string& input) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out;
    size_t length = 0;
    // The first decrypt call, with no output buffer, asks for the largest possible size; the
    // second writes and reports the real one. With a 1024-bit key the buffer starts at 128 bytes
    // and shrinks to 16 for an AES key, hence the two resizes.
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

// AES-128-ECB of whole blocks, `length` bytes from `input` into `output`
// (which may be the input).
bool aesEcb(bool encrypt, const std::string& key, const void* input, size_t length, void* output) {
    // With padding off, ECB takes whole blocks alone, so another length is refused before OpenSSL
    // sees it.
    if (key.size() != 16 || length % 16 != 0)
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    const auto* in = static_cast<const unsigned char*>(input);
    auto* out = static_cast<unsigned char*>(output);
    for (size_t done = 0; ok && done < length;) {
        // EVP_CipherUpdate() takes an int length, so long inputs go in pieces of 1 MiB. That is a
        // multiple of 16, so a piece comes out complete and `written` must equal `part`.
        int part = static_cast<int>(std::min<size_t>(length - done, 1 << 20));
        int written = 0;
        ok = EVP_CipherUpdate(ctx, out + done, &written, in + done, part) == 1 && written == part;
        done += static_cast<size_t>(part);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::string aesEncrypt(const std::string& key, const std::string& plain) {
    std::vector<uint8_t> out;
    pbc::cdn::aesEcbEncrypt(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                            reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), true,
                            &out);
    return std::string(out.begin(), out.end());
}

// Bytes start..end (inclusive, within the padded length) of the AES-ECB
// encryption of `plain`: only the blocks that hold them are encrypted, straight
// into the result.
std::string aesEncryptRange(const std::string& key, const std::string& plain, int64_t start,
                            int64_t end) {
    // Widens the range to block borders. For 50 plain bytes and the range 20..40, first is 16 and
    // past is 48; 32 bytes are encrypted, then 4 are cut from the front and 21 are kept.
    size_t first = static_cast<size_t>(start) / 16 * 16;
    size_t past = (static_cast<size_t>(end) / 16 + 1) * 16;
    // Up to `whole` the blocks come directly from `plain`; a range that reaches beyond it also
    // needs the padded block. With 50 plain bytes and end 63, whole is 48 and past is 64.
    size_t whole = std::min(past, plain.size() / 16 * 16);
    std::string out(past - first, '\0');
    if (whole > first && !aesEcb(true, key, plain.data() + first, whole - first, out.data()))
        return std::string();
    if (past > whole) {
        // The last block: the file's tail and its PKCS#7 padding.
        unsigned char tail[16];
        // Between 0 and 15 bytes. With 0 the block is pure padding, sixteen bytes of value 16;
        // with 2 it holds the two bytes and fourteen of value 14.
        size_t rest = plain.size() - whole;
        std::memcpy(tail, plain.data() + whole, rest);
        std::memset(tail + rest, static_cast<int>(16 - rest), 16 - rest);
        if (!aesEcb(true, key, tail, 16, out.data() + (whole - first)))
            return std::string();
    }
    size_t from = static_cast<size_t>(start) - first;
    size_t count = static_cast<size_t>(end - start + 1);
    out.erase(0, from);
    out.resize(std::min(count, out.size()));
    return out;
}

}  // namespace

// Shared by the connection list, the serving thread and delayed answers, so a late sender still
// finds the object after the socket is gone.
struct CdnTestServer::Connection {
    // Becomes -1 when the connection is dropped. Senders read it under writeMutex.
    int socket = -1;
    int number = 0;
    // Keeps the answers of different threads from mixing on the wire and keeps the descriptor open
    // during a send.
    std::mutex writeMutex;
};

namespace {

// Most significant byte first, the order in which serveUntilClosed() reads the lengths of a
// request.
void appendBigEndian32(std::string& out, size_t value) {
    char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

}  // namespace

// Builds header and body of one answer. A field costs 8 bytes of lengths plus its name and value,
// so "retcode" with "0" takes 8 + 7 + 1 = 16. With badContentLength the header says "x" while the
// body still follows.
std::string encodeCdnAnswer(int status,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            bool badContentLength) {
    // Key-length-value fields written once, straight after the header.
    size_t bodyLength = 0;
    for (const auto& [name, value] : fields)
        bodyLength += 8 + name.size() + value.size();
    std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                       "\r\nContent-Length: " +
                       (badContentLength ? std::string("x") : std::to_string(bodyLength)) +
                       "\r\nConnection: keep-alive\r\n\r\n";
    text.reserve(text.size() + bodyLength);
    for (const auto& [name, value] : fields) {
        appendBigEndian32(text, name.size());
        text.append(name);
        appendBigEndian32(text, value.size());
        text.append(value);
    }
    return text;
}

// Throws std::runtime_error when the address is not IPv4 text or cannot be bound or listened on.
// Port 0 lets the system choose one.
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
        // Saved first, because close() may change errno before the message is built.
        int error = errno;
        ::close(mListen);
        throw std::runtime_error("cdn test server cannot listen on " + address + ":" +
                                 std::to_string(port) + ": " + std::strerror(error));
    }
    // Reads back the port really bound, which differs from the argument when that was 0.
    socklen_t length = sizeof(bound);
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&bound), &length);
    mPort = ntohs(bound.sin_port);
    if (mode == Mode::kSilent) {
        // The accept queue is never drained: one connection fills it, and
        // every later connect waits for a SYN answer that never comes.
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, so that connecting to the queue nobody drains does not hang the
            // constructor. The descriptors stay open until the destructor to keep the queue full.
            int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
            mFillers.push_back(filler);
        }
        // Waits up to a second for the first filler to be connected, so that the queue is taken
        // before a test starts its own connect.
        pollfd entry{mFillers[0], POLLOUT, 0};
        ::poll(&entry, 1, 1000);
        // This mode has no accept thread, which is why the destructor and cpuSeconds() test
        // joinable().
        return;
    }
    // The destructor writes to this descriptor to wake the accept loop out of its endless poll.
    mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

// Turns the built-in store on. Text that holds no readable key leaves the pointer null, and
// answer() then treats the store as off.
void CdnTestServer::enableUploads(const std::string& privatePem) {
    BIO* bio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::lock_guard<std::mutex> lock(mStoreMutex);
    if (mPrivateKey != nullptr)
        EVP_PKEY_free(static_cast<EVP_PKEY*>(mPrivateKey));
    mPrivateKey = key;
    // The cached result belongs to the old private key; the same "rsavalue" has to be decrypted
    // again under the new one.
    mKeyFor.clear();
    mKey.clear();
}

// Waits for running checks, so a file whose last pack was just answered is found. An unknown id, a
// failed check and an empty file all give an empty string.
std::string CdnTestServer::storedFile(const std::string& fileId) {
    std::unique_lock<std::mutex> lock(mStoreMutex);
    waitForChecks(lock);
    auto it = mByFileId.find(fileId);
    return it == mByFileId.end() ? std::string() : it->second->plain;
}

// Makes a file downloadable by id. It is not entered by MD5, so an upload of the same content does
// not find it there.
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

// The caller must hold mStoreMutex, which guards the one-entry cache. A failed decryption is
// cached too and keeps giving an empty key for that value.
std::string CdnTestServer::recoverKey(const std::string& rsaValue) {
    // A task sends the same "rsavalue" with every pack.
    if (rsaValue.empty() || rsaValue != mKeyFor) {
        mKey = rsaDecrypt(static_cast<EVP_PKEY*>(mPrivateKey), rsaValue);
        mKeyFor = rsaValue;
    }
    return mKey;
}

// The wait releases mStoreMutex, which a checker needs in order to finish. The caller must hold it
// on entry and has it again on return, so anything read earlier may have changed meanwhile.
void CdnTestServer::waitForChecks(std::unique_lock<std::mutex>& lock) {
    mChecked.wait(lock, [this] { return mChecking == 0; });
}

// Tests the key, the file, the injected refusals and the range in that order, then takes its share
// of the knobs under the lock and does the encryption outside it, so that parallel connections do
// not wait for each other.
CdnAnswerPlan CdnTestServer::serveDownload(const CdnPackRecord& record) {
    std::unique_lock<std::mutex> lock(mStoreMutex);
    waitForChecks(lock);
    std::string key = recoverKey(field(record, "rsavalue"));
    if (key.size() != 16)
        return failure(-5103059);
    auto it = mByFileId.find(field(record, "fileid"));
    if (it == mByFileId.end())
        return failure(-5103003);
    // A stored file is never changed once kept: the range is made without the lock.
    std::shared_ptr<StoredFile> stored = it->second;
    const std::string& plain = stored->plain;
    // Padding adds at least one byte, so both 48 and 50 plain bytes become 64 cipher bytes.
    int64_t total = static_cast<int64_t>(plain.size() / 16 + 1) * 16;
    int64_t start = std::strtoll(field(record, "rangestart").c_str(), nullptr, 10);
    int64_t end = std::strtoll(field(record, "rangeend").c_str(), nullptr, 10);
    CdnAnswerPlan plan;
    plan.duplicate = mKnobs.duplicate;
    plan.delayMs = mKnobs.delayMs;
    // A count of requests still to be refused. The first range and later ones have separate
    // counters, so a test can fail the start or the middle of a download.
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
    // Zero refuses, a positive value is the number of ranges still allowed, and a negative one
    // sets no limit.
    if (mKnobs.refuseAfterRanges == 0) {
        plan.fields = {{"retcode", "-5103099"}};
        return plan;
    }
    // The range must start inside the padded file. An end past it is allowed and cut below: with
    // total 64, asking for 48..1000 gives 48..63.
    if (start < 0 || start >= total || end < start)
        return failure(-5103011);
    end = std::min(end, total - 1);
    // A copy for use after the unlock, when another thread may be setting new knobs.
    CdnDownloadKnobs knobs = mKnobs;
    int64_t reported = mKnobs.totalOverride >= 0 ? mKnobs.totalOverride : total;
    // Listed totals are used up one per served range and take precedence over totalOverride.
    if (!mKnobs.totalsFirst.empty()) {
        reported = mKnobs.totalsFirst.front();
        mKnobs.totalsFirst.erase(mKnobs.totalsFirst.begin());
    }
    ++mServedRanges;
    if (mKnobs.refuseAfterRanges > 0)
        --mKnobs.refuseAfterRanges;
    lock.unlock();

    std::string data = aesEncryptRange(key, plain, start, end);
    // Drops one AES block while "rangeend" keeps its value. The file's last range is left whole,
    // and the MD5 below is that of the shortened data.
    if (knobs.shortRange && end + 1 < total && data.size() > 16)
        data.resize(data.size() - 16);
    std::string md5 = md5Hex(data);
    if (knobs.upperMd5) {
        for (char& c : md5)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (knobs.badMd5)
        md5 = std::string(32, '0');
    plan.fields.clear();
    plan.fields.emplace_back("retcode", "0");
    plan.fields.emplace_back("totalsize", std::to_string(reported));
    plan.fields.emplace_back("rangestart", std::to_string(start));
    plan.fields.emplace_back("rangeend", std::to_string(end));
    plan.fields.emplace_back("filedata", std::move(data));
    if (!knobs.noMd5)
        plan.fields.emplace_back("filedatemd5", std::move(md5));
    return plan;
}

// Counts block packs kept from now on: at zero, packs that would add to an upload are refused, and
// a negative value means no limit. Thumbnail packs do not use it up.
void CdnTestServer::refuseUploadsAfter(int64_t packs) {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    mRefuseAfter = packs;
}

int64_t CdnTestServer::keptUploadBytes() {
    std::lock_guard<std::mutex> lock(mStoreMutex);
    return mKeptBytes;
}

size_t CdnTestServer::storedFileCount() {
    std::unique_lock<std::mutex> lock(mStoreMutex);
    waitForChecks(lock);
    return mByFileId.size();
}

// Answers queries about known files first, then matches by MD5, and after that treats the pack as
// part of an upload. Packs of one file may come in any order and over several connections, since
// their state is found by "filekey".
CdnAnswerPlan CdnTestServer::serveUpload(const CdnPackRecord& record, std::string_view fileData) {
    bool thumbPack = field(record, "needthumbflag") == "1";
    auto thumbData = record.fields.find("thumbdata");
    std::string_view data = !thumbPack ? fileData
                            : thumbData == record.fields.end() ? std::string_view()
                                                               : std::string_view(thumbData->second);
    // A thumbnail's MD5 is checked before the answer; a block pack's with the
    // assembled file, off the answering path (see checkAssembled).
    bool thumbMd5Ok = !thumbPack || md5Hex(data) == field(record, "filedatamd5");

    std::unique_lock<std::mutex> lock(mStoreMutex);
    waitForChecks(lock);
    std::string key = recoverKey(field(record, "rsavalue"));
    if (key.size() != 16)
        return failure(-5103059);
    const std::string& command = record.command;
    std::string fileMd5 = field(record, "filemd5");
    // Asks whether a file id is known; no upload state is made or changed.
    if (command == "uploadcheckfileid" || command == "uploadcheckfileidv2") {
        CdnAnswerPlan plan;
        bool known = mByFileId.count(field(record, "fileid")) != 0;
        plan.fields = {{"retcode", "0"}, {"existflag", known ? "1" : "0"}};
        return plan;
    }
    // Content already stored ends an upload at its first pack: a pack of any command reaching this
    // point with a known "filemd5" is given the existing file id and its data is not looked at.
    auto hit = mByMd5.find(fileMd5);
    if (command == "uploadcheckmd5" || (!fileMd5.empty() && hit != mByMd5.end())) {
        CdnAnswerPlan plan;
        if (hit == mByMd5.end()) {
            plan.fields = {{"retcode", "0"}, {"existflag", "0"}};
            return plan;
        }
        // The stored cipher belongs to the first uploader's key, so that key is sent along,
        // encrypted under the key of the task asking now.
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
    // A reference into the map, so the assignment below replaces the entry. The same "filekey"
    // with another key or size starts over, because ranges of different ciphers cannot be joined.
    auto& state = mUploads[fileKey];
    if (!state || state->key != key || state->total != total) {
        state = std::make_shared<UploadState>();
        state->key = key;
        state->total = total;
        state->cipher.reset(new char[static_cast<size_t>(total)]);
        // For a total of 20000 this is 28191 / 8192 = 3 blocks, and the bitmap then needs (3 + 7)
        // / 8 = 1 byte.
        state->blocks = (total + kBlock - 1) / kBlock;
        state->bitmap.assign(static_cast<size_t>((state->blocks + 7) / 8), '\0');
    }
    if (mRefuseAfter == 0)
        return failure(-5103099);
    if (!thumbMd5Ok)
        return failure(-5103017);
    if (thumbPack) {
        state->thumbHeld = true;
    } else {
        int64_t start = std::strtoll(field(record, "rangestart").c_str(), nullptr, 10);
        int64_t end = std::strtoll(field(record, "rangeend").c_str(), nullptr, 10);
        // A range must begin on a block border, match its data's length exactly and end inside the
        // file. For a total of 20000 the last one is 16384..19999 with 3616 bytes. This check is
        // also what keeps the copy below inside the buffer.
        if (start < 0 || start % kBlock != 0 || data.empty() ||
            end != start + static_cast<int64_t>(data.size()) - 1 || end >= total) {
            return failure(-5103011);
        }
        // Once assembled, the cipher has gone to its check; a pack sent again
        // changes nothing held.
        if (state->fileId.empty()) {
            std::memcpy(state->cipher.get() + start, data.data(), data.size());
            state->claims[start] = {static_cast<int64_t>(data.size()), field(record, "filedatamd5")};
        }
        // A pack sent again counts again, so this can exceed the file's size.
        mKeptBytes += static_cast<int64_t>(data.size());
        if (mRefuseAfter > 0)
            --mRefuseAfter;
        // Sets the bit of each block the range touches; `held` grows for new bits alone, so
        // repeats do not complete a file early. Block 10 is bit 2 of byte 1.
        for (int64_t b = start / kBlock; b <= end / kBlock; ++b) {
            char& byte = state->bitmap[static_cast<size_t>(b / 8)];
            char bit = static_cast<char>(1 << (b % 8));
            if ((byte & bit) == 0) {
                byte = static_cast<char>(byte | bit);
                ++state->held;
            }
        }
    }
    bool all = state->held == state->blocks;
    // A file that announces a thumbnail is not finished until that has come too, whichever arrives
    // last.
    bool thumbOwed = field(record, "hasthumb") == "1" && !state->thumbHeld;
    // The empty file id makes this run once per upload, though packs may still be sent again
    // afterwards.
    if (all && !thumbOwed && state->fileId.empty()) {
        // The answer names the file at once; the decryption and the check of
        // the whole file run beside the transfers that follow.
        std::string claimed = field(record, "rawfilemd5");
        // The running number keeps ids apart when two uploads claim the same MD5 or bring none.
        state->fileId = "fid" + (claimed.empty() ? md5Hex(fileKey) : claimed) +
                        std::to_string(mAssembled++);
        // Raised under the lock before the thread exists, so a request that gets the lock next
        // already waits for this check.
        ++mChecking;
        mCheckers.emplace_back(&CdnTestServer::checkAssembled, this, state,
                               std::move(state->cipher), field(record, "thumbtotalsize"));
    }
    CdnAnswerPlan plan;
    plan.fields = {{"retcode", "0"}, {"filebitmap", state->bitmap}};
    if (!state->fileId.empty())
        plan.fields.emplace_back("fileid", state->fileId);
    return plan;
}

// Works on `state` without mStoreMutex: its file id was set before this thread started, and from
// then on serveUpload() no longer changes the claims, the key or the size.
void CdnTestServer::checkAssembled(std::shared_ptr<UploadState> state,
                                   std::unique_ptr<char[]> cipher, std::string thumbTotal) {
    ::pthread_setname_np(::pthread_self(), "cdn-peer-check");
    // Every kept range must match the MD5 its pack claimed, as the CDN checks
    // each pack; a file with one that does not is never stored.
    bool ok = true;
    // A pack that named no MD5 has an empty claim, which matches no digest and so fails the file.
    // After the first mismatch the remaining ranges are not hashed.
    for (const auto& [start, claim] : state->claims) {
        ok = ok && md5Hex(std::string_view(cipher.get() + start, static_cast<size_t>(claim.first))) ==
                       claim.second;
    }
    // Decrypted straight into the stored text; the last block gives the padding.
    auto stored = std::make_shared<StoredFile>();
    std::string& plain = stored->plain;
    plain.assign(static_cast<size_t>(state->total), '\0');
    ok = ok && aesEcb(false, state->key, cipher.get(), plain.size(), plain.data());
    // Freed before the last hash, so that a large file is not held twice for longer than needed.
    cipher.reset();
    // The last byte gives the padding length: 64 bytes ending in 14 leave 50 of text. Values
    // outside 1..16 mean a wrong key or damaged data.
    unsigned char padding = ok ? static_cast<unsigned char>(plain.back()) : 0;
    ok = ok && padding >= 1 && padding <= 16;
    std::string md5;
    if (ok) {
        plain.resize(plain.size() - padding);
        stored->key = state->key;
        stored->fileId = state->fileId;
        stored->thumbTotal = std::move(thumbTotal);
        md5 = md5Hex(plain);
    }
    std::lock_guard<std::mutex> lock(mStoreMutex);
    // A file that does not decrypt is never stored: storedFile() finds nothing.
    if (ok) {
        // A later file with the same content takes over the MD5 entry, while the older one can
        // still be fetched by its id.
        mByMd5[md5] = stored;
        mByFileId[stored->fileId] = stored;
    }
    // Done for failed files as well; without it waitForChecks() would block for good.
    --mChecking;
    // Added by the thread itself before it ends, because cpuSeconds() reads thread handles for the
    // accept and connection threads but not for checkers.
    mCheckCpu += CurrentThreadCpuSeconds();
    mChecked.notify_all();
}

// Waits for running checks first, so their time is part of the sum.
double CdnTestServer::cpuSeconds() {
    double total = 0;
    {
        std::unique_lock<std::mutex> lock(mStoreMutex);
        waitForChecks(lock);
        total += mCheckCpu;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mAcceptThread.joinable())
        total += ThreadCpuSeconds(mAcceptThread.native_handle());
    for (auto& thread : mThreads) {
        if (thread.joinable())
            total += ThreadCpuSeconds(thread.native_handle());
    }
    return total;
}

// Stops in dependent order: flag and socket shutdown, accept thread, connection threads, checkers,
// then the descriptors and the key they used.
CdnTestServer::~CdnTestServer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under mMutex, so that a connection is either in the list and shut down here or is
        // turned away by acceptLoop().
        mStopping = true;
        for (auto& connection : mConnections)
            ::shutdown(connection->socket, SHUT_RDWR);
    }
    mChanged.notify_all();
    if (mWake >= 0) {
        // An eventfd takes writes of exactly eight bytes.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(mWake, &one, sizeof(one));
    }
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    // Joined from a local list without mMutex, which the serving threads need in dropConnection()
    // before they can end.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        threads.swap(mThreads);
    }
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    // No connection is left to start a check; the running ones finish.
    for (auto& thread : mCheckers)
        thread.join();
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

// Sleeps on the listener and the wake descriptor together, so that stopping needs no timeout.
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
        // The destructor may have gone through the connection list since the poll; a connection
        // added now would not be shut down and its thread could not be joined.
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
    // Named so that profiles and benchmarks tell the server from its client.
    ::pthread_setname_np(::pthread_self(), "cdn-peer");
    serveUntilClosed(connection);
    dropConnection(connection);
}

// Called once, by the thread that serves the connection. A client that goes away takes its
// held-back reordered answers with it.
void CdnTestServer::dropConnection(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Out of the list first: what walks it (closeConnections, the
        // destructor) then never meets a descriptor closed below.
        mConnections.erase(std::remove(mConnections.begin(), mConnections.end(), connection),
                           mConnections.end());
        if (mHeldFor == connection) {
            mHeld.clear();
            mHeldFor.reset();
        }
    }
    // Under the write lock: a late answer never goes to a reused descriptor.
    std::lock_guard<std::mutex> lock(connection->writeMutex);
    ::close(connection->socket);
    // Tells sendAnswers() in delayed threads that there is nothing left to send to.
    connection->socket = -1;
}

// Repeats four steps: wait while reading is switched off, answer the complete requests in the
// buffer, make room, then read more. Requests of one connection are thus answered in order on this
// thread, and a held answer stops its reading.
void CdnTestServer::serveUntilClosed(const std::shared_ptr<Connection>& connection) {
    // Bytes [begin, end) of `buffer` are read and not yet used; the socket
    // reads straight into the room behind them.
    std::vector<char> buffer(256 * 1024);
    size_t begin = 0;
    size_t end = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // While a test has reading switched off, bytes pile up in the socket until the client
            // can send no more.
            mChanged.wait(lock, [this] { return mReading || mStopping; });
            if (mStopping)
                return;
        }
        // Cut out every complete request in the buffer.
        bool broken = false;
        for (;;) {
            std::string_view held(buffer.data() + begin, end - begin);
            size_t headerEnd = held.find("\r\n\r\n");
            if (headerEnd == std::string_view::npos) {
                if (held.size() > kMaxHeader)
                    broken = true;
                break;
            }
            std::string_view header = held.substr(0, headerEnd);
            size_t bodyLength = 0;
            size_t at = header.find("Content-Length:");
            // Skips the 15 characters of "Content-Length:"; strtoull() passes over the blank and
            // stops at the line end. Without the header the body counts as empty.
            if (at != std::string_view::npos)
                bodyLength = std::strtoull(header.data() + at + 15, nullptr, 10);
            if (bodyLength > kMaxBody) {
                broken = true;
                break;
            }
            // The rest of the request has not arrived; nothing is consumed, and the header is
            // parsed again after the next read.
            if (held.size() < headerEnd + 4 + bodyLength)
                break;
            // Views into `buffer`, valid until the move or resize further down, which runs after
            // these requests are answered.
            std::string_view body = held.substr(headerEnd + 4, bodyLength);
            begin += headerEnd + 4 + bodyLength;

            CdnPackRecord record;
            record.address = mAddress;
            record.connection = connection->number;
            record.bodyLength = bodyLength;
            record.received = std::chrono::steady_clock::now();
            size_t space = header.find(' ');
            // Takes the path without its slash, so "POST /uploadblock HTTP/1.1" gives
            // "uploadblock".
            if (space != std::string_view::npos && header.compare(space, 2, " /") == 0) {
                size_t stop = header.find(' ', space + 2);
                record.command = std::string(header.substr(
                    space + 2, stop == std::string_view::npos ? std::string_view::npos
                                                              : stop - space - 2));
            }
            // Key-length-value fields, read in place; the first that does not
            // decode ends the body. "filedata" stays in the buffer.
            std::string_view fileData;
            // The smallest field is nine bytes: two lengths of four, a name of one and an empty
            // value.
            while (body.size() > 8) {
                auto number = [&](size_t at) {
                    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at);
                    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                           (static_cast<uint32_t>(p[2]) << 8) | p[3];
                };
                uint32_t nameLength = number(0);
                // Tested before the second length is read, which lies right behind the name and
                // would otherwise be outside the body.
                if (nameLength == 0 || nameLength > 127 || 8 + nameLength > body.size())
                    break;
                uint32_t valueLength = number(4 + nameLength);
                if (valueLength > 0x1FFFF || 8 + nameLength + valueLength > body.size())
                    break;
                std::string name(body.substr(4, nameLength));
                std::string_view value = body.substr(8 + nameLength, valueLength);
                body.remove_prefix(8 + nameLength + valueLength);
                // The first valid number becomes the pack's sequence; a further "seq" is kept as
                // an ordinary field.
                if (name == "seq" && !record.hasSeq) {
                    record.seq = parseSeq(std::string(value), record.hasSeq);
                } else if (name == "filedata") {
                    // The record keeps just the size, so that the list of packs does not hold
                    // every file's data.
                    record.fields[name] = std::to_string(value.size()) + " bytes";
                    fileData = value;
                } else {
                    record.fields[name] = std::string(value);
                }
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Recorded before the answer is made, so waitForPacks() can return while the
                // client is still waiting, which tests of held answers rely on being able to see.
                mPacks.push_back(record);
            }
            mChanged.notify_all();
            answer(connection, record, fileData);
        }
        if (broken) {
            ::shutdown(connection->socket, SHUT_RDWR);
            return;
        }
        // Keep what is left at the front and room behind it for a whole pack.
        if (begin == end) {
            begin = end = 0;
        } else if (begin > 0 && buffer.size() - end < 65536) {
            // Moves the unused tail to the front when fewer than 64 KiB are free behind it; if
            // that does not free enough, the buffer doubles, which lets it grow up to a pack of
            // kMaxBody.
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (buffer.size() - end < 65536)
            buffer.resize(buffer.size() * 2);
        pollfd entry{connection->socket, POLLIN, 0};
        // The short timeout leads back to the top of the loop, where a change of mReading or
        // mStopping is noticed even when the client sends nothing.
        int ready = ::poll(&entry, 1, 50);
        if (ready == 0)
            continue;
        ssize_t got = ::recv(connection->socket, buffer.data() + end, buffer.size() - end, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::shutdown(connection->socket, SHUT_RDWR);
            return;
        }
        end += static_cast<size_t>(got);
    }
}

// Chooses the plan, holds the answer back if a test asked for it, then encodes and sends it.
// `fileData` points into the caller's buffer, so what outlives this call must be a copy.
void CdnTestServer::answer(const std::shared_ptr<Connection>& connection,
                           const CdnPackRecord& record, std::string_view fileData) {
    CdnAnswerPlan plan;
    CdnResponder responder;
    std::optional<CdnAnswerPlan> failing;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        responder = mResponder;
        failing = serverError(record);
    }
    bool uploads = false;
    {
        std::lock_guard<std::mutex> lock(mStoreMutex);
        uploads = mPrivateKey != nullptr;
    }
    // An injected error wins over the responder, and the responder over the store. With none of
    // them the plan's defaults are sent.
    if (failing)
        plan = std::move(*failing);
    else if (responder)
        plan = responder(record);
    else if (uploads && record.command.rfind("download", 0) == 0)
        plan = serveDownload(record);
    else if (uploads)
        plan = serveUpload(record, fileData);
    // Shutting down instead of closing leaves the descriptor to its serving thread, which reads
    // the end and drops the connection.
    if (plan.closeInsteadOfAnswer) {
        ::shutdown(connection->socket, SHUT_RDWR);
        return;
    }
    if (!plan.answer)
        return;
    auto namesFile = [](const std::pair<std::string, std::string>& field) {
        return field.first == "fileid" && !field.second.empty();
    };
    // A file id in an upload answer marks the end of that upload, so this is the answer to hold.
    // The file may already be in the store meanwhile.
    if (record.command.rfind("upload", 0) == 0 &&
        std::any_of(plan.fields.begin(), plan.fields.end(), namesFile)) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mHoldingUploadEnds) {
            // Counted and announced before waiting, so a test can see that the upload has reached
            // its end. Stopping also ends the wait, and then nothing is sent.
            ++mHeldUploadEnds;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return !mHoldingUploadEnds || mStopping; });
            --mHeldUploadEnds;
            if (mStopping)
                return;
        }
    }
    if (record.command.rfind("download", 0) == 0) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mHoldingDownloads) {
            ++mHeldDownloads;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return !mHoldingDownloads || mStopping; });
            --mHeldDownloads;
            if (mStopping)
                return;
        }
    }
    std::vector<std::pair<std::string, std::string>> fields;
    if (!plan.withoutSeq && record.hasSeq)
        fields.emplace_back("seq", std::to_string(record.seq));
    for (auto& field : plan.fields)
        fields.push_back(std::move(field));
    if (plan.echoFileData)
        fields.emplace_back("filedata", std::string(fileData));
    std::vector<std::string> answers;
    // An extra answer goes first with a sequence the request did not use: 77777, or 77778 if that
    // was the request's own.
    if (plan.unknownSeqFirst) {
        answers.push_back(encodeCdnAnswer(
            200, {{"seq", std::to_string(record.seq == 77777 ? 77778 : 77777)}, {"retcode", "0"}}));
    }
    answers.push_back(encodeCdnAnswer(plan.status, fields, plan.badContentLength));
    if (plan.duplicate)
        answers.push_back(answers.back());

    // Sent from a thread of its own, so the connection goes on reading and later answers can
    // overtake this one. Such answers skip the reordering below.
    if (plan.delayMs > 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        int delay = plan.delayMs;
        mThreads.emplace_back([this, connection, answers, delay] {
            std::unique_lock<std::mutex> lock(mMutex);
            // True means the server is stopping and the answer is dropped; the destructor thus
            // does not sit out the delay.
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
        // Holds answers until mReorder of them are there, then sends them last first: with 3, A,
        // B, C go out as C, B, A. The held ones belong to one connection, and an answer for
        // another discards them.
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
    if (connection->socket < 0)
        return;
    for (const auto& text : answers) {
        if (!sendAll(connection->socket, text))
            return;
    }
}

// The caller must hold mMutex, which guards the knobs and the counters. Returns nothing when the
// command is of neither kind or its kind is not set to fail.
std::optional<CdnAnswerPlan> CdnTestServer::serverError(const CdnPackRecord& record) {
    bool download = record.command.rfind("download", 0) == 0;
    bool upload = record.command.rfind("upload", 0) == 0;
    if (!(download && mServerErrors.downloads) && !(upload && mServerErrors.uploads))
        return std::nullopt;
    ++(download ? mServerErrorDownloads : mServerErrorUploads);
    CdnAnswerPlan plan;
    plan.status = mServerErrors.status;
    plan.fields.clear();
    // With a result code the failure looks like a normal answer with its sequence; without one the
    // body is empty and the HTTP status says it all.
    if (mServerErrors.retcode)
        plan.fields.emplace_back("retcode", std::to_string(*mServerErrors.retcode));
    else
        plan.withoutSeq = true;
    return plan;
}

void CdnTestServer::setServerErrors(const CdnServerErrorKnobs& knobs) {
    std::lock_guard<std::mutex> lock(mMutex);
    mServerErrors = knobs;
}

int64_t CdnTestServer::serverErrorDownloads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mServerErrorDownloads;
}

int64_t CdnTestServer::serverErrorUploads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mServerErrorUploads;
}

void CdnTestServer::setResponder(CdnResponder responder) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResponder = std::move(responder);
}

// Answers still held are dropped, not sent. With 0 or 1, later ones go out at once.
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

// Setting it false releases the waiting answers, which is why all waiters are woken after the
// change.
void CdnTestServer::setHoldingUploadEnds(bool holding) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldingUploadEnds = holding;
    }
    mChanged.notify_all();
}

size_t CdnTestServer::heldUploadEnds() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeldUploadEnds;
}

void CdnTestServer::setHoldingDownloads(bool holding) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldingDownloads = holding;
    }
    mChanged.notify_all();
}

size_t CdnTestServer::heldDownloads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeldDownloads;
}

// Ends the connections from the outside; the serving threads then read the end, take them off the
// list and close them.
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

// Counts connections accepted since the start, closed ones included, unlike openConnectionCount().
int CdnTestServer::connectionCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

int CdnTestServer::openConnectionCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mConnections.size());
}

// Counts packs since the start, so earlier ones are part of `count`. Returns false when the time
// runs out first.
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
