#pragma once

// The CDN pack server of the Taliq test peer. It listens on one loopback
// address and port (127.0.0.1 to 127.0.0.5 all work without set-up), reads
// packs as the CDN does (one HTTP/1.1 POST each, key-length-value body that
// begins with "seq"), and answers each with a body that echoes its "seq".
// Many packs may be in flight on one connection; answers go out in the order
// the responder and the reorder knob give, not necessarily the request order.
//
// A server can also stand for a host that refuses (nothing listens) or one
// that never completes a connect (Mode::kSilent). The responder runs on the
// connection's reader thread; every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taliq::peer {

struct CdnPackRecord {
    std::string command;
    std::string address;  // the address the connection was accepted on
    int connection = 0;   // 1 for the first connection the server accepted
    bool hasSeq = false;
    int32_t seq = 0;
    std::map<std::string, std::string> fields;
    size_t bodyLength = 0;
    std::chrono::steady_clock::time_point received;  // when its last byte was read
};

// What to do with one pack.
struct CdnAnswerPlan {
    bool answer = true;           // false: never answer this pack
    int delayMs = 0;              // answer late (from another thread)
    bool duplicate = false;       // send the same answer twice
    bool unknownSeqFirst = false; // first an answer with a seq nobody sent
    bool withoutSeq = false;      // a body without "seq"
    int status = 200;
    bool badContentLength = false;   // "Content-Length: x" (a broken stream)
    bool closeInsteadOfAnswer = false;  // drop the connection, no answer
    bool echoFileData = false;       // answer "filedata" with the request's "filedata"
    std::vector<std::pair<std::string, std::string>> fields{{"retcode", "0"}};
};

typedef std::function<CdnAnswerPlan(const CdnPackRecord&)> CdnResponder;

// An RSA key pair made at test time: the public half for the library, the
// private half for the server (PEM).
struct CdnTestKeyPair {
    std::string modulusHex;
    std::string exponentHex;
    std::string privatePem;
};
CdnTestKeyPair makeCdnTestKeyPair();

// Faults of the download answers.
struct CdnDownloadKnobs {
    int64_t totalOverride = -1;   // "totalsize" sent instead of the true one
    // "totalsize" of the first answers, one each, before the one above applies.
    std::vector<int64_t> totalsFirst;
    bool badMd5 = false;          // a wrong "filedatemd5"
    bool upperMd5 = false;        // the right MD5 in upper case
    bool noMd5 = false;           // no "filedatemd5"
    bool shortRange = false;      // 16 bytes short on every range but the last
    int paramInvalidAtStart = 0;  // that many answers at block 0 are ERR_PARAM_INVALID
    int paramInvalidLater = 0;    // that many answers past block 0 are ERR_PARAM_INVALID
    int64_t refuseAfterRanges = -1;  // after that many ranges, retcode -5103099
    bool duplicate = false;
    int delayMs = 0;
};

// A retcode of the server's own class (-5000000 and below) that no other
// answer of this server gives, so that a test can tell it from a refusal.
constexpr int32_t kCdnServerErrorRetcode = -5103500;

// A server that is up but failing: every download pack, every upload pack
// (the checks included), or both, answered with a server-side error before
// anything of the pack is looked at, the responder included. The library
// reads no HTTP status, only the body: the failure is a "retcode". Without
// one the answer is a bare status line and an empty body, as a front end
// failing before the pack server would give (the library finds no "seq").
struct CdnServerErrorKnobs {
    bool downloads = false;
    bool uploads = false;
    int status = 200;  // of the status line
    std::optional<int32_t> retcode = kCdnServerErrorRetcode;
};

class CdnTestServer {
public:
    enum class Mode { kServe, kSilent };

    // Listens on address:port (port 0 picks one). Throws std::runtime_error
    // when the address cannot be bound.
    explicit CdnTestServer(const std::string& address = "127.0.0.1", uint16_t port = 0,
                           Mode mode = Mode::kServe);
    ~CdnTestServer();
    CdnTestServer(const CdnTestServer&) = delete;
    CdnTestServer& operator=(const CdnTestServer&) = delete;

    uint16_t port() const { return mPort; }
    const std::string& address() const { return mAddress; }

    void setResponder(CdnResponder responder);
    // Serves the upload commands as the CDN does: recovers each task's AES key
    // with this private key, checks each pack's MD5 (a block pack's once the
    // file is assembled, off the answering path: a file with a pack that does
    // not match is never stored; a thumbnail's before the answer, -5103017),
    // keeps the decrypted file,
    // answers the bitmap and a "fileid" once every block (and the thumbnail)
    // is held, and answers MD5 matches with the stored key re-encrypted under
    // the requester's key. A responder, when set, still decides first.
    void enableUploads(const std::string& privatePem);
    // The plain bytes kept under a file id ("" when none).
    std::string storedFile(const std::string& fileId);
    size_t storedFileCount();
    // Keeps a plain file under a file id, for "download" to serve.
    void storeFile(const std::string& fileId, const std::string& plain);
    void setDownloadKnobs(const CdnDownloadKnobs& knobs);
    // Download ranges answered with data so far.
    int64_t servedRanges();
    // Applies to packs read from now on; CdnServerErrorKnobs() turns it off.
    void setServerErrors(const CdnServerErrorKnobs& knobs);
    // Packs answered with the server error so far.
    int64_t serverErrorDownloads();
    int64_t serverErrorUploads();
    // After `packs` more block packs have been kept, every further upload pack
    // is refused (retcode -5103099, nothing kept); -1 turns it off.
    void refuseUploadsAfter(int64_t packs);
    // Encrypted bytes of block packs kept so far (all tasks).
    int64_t keptUploadBytes();
    // Holds answers until `count` are ready, then sends them newest first.
    // 0 or 1 sends each at once.
    void setReorder(size_t count);
    // false: stop reading from every connection (a slow reader); true: go on.
    void setReading(bool reading);
    // true: the answer that ends an upload (the one naming its file id) waits,
    // and its connection's reader with it, until this is set false again, so
    // that an upload is under way for as long as a test needs.
    void setHoldingUploadEnds(bool holding);
    // Answers that end an upload waiting now.
    size_t heldUploadEnds();
    // true: every download answer waits, and its connection's reader with
    // it, until this is set false again: the download is under way, its
    // files made, for as long as a test needs.
    void setHoldingDownloads(bool holding);
    // Download answers waiting now.
    size_t heldDownloads();
    // Drops every open connection.
    void closeConnections();

    // CPU seconds used so far by the server's own threads (the checks of
    // assembled uploads included: it waits for them).
    double cpuSeconds();

    std::vector<CdnPackRecord> packs();
    size_t packCount();
    int connectionCount();
    // Connections accepted and not yet closed: the server closes its end once
    // the client has closed its own (or the stream broke), as a real one does.
    int openConnectionCount();
    // Waits (real time) until at least `count` packs arrived; false after `timeoutMs`.
    bool waitForPacks(size_t count, int timeoutMs);
    bool waitForConnections(int count, int timeoutMs);

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    void serveUntilClosed(const std::shared_ptr<Connection>& connection);
    // Forgets the connection and closes its descriptor (no answer is written
    // to it afterwards); on its reader's thread, as the reader ends.
    void dropConnection(const std::shared_ptr<Connection>& connection);
    // `fileData` points into the connection's read buffer: valid during the call.
    void answer(const std::shared_ptr<Connection>& connection, const CdnPackRecord& record,
                std::string_view fileData);
    CdnAnswerPlan serveUpload(const CdnPackRecord& record, std::string_view fileData);
    CdnAnswerPlan serveDownload(const CdnPackRecord& record);
    struct UploadState;
    struct StoredFile;
    // Called with mStoreMutex held.
    std::string recoverKey(const std::string& rsaValue);
    void waitForChecks(std::unique_lock<std::mutex>& lock);
    void checkAssembled(std::shared_ptr<UploadState> state, std::unique_ptr<char[]> cipher,
                        std::string thumbTotal);
    void sendAnswers(const std::shared_ptr<Connection>& connection,
                     const std::vector<std::string>& answers);
    // The server error's answer when the knobs take this pack (counted);
    // called with mMutex held.
    std::optional<CdnAnswerPlan> serverError(const CdnPackRecord& record);

    std::string mAddress;
    uint16_t mPort = 0;
    Mode mMode;
    int mListen = -1;
    int mWake = -1;
    std::vector<int> mFillers;
    std::thread mAcceptThread;

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mStopping = false;
    bool mReading = true;
    bool mHoldingUploadEnds = false;
    size_t mHeldUploadEnds = 0;
    bool mHoldingDownloads = false;
    size_t mHeldDownloads = 0;
    size_t mReorder = 0;
    std::vector<std::string> mHeld;
    std::shared_ptr<Connection> mHeldFor;
    CdnResponder mResponder;
    CdnServerErrorKnobs mServerErrors;
    int64_t mServerErrorDownloads = 0;
    int64_t mServerErrorUploads = 0;
    std::vector<CdnPackRecord> mPacks;
    std::vector<std::shared_ptr<Connection>> mConnections;
    std::vector<std::thread> mThreads;
    int mAccepted = 0;

    std::mutex mStoreMutex;
    void* mPrivateKey = nullptr;  // EVP_PKEY
    int64_t mRefuseAfter = -1;
    int64_t mKeptBytes = 0;
    CdnDownloadKnobs mKnobs;
    int64_t mServedRanges = 0;
    std::string mKeyFor;  // the "rsavalue" of the last key recovered
    std::string mKey;
    // Assembled uploads are decrypted and checked on their own threads, after
    // the answer that names their file id; lookups wait for them.
    std::condition_variable mChecked;
    int mChecking = 0;
    int64_t mAssembled = 0;
    std::vector<std::thread> mCheckers;
    double mCheckCpu = 0;  // of the checks that ended
    std::map<std::string, std::shared_ptr<UploadState>> mUploads;  // by file key
    std::map<std::string, std::shared_ptr<StoredFile>> mByMd5;
    std::map<std::string, std::shared_ptr<StoredFile>> mByFileId;
};

// Encodes an answer: status line, Content-Length and a body of fields.
std::string encodeCdnAnswer(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                            bool badContentLength = false);

}  // namespace taliq::peer
