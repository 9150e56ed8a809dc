/*
 * Runs an HTTP file store on one event-loop thread and answers the cgi service's create and
 * download-address requests from the same state. A create request makes a file entry with a key
 * and a cookie. Binary packets to the piece path then fill it in order, each reply naming the next
 * offset, while worker threads digest the bytes. Whatever hands out the file or its piece records
 * first settles those digests. Everything shared lives in one store behind one mutex, where the
 * setters also place the faults that the connections act out.
 */
#include "peers/taliq/brel/brel_service.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/protocol/cgi/pb/brel.pb.h"
#include "peers/taliq/thread_cpu.h"

// GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete
// (GCC bug 109224, a false positive on sized operator delete in coroutines).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taliq::peer {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Not file-local: the service's Impl holds the store as a member.
namespace brel_detail {

// First word of the packets in both directions; Piece refuses a request that does not start with
// it.
constexpr std::uint32_t kMagic = 0xABCD9876u;
constexpr std::uint32_t kUploadCommand = 1007;
// 0x80000 is 524288 bytes, so the body limit below comes to 524288 + 65536 = 589824 bytes.
constexpr std::uint64_t kMaxPiece = 0x80000;
// A packet is a piece plus less than 64 KiB of header, key and digest.
constexpr std::size_t kRequestBodyLimit = kMaxPiece + 64 * 1024;
// 256 MiB. It bounds the body of the sink, serves as the parser's limit for every request head,
// and is the largest announced size for which Create reserves memory.
constexpr std::size_t kSinkBodyLimit = 256u * 1024 * 1024;
// The high words of a packet count multiples of 2^32 - 1, not of 2^32: high 1 and low 5 mean
// 4294967295 + 5 = 4294967300.
constexpr std::uint64_t kSplitDivisor = 0xFFFFFFFFu;
constexpr std::string_view kPieceBase = "/brel_handler/";
// Files smaller than this have their pieces copied for the checks, since a short string may keep
// its bytes inside the object, where they do not survive a move.
constexpr std::uint64_t kPieceCopyBelow = 64 * 1024;

// Big-endian: the bytes AB CD 98 76 give 0xABCD9876. There is no bounds check, so the caller makes
// sure that at + 4 bytes exist. The cast through unsigned char keeps bytes above 0x7F from being
// sign-extended.
std::uint32_t ReadU32(const std::string& bytes, std::size_t at) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Big-endian as well: the bytes 01 02 give 258. The caller guarantees two bytes at `at`.
std::uint16_t ReadU16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// Appends the highest byte first, the inverse of ReadU32: 1000 becomes 00 00 03 E8.
void WriteU32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// Returns the raw digest, 16 bytes for MD5 and 20 for SHA-1; callers that compare with text pass
// it through HexOf.
std::string Digest(std::string_view bytes, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Lower case matters here: Piece takes only lower-case digits in a URL, and the digest comparison
// is a plain string comparison.
std::string HexOf(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0f];
    }
    return hex;
}

// A reply packet: result in the header, done flag and A - B = next offset.
std::string ReplyPacket(std::uint32_t result, bool done, std::uint64_t next, bool short_body) {
    // A = next + 1000 and B = 1000, so a client that reads A alone goes wrong.
    std::string body;
    body += static_cast<char>(done ? 1 : 0);
    // Only the low 32 bits of the offset travel. For a next offset of 524288 this writes 525288,
    // and subtracting 1000 gives the offset back.
    WriteU32(body, static_cast<std::uint32_t>(next + 1000));
    WriteU32(body, 1000);
    // Cuts the last byte of B, leaving 8 of 9 bytes. The length word below is taken after the cut,
    // so header and body still agree and only the reply's content is too short.
    if (short_body) {
        body.resize(8);
    }
    std::string packet;
    WriteU32(packet, kMagic);
    WriteU32(packet, result);
    WriteU32(packet, 0);
    WriteU32(packet, static_cast<std::uint32_t>(body.size()));
    return packet + body;
}

// The cookie pairs of a "Cookie" header, trimmed, empty ones dropped.
std::vector<std::string> CookiePairs(const std::string& header) {
    std::vector<std::string> pairs;
    std::size_t start = 0;
    // The bound includes size() because a header that ends in ';' leaves start equal to it; substr
    // then gives an empty pair, which is dropped. "a=1; b=2;" yields "a=1" and "b=2".
    while (start <= header.size()) {
        std::size_t end = header.find(';', start);
        std::string pair = header.substr(start, end == std::string::npos ? end : end - start);
        auto first = pair.find_first_not_of(' ');
        auto last = pair.find_last_not_of(' ');
        if (first != std::string::npos) {
            pairs.push_back(pair.substr(first, last - first + 1));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return pairs;
}

// Jobs run in order on a thread of its own.
class SerialWorker {
public:
    // The thread's CPU time is added to `cpu_ns` when it ends.
    explicit SerialWorker(std::atomic<std::int64_t>* cpu_ns) : cpu_ns_(cpu_ns) {
        // Started in the body, when the mutex, the queue and the flags that Run uses are already
        // constructed.
        thread_ = std::thread([this] { Run(); });
    }
    // Jobs still queued are dropped; only the one being run is finished. Whoever needs all of them
    // done calls Drain first.
    ~SerialWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void Add(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        changed_.notify_all();
    }
    // Waits for every job added.
    void Drain() {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough, because Run takes a job out before running it; busy_
        // covers that gap.
        changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

private:
    // Holds the mutex except while a job runs, so Add never waits for a digest, and jobs are free
    // to take other locks.
    void Run() {
        ::pthread_setname_np(::pthread_self(), "brel-check");
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is looked at, which is what makes the destructor skip the
            // remaining jobs.
            if (stopping_) {
                *cpu_ns_ += static_cast<std::int64_t>(CurrentThreadCpuSeconds() * 1e9);
                return;
            }
            std::function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            job();
            // Destroys the captures, among them a piece's own copy, outside the lock and before
            // busy_ falls, so that after Drain no job holds anything any more.
            job = nullptr;
            lock.lock();
            busy_ = false;
            // The same condition variable serves Run waiting for work and Drain waiting for
            // idleness, hence notify_all rather than notify_one.
            changed_.notify_all();
        }
    }

    // Not owned; it must outlive this object, as the thread adds to it while the destructor joins.
    std::atomic<std::int64_t>* cpu_ns_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The checks of an upload's appended pieces, made off the replies' path so
// that no reply but the last waits for a digest: each piece against the MD5
// its URL named, and the file's MD5 and SHA-1, each on a thread of its own.
class UploadChecks {
public:
    // Starts three threads for each upload. `cpu_ns` is shared by them, which is why it is atomic.
    explicit UploadChecks(std::atomic<std::int64_t>* cpu_ns)
        : md5_(NewContext(EVP_md5())),
          sha_(NewContext(EVP_sha1())),
          md5_worker_(cpu_ns),
          sha_worker_(cpu_ns),
          piece_worker_(cpu_ns) {}
    UploadChecks(const UploadChecks&) = delete;
    UploadChecks& operator=(const UploadChecks&) = delete;

    // `piece` stays as it is until Finish; `owner`, when not null, holds it.
    // `record` is the index of the packet's record.
    void Add(std::shared_ptr<const std::string> owner, std::string_view piece,
             std::string url_md5, std::size_t record) {
        // The running digests depend on order: pieces must be added in file order, and the single
        // thread of each worker keeps them so.
        md5_worker_.Add([this, owner, piece] {
            EVP_DigestUpdate(md5_.get(), piece.data(), piece.size());
        });
        sha_worker_.Add([this, owner, piece] {
            EVP_DigestUpdate(sha_.get(), piece.data(), piece.size());
        });
        // Digests the piece once more on its own, since the running MD5 covers the file up to here
        // and cannot tell which piece was wrong.
        piece_worker_.Add([this, owner, piece, url_md5 = std::move(url_md5), record] {
            if (HexOf(Digest(piece, EVP_md5())) != url_md5) {
                std::lock_guard lock(mutex_);
                // Pieces are checked in the order they were added, so keeping the first failure
                // keeps the earliest bad piece.
                if (!bad_piece_) {
                    bad_piece_ = record;
                }
            }
        });
    }
    // The pieces land in fresh memory, each page faulted in as it is first
    // written on the reply's path: the pages of `reserved` are faulted in
    // beforehand here, off that path.
    void Prefault(const std::string& reserved) {
        // Queued on the SHA-1 worker, whose later digests wait behind it. Only the address and the
        // capacity are captured, not the string, so the buffer has to stay where it is until the
        // job has run.
        sha_worker_.Add([data = reserved.data(), capacity = reserved.capacity()] {
            const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            // Rounds up to a page boundary, and the length below rounds down, so only whole pages
            // inside the buffer are touched. With 4096-byte pages, a buffer at 5000 starts at
            // (5000 + 4095) / 4096 * 4096 = 8192. Populating leaves the bytes as they are, so a
            // piece may be written meanwhile.
            std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
            std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + capacity;
            if (end > first) {
                ::madvise(reinterpret_cast<void*>(first), (end - first) / page * page,
                          MADV_POPULATE_WRITE);
            }
        });
    }
    // The record of the first piece checked so far whose URL named another MD5.
    std::optional<std::size_t> BadPiece() {
        // The piece worker writes the value under this mutex; asking takes it only briefly and
        // does not wait for queued checks.
        std::lock_guard lock(mutex_);
        return bad_piece_;
    }
    struct Outcome {
        std::string md5;  // raw
        std::string sha;  // raw
        std::optional<std::size_t> bad_piece;
    };
    // Waits for every check. Once only.
    Outcome Finish() {
        // Draining comes first because the contexts belong to the worker threads until their
        // queues are empty. Finalising ends a context, so a second call would have nothing valid
        // to return.
        md5_worker_.Drain();
        sha_worker_.Drain();
        piece_worker_.Drain();
        return {Final(md5_.get()), Final(sha_.get()), BadPiece()};
    }

private:
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    static Context NewContext(const EVP_MD* md) {
        Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // The context is ready for updates from the start; an upload without bytes then gives the
        // digest of empty input.
        EVP_DigestInit_ex(context.get(), md, nullptr);
        return context;
    }
    static std::string Final(EVP_MD_CTX* ctx) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        return std::string(reinterpret_cast<const char*>(digest), length);
    }

    // Touched only by the MD5 worker until Finish has drained it, so it needs no lock; the same
    // holds for the SHA-1 context and its worker.
    Context md5_;
    Context sha_;
    // Guards bad_piece_ alone. It is separate from the store's mutex, which the jobs never take.
    std::mutex mutex_;
    std::optional<std::size_t> bad_piece_;
    // Last: their threads end before what they use goes.
    SerialWorker md5_worker_;
    SerialWorker sha_worker_;
    SerialWorker piece_worker_;
};

// One file with what the service must remember about it. While it is uploaded the bytes are in
// file.content; once whole they are in `finished`, and Content reads whichever holds them. The
// checks are declared after both, so on destruction their threads end before the buffers they read
// are freed.
struct StoredFile {
    BrelStoredFile file;
    // Packets carry these 16 bytes as they are; the client gets them in hex from Create and has to
    // decode them.
    std::string key;  // raw bytes
    std::string md5;  // raw
    std::string sha;  // raw
    std::string cookie;
    // The finished content, shared with downloads in flight; file.content
    // is moved here once the file is whole.
    std::shared_ptr<const std::string> finished;
    // Checks of the pieces appended so far; the last reply waits only for
    // the tail.
    std::shared_ptr<UploadChecks> checks;

    const std::string& Content() const { return finished ? *finished : file.content; }
    BrelStoredFile Snapshot() const {
        // Before completion the copy shows the bytes received so far; afterwards file.content is
        // empty and the bytes are taken from `finished`. Either way the caller gets its own full
        // copy.
        if (!finished) {
            return file;
        }
        BrelStoredFile copy = file;
        copy.content = *finished;
        return copy;
    }
    void Append(std::string_view piece, std::string url_md5, std::size_t record,
                std::atomic<std::int64_t>* cpu_ns) {
        // Missing for a file too large to reserve, and again after a failed settlement. The
        // content is empty in both cases, so new running digests start at the file's first byte.
        if (!checks) {
            checks = std::make_shared<UploadChecks>(cpu_ns);
        }
        // Taken before the append, as this is where the piece will lie.
        std::size_t at = file.content.size();
        // Content reserved on the heap for the whole file never moves, not
        // even into `finished`, so the checks read the piece where it lies;
        // otherwise (and for a small file, which may live inside the string)
        // they get a copy of their own.
        bool stays = file.content.capacity() >= file.size && file.size >= kPieceCopyBelow;
        // When the content stays in place this does not reallocate, so the views queued for
        // earlier pieces remain valid while a worker reads them.
        file.content += piece;
        if (stays) {
            checks->Add(nullptr, std::string_view(file.content).substr(at, piece.size()),
                        std::move(url_md5), record);
        } else {
            // The shared copy lives as long as the jobs that capture it, whatever happens to the
            // growing string.
            auto copy = std::make_shared<const std::string>(piece);
            checks->Add(copy, *copy, std::move(url_md5), record);
        }
    }
    // Waits for the checks of the pieces appended so far. When a piece did
    // not match its URL, or the whole file its digests, the content is
    // dropped, the file is not complete and the record of the piece that
    // failed (`current` when it is the packet in hand) is marked; false then.
    bool SettleChecks(std::vector<BrelPieceRecord>& records, BrelPieceRecord* current = nullptr) {
        // Until the file is whole only a piece known to be bad settles it.
        if (!checks || (!file.complete && !checks->BadPiece())) {
            return true;
        }
        // Blocks until the queued digests are done. The caller holds the store's mutex during
        // this, which cannot deadlock because no digest job takes it.
        UploadChecks::Outcome outcome = checks->Finish();
        // Joins the three threads before the content is cleared below, adds their CPU time to the
        // total, and makes a later call return at once.
        checks.reset();
        std::optional<std::size_t> failed = outcome.bad_piece;
        const char* why = "url md5";
        // Each piece matched its own URL, yet the file as a whole differs from what Create was
        // told; the packet that completed it takes the blame.
        if (!failed && file.complete && (outcome.md5 != md5 || outcome.sha != sha)) {
            failed = last_record;
            why = "content digest";
        }
        if (!failed) {
            return true;
        }
        // An index equal to records.size() means a packet whose record is not pushed yet, so it is
        // changed through `current`. An index beyond that has no record to mark.
        BrelPieceRecord* bad = *failed < records.size() ? &records[*failed]
                               : *failed == records.size() ? current
                                                           : nullptr;
        if (bad != nullptr) {
            // The reply went out before the digest was known, so an accepted record can turn into
            // a refused one here.
            bad->accepted = false;
            bad->refusal = why;
        }
        // With nothing received any more, the next packet is told to continue at offset 0 and the
        // upload can be repeated with the same key.
        file.content.clear();
        file.complete = false;
        finished.reset();
        return false;
    }
    // Record index of the packet that completed the file.
    std::size_t last_record = 0;
};

// What the cgi handlers and the connections share; outlives both.
struct Store {
    // Guards the members below except the atomic counter. The event loop, the cgi handlers and the
    // service's public methods all take it.
    mutable std::mutex mutex;
    std::uint16_t port = 0;
    // Numbers both mail ids and skeys, so ids may have gaps: file 1, a download address with skey
    // 2, then file 3.
    std::uint64_t next_number = 1;
    // CPU time of the digest threads that ended; before the files, whose
    // threads add to it as they go.
    std::atomic<std::int64_t> digest_cpu_ns{0};
    // References to entries stay valid while others are added, which NewFile's callers and the
    // buffers read by the checks rely on.
    std::map<std::string, StoredFile> files;  // by mail id
    std::optional<std::string> address_override;
    std::optional<std::string> cookie_override;
    BrelPieceFault piece_fault;
    // Packets that passed the checks of Piece since the last SetPieceFault; it decides which of
    // them the fault hits.
    std::size_t pieces_seen = 0;
    std::function<void()> created_hook;
    BrelDownloadFault download_fault;
    BrelServerError server_error;
    std::size_t server_error_downloads = 0;
    std::size_t server_error_pieces = 0;
    // While set, the reply to a completing packet is kept back; held_file_ends counts the replies
    // waiting at the moment.
    bool holding_file_ends = false;
    std::size_t held_file_ends = 0;
    std::vector<BrelPieceRecord> pieces;
    std::vector<BrelDownloadRecord> downloads;

    // Called with the mutex held.
    void SettleAll() {
        // An upload under way with no known bad piece is left alone; complete files wait here for
        // their digests.
        for (auto& [mail_id, stored] : files) {
            stored.SettleChecks(pieces);
        }
    }

    // Called with the mutex held.
    std::string Address() const {
        // Used for the create reply and for the Host that Piece expects, so an override changes
        // both together.
        return address_override ? *address_override : "127.0.0.1:" + std::to_string(port);
    }

    // Called with the mutex held.
    StoredFile& NewFile(const std::string& name) {
        // Key and cookie are derived from the number, so each file has its own and a run with the
        // same order of calls gives the same values.
        std::string number = std::to_string(next_number++);
        StoredFile& stored = files["brel-mail-" + number];
        stored.file.mail_id = "brel-mail-" + number;
        stored.file.name = name;
        stored.key = Digest("brel-key-" + number, EVP_md5());
        stored.cookie = "brel_auth=" + HexOf(Digest("brel-cookie-" + number, EVP_md5()));
        stored.file.key_hex = HexOf(stored.key);
        stored.file.cookie = stored.cookie;
        return stored;
    }

    CgiAnswer Create(const CgiRecord& record) {
        brel::tq_BrelCreateFileReq request;
        // The digests come as raw bytes, 16 and 20 of them, not as hex. The pass field becomes the
        // file's name and so must be neither empty nor contain a slash.
        if (!request.ParseFromString(record.request.body) || request.md5().size() != 16 ||
            request.sha().size() != 20 || request.type() != "direct" || request.appid() != "2" ||
            request.filetype() != brel::FILETYPE_FILE || !request.use_tqbrelstore() ||
            request.pass().empty() || request.pass().find('/') != std::string::npos) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        std::lock_guard lock(mutex);
        StoredFile& stored = NewFile(request.pass());
        stored.file.user_path = request.userpath();
        stored.file.size = request.size();
        // The pieces then append without moving (for the sizes tests use).
        if (stored.file.size <= kSinkBodyLimit) {
            // Reserving the announced size lets the checks read pieces in place. A larger file
            // gets no reservation and no checks yet; its content grows as pieces arrive, and
            // Append creates the checks.
            stored.file.content.reserve(stored.file.size);
            stored.checks = std::make_shared<UploadChecks>(&digest_cpu_ns);
            stored.checks->Prefault(stored.file.content);
        }
        stored.md5 = request.md5();
        stored.sha = request.sha();
        // Runs with the mutex held, and the mutex is not recursive: the hook must not call methods
        // of the service that lock it.
        if (created_hook) {
            created_hook();
        }
        brel::tq_BrelCreateFileRsp data;
        data.set_ip(Address());
        data.set_mailid(stored.file.mail_id);
        data.set_key(HexOf(stored.key));
        return CgiAnswer::Data(data);
    }

    CgiAnswer DownloadUrl(const CgiRecord& record) {
        brel::tq_BrelDownUrlReq request;
        if (!request.ParseFromString(record.request.body) || !request.use_tqbrelstore() ||
            request.filename().empty()) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        std::lock_guard lock(mutex);
        auto found = files.find(request.mailid());
        if (found != files.end()) {
            // A file counts as complete before its digests are finished, so they are settled
            // first; a failed check clears the flag and the request is refused below.
            found->second.SettleChecks(pieces);
        }
        if (found == files.end() || !found->second.file.complete) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        brel::tq_BrelDownUrlRsp data;
        // Names the real port whatever the address override says; that one affects uploads only.
        data.set_url("http://127.0.0.1:" + std::to_string(port) + "/brel/" + request.mailid());
        data.set_skey("brel-skey-" + std::to_string(next_number++));
        // The same choice between override and own cookie is made in PlanDownload, so the cookie
        // handed out is the one expected there.
        data.set_auth_cookie(cookie_override ? *cookie_override : found->second.cookie);
        return CgiAnswer::Data(data);
    }

    // The status of the server error when the knob takes this request
    // (recorded and counted). Called with the mutex held.
    std::optional<int> ServerError(const http::request<http::string_body>& request,
                                   const std::string& path, const std::string& query) {
        // rfind with position 0 tests for a prefix. Piece paths are settled in this branch and
        // never reach the download test.
        if (path.rfind(kPieceBase, 0) == 0) {
            if (!server_error.pieces) {
                return std::nullopt;
            }
            // Piece does not run for such a request, so the record is made here, and the packet
            // does not count toward a piece fault.
            BrelPieceRecord record;
            record.path = path;
            record.query = query;
            record.host = std::string(request[http::field::host]);
            record.body_size = request.body().size();
            record.refusal = "server error";
            pieces.push_back(record);
            ++server_error_pieces;
            return server_error.status;
        }
        bool download = path.rfind("/brel/", 0) == 0 || path.rfind("/url/", 0) == 0;
        if (!download || !server_error.downloads) {
            return std::nullopt;
        }
        BrelDownloadRecord record;
        record.path = path;
        record.cookie_headers = request.count(http::field::cookie);
        record.cookie = std::string(request[http::field::cookie]);
        record.status = server_error.status;
        downloads.push_back(record);
        ++server_error_downloads;
        return server_error.status;
    }

    // One upload packet; fills `record`. Returns the reply, or nothing for a
    // reset. Called with the mutex held.
    std::optional<std::pair<int, std::string>> Piece(const http::request<http::string_body>& request,
                                                     BrelPieceRecord& record) {
        const std::string& bytes = request.body();
        record.body_size = bytes.size();
        // A refusal is still HTTP 200; it shows as result 2 in the packet's header, and the reason
        // is kept only in the record.
        auto refuse = [&](const std::string& why) {
            record.refusal = why;
            return std::make_pair(200, ReplyPacket(2, false, 0, false));
        };
        if (request.method() != http::verb::post) {
            record.refusal = "method";
            return std::make_pair(405, std::string());
        }
        // The size test comes first and guards the reads after it. The word at 12 must equal what
        // follows the 16-byte header: a packet of 116 bytes has to say 100.
        if (bytes.size() < 16 || ReadU32(bytes, 0) != kMagic || ReadU32(bytes, 4) != kUploadCommand ||
            ReadU32(bytes, 12) != bytes.size() - 16) {
            return refuse("header");
        }
        std::size_t at = 16;
        auto take = [&](std::size_t count, std::string* out) {
            // `at` never passes the end, so the subtraction cannot wrap, and a length read from
            // the packet cannot lead outside it.
            if (bytes.size() - at < count) {
                return false;
            }
            if (out) {
                *out = bytes.substr(at, count);
            }
            at += count;
            return true;
        };
        std::string key, sha, words;
        // Two length-prefixed fields, key and SHA-1, then five words: size low, offset low, piece
        // length, size high, offset high. `words` is reused for the lengths, which works because
        // || evaluates from left to right. With 16 and 20 bytes the piece starts at 16 + 2 + 16 +
        // 2 + 20 + 20 = 76.
        if (!take(2, &words) || !take(ReadU16(words, 0), &key) || !take(2, &words) ||
            !take(ReadU16(words, 0), &sha) || !take(20, &words)) {
            return refuse("body");
        }
        std::uint64_t size =
            static_cast<std::uint64_t>(ReadU32(words, 12)) * kSplitDivisor + ReadU32(words, 0);
        std::uint64_t offset =
            static_cast<std::uint64_t>(ReadU32(words, 16)) * kSplitDivisor + ReadU32(words, 4);
        record.offset = offset;
        record.piece_length = ReadU32(words, 8);
        // The piece is exactly the rest of the packet; trailing bytes are refused like missing
        // ones.
        if (bytes.size() - at != record.piece_length || record.piece_length > kMaxPiece) {
            return refuse("piece length");
        }
        // Only a view into the request's body, so whatever must outlast this call has to be
        // copied, as Append does.
        std::string_view piece(bytes.data() + at, record.piece_length);
        // The URL must name one MD5 twice; whether it is the piece's is checked
        // here for a packet that is not appended and off the reply's path for
        // one that is.
        std::string md5 = record.path.substr(std::min(record.path.size(), kPieceBase.size()));
        // The path is the 14-character base plus 32 lower-case hex digits, and the query repeats
        // them after "bmd5=". Taking the shorter length above keeps substr from throwing on a
        // short path.
        if (md5.size() != 32 ||
            md5.find_first_not_of("0123456789abcdef") != std::string::npos ||
            record.query != "bmd5=" + md5) {
            return refuse("url md5");
        }
        StoredFile* stored = nullptr;
        for (auto& [mail_id, file] : files) {
            if (file.key == key) {
                stored = &file;
            }
        }
        if (stored == nullptr) {
            return refuse("key");
        }
        record.mail_id = stored->file.mail_id;
        // Each packet repeats what was announced to Create, so one meant for another content
        // cannot be mixed into this file.
        if (sha != stored->sha || size != stored->file.size) {
            return refuse("sha or size");
        }
        // The Host header must be the very address Create handed out, port included, which shows
        // that the client used it.
        if (record.host != Address()) {
            return refuse("host");
        }
        // Content() also covers a complete file, whose own string is empty by then.
        std::uint64_t received = stored->Content().size();
        // The sum cannot wrap: the largest offset two words express is 2^64 - 2^32, and a piece
        // adds at most 524288. An empty piece is allowed only for an empty file.
        if (offset + record.piece_length > size ||
            (record.piece_length == 0 && size != 0)) {
            return refuse("range");
        }

        std::size_t number = pieces_seen;
        // The fault covers a window of packets: after_pieces 2 and times 3 hit numbers 2, 3 and 4.
        // The first comparison keeps the unsigned subtraction from wrapping.
        BrelPieceFault::Kind fault =
            number >= piece_fault.after_pieces && number - piece_fault.after_pieces < piece_fault.times
                ? piece_fault.kind
                : BrelPieceFault::Kind::kNone;
        // Packets that will not be appended never reach the worker threads, so their digest is
        // computed at once.
        bool appends = fault == BrelPieceFault::Kind::kNone && offset == received;
        if (!appends && HexOf(Digest(piece, EVP_md5())) != md5) {
            return refuse("url md5");
        }
        // Counted only after the refusals above, so a malformed packet does not use up one of the
        // fault's turns.
        ++pieces_seen;
        // Every case but kNone returns before Append, so the file stays as it was and a client
        // that recovers can send the same piece again.
        switch (fault) {
            case BrelPieceFault::Kind::kHeaderResultOne:
                return std::make_pair(200, ReplyPacket(1, false, offset, false));
            case BrelPieceFault::Kind::kShortReply:
                return std::make_pair(200, ReplyPacket(0, false, offset, true));
            case BrelPieceFault::Kind::kRepeatOffset:
                return std::make_pair(200, ReplyPacket(0, false, offset, false));
            case BrelPieceFault::Kind::kOffsetPastEnd:
                return std::make_pair(200, ReplyPacket(0, false, size + 1, false));
            case BrelPieceFault::Kind::kCreep:
                return std::make_pair(200, ReplyPacket(0, false, offset + 1, false));
            case BrelPieceFault::Kind::kNotFound:
                return std::make_pair(404, std::string());
            case BrelPieceFault::Kind::kReset:
                // No reply at all: Serve takes the empty result as the order to reset the
                // connection.
                return std::nullopt;
            case BrelPieceFault::Kind::kNone:
                break;
        }

        // An upload going well passes without waiting. Settling here either confirms a complete
        // file or empties it before this packet is placed.
        if (stored->checks && (stored->file.complete || stored->checks->BadPiece())) {
            // An earlier piece did not match its URL, or the file is whole:
            // its checks are settled first.
            if (!stored->SettleChecks(pieces, &record)) {
                return refuse("url md5 of an earlier piece");
            }
            received = stored->Content().size();
        }
        record.accepted = true;
        // With 524288 bytes received, a packet for offset 0 is answered with 524288 and its bytes
        // are ignored. This also tells a client where to resume.
        if (offset != received) {
            // Not where the file stands: ask for the right place.
            return std::make_pair(200, ReplyPacket(0, false, received, false));
        }
        // pieces.size() is the index this packet's record will get, because Serve pushes it before
        // it lets go of the mutex.
        stored->Append(piece, md5, pieces.size(), &digest_cpu_ns);
        if (stored->file.content.size() < size) {
            return std::make_pair(200, ReplyPacket(0, false, stored->file.content.size(), false));
        }
        // Done at once: the checks of the tail and of the whole file finish
        // off this reply's path and are settled before anyone sees the file
        // (a download, its address, the records). The buffer moves with the
        // string, so the checks still read where the pieces lie.
        stored->last_record = pieces.size();
        stored->file.complete = true;
        stored->finished = std::make_shared<const std::string>(std::move(stored->file.content));
        // A moved-from string has an unspecified value; clearing it makes it surely empty.
        stored->file.content.clear();
        // Tells Serve that this reply is the one to keep back while file ends are held.
        record.completes = true;
        return std::make_pair(200, ReplyPacket(0, true, size, false));
    }
};

// Returns the status line and headers up to and including the blank line. Callers pass the exact
// length of the body they append, since a reused connection depends on it.
std::string Head(int status, std::size_t content_length, bool keep_alive) {
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " +
        std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    if (!keep_alive) {
        head += "Connection: close\r\n";
    }
    return head + "\r\n";
}

// Lingering for zero seconds makes the close send a reset instead of an orderly end, so the peer
// sees a connection error. Errors are ignored because the socket is given up anyway.
void Reset(Tcp::socket& socket) {
    ErrorCode ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace brel_detail

using namespace brel_detail;

// Owns the listening socket and the loop's thread. One thread runs the loop, so connections never
// run in parallel with each other; the store's mutex is there for other threads.
struct BrelService::Impl {
    // Shared with the handlers registered at the cgi service, so a handler still running keeps the
    // state alive.
    std::shared_ptr<Store> store = std::make_shared<Store>();
    CgiService* cgi = nullptr;
    // Connections' coroutines are destroyed with the loop; what they use is
    // declared before it.
    asio::io_context io;
    // Keeps run() from returning when no operation is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<Tcp::acceptor> acceptor;
    std::thread thread;
    bool stopped = false;

    awaitable<void> AcceptLoop() {
        for (;;) {
            ErrorCode error;
            Tcp::socket socket =
                co_await acceptor->async_accept(asio::redirect_error(use_awaitable, error));
            if (error) {
                // A closed or cancelled acceptor ends the loop; another error concerns a single
                // connection, and accepting goes on.
                if (!acceptor->is_open() || error == asio::error::operation_aborted) {
                    co_return;
                }
                continue;
            }
            // Replies are small and the client waits for each one, so they are sent without the
            // delay that gathers small writes.
            socket.set_option(Tcp::no_delay(true), error);
            asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
        }
    }

    // Reads a body of `length` bytes straight into `body`, in as large reads
    // as the socket gives. Uploads and the sink share it, so the reference
    // pays for its bytes what pieces pay.
    static awaitable<void> ReadBody(Tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                    std::size_t length, std::string& body, ErrorCode& error) {
        // With a reused buffer only growth beyond its old size is filled with zeros; the old bytes
        // are overwritten below.
        body.resize(length);
        // Reading the head may already have fetched part of the body. With a length of 1000 and
        // 300 bytes in the buffer, 300 are copied and consumed and the loop reads the other 700.
        std::size_t got = asio::buffer_copy(asio::buffer(body), buffer.data());
        buffer.consume(got);
        while (got < length && !error) {
            got += co_await socket.async_read_some(asio::buffer(body.data() + got, length - got),
                                                   asio::redirect_error(use_awaitable, error));
        }
    }

    // Handles the requests of one connection in turn until an error, a fault or a request without
    // keep-alive ends it. The store's mutex is never held across a co_await: the thread would go
    // on to another connection and could block on its own lock.
    awaitable<void> Serve(Tcp::socket socket) {
        // Lives across requests, as it may already hold the start of the next one.
        boost::beast::flat_buffer buffer;
        // The last upload's buffer, kept for the next on this connection.
        std::string spare;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // The parser checks an announced length against the limit while it
            // reads the head, so the head is read under the largest limit and
            // the path's own limit is applied here.
            parser.body_limit(kSinkBodyLimit);
            ErrorCode error;
            co_await http::async_read_header(socket, buffer, parser,
                                             asio::redirect_error(use_awaitable, error));
            if (error) {
                co_return;
            }
            bool sink = parser.get().target() == "/sink";
            // Only the sink may send a chunked or a large body; any other such request is ended by
            // closing, without a reply. A missing length counts as 0.
            if (!sink && (parser.chunked() || parser.content_length().value_or(0) >
                                                  kRequestBodyLimit)) {
                co_return;
            }
            std::string body;
            // True for a body of announced length not yet complete. The other cases, no body or a
            // chunked one for the sink, are left to the parser.
            bool read_whole = !parser.is_done() && !parser.chunked() && parser.content_length();
            if (read_whole) {
                body = std::move(spare);
                co_await ReadBody(socket, buffer, *parser.content_length(), body, error);
            } else {
                co_await http::async_read(socket, buffer, parser,
                                          asio::redirect_error(use_awaitable, error));
            }
            if (error) {
                co_return;
            }
            http::request<http::string_body> request = parser.release();
            if (read_whole) {
                request.body() = std::move(body);
            }
            bool keep_alive = request.keep_alive();
            std::string target(request.target());
            auto question = target.find('?');
            // Without a question mark the position is npos and the whole target is the path.
            std::string path = target.substr(0, question);
            std::string query = question == std::string::npos ? "" : target.substr(question + 1);

            // The sink is exempt, so it keeps its plain answers while a server error is set.
            std::optional<int> failing;
            if (!sink) {
                std::lock_guard lock(store->mutex);
                failing = store->ServerError(request, path, query);
            }
            if (failing) {
                // 12 is the length of the text that follows; the two have to change together.
                std::string text = Head(*failing, 12, keep_alive) + "server error";
                co_await asio::async_write(socket, asio::buffer(text),
                                           asio::redirect_error(use_awaitable, error));
            } else if (sink) {
                // A reference for benchmarks: takes any body and answers its size.
                std::string size = std::to_string(request.body().size());
                std::string text = Head(200, size.size(), keep_alive) + size;
                co_await asio::async_write(socket, asio::buffer(text),
                                           asio::redirect_error(use_awaitable, error));
            } else if (path.rfind("/brel_handler/", 0) == 0) {
                BrelPieceRecord record;
                record.path = path;
                record.query = query;
                record.host = std::string(request[http::field::host]);
                record.content_type = std::string(request[http::field::content_type]);
                record.content_length = std::string(request[http::field::content_length]);
                record.expect_headers = request.count(http::field::expect);
                record.expect = std::string(request[http::field::expect]);
                std::optional<std::pair<int, std::string>> reply;
                {
                    // One lock spans Piece and the push, since the index given to the checks must
                    // be that of this record.
                    std::lock_guard lock(store->mutex);
                    reply = store->Piece(request, record);
                    store->pieces.push_back(record);
                }
                // Kept so that the next piece need not allocate; the capacity test bounds what an
                // idle connection holds on to.
                if (request.body().capacity() <= kRequestBodyLimit) {
                    spare = std::move(request.body());
                }
                if (!reply) {
                    Reset(socket);
                    co_return;
                }
                // By now the store has the file as complete, so a test can look at it before the
                // client learns that the upload ended.
                if (record.completes && !co_await WaitWhileHoldingFileEnds()) {
                    co_return;
                }
                std::string text = Head(reply->first, reply->second.size(), keep_alive);
                text += reply->second;
                co_await asio::async_write(socket, asio::buffer(text),
                                           asio::redirect_error(use_awaitable, error));
            } else {
                // Any other path ends up here; an unknown one gets a 404. The plan's pointer keeps
                // the content alive during the writes, even if the store lets go of it.
                DownloadPlan plan = PlanDownload(request, path);
                const std::string* content = plan.content.get();
                const BrelDownloadFault& fault = plan.fault;
                // Closes in an orderly way before a single byte of the reply, unlike the reset
                // below, which comes after the head.
                if (plan.status == 200 && fault.kind == BrelDownloadFault::Kind::kDrop) {
                    socket.shutdown(Tcp::socket::shutdown_both, error);
                    co_return;
                }
                if (plan.status != 200) {
                    std::string text = Head(plan.status, 8, keep_alive) + "not here";
                    co_await asio::async_write(socket, asio::buffer(text),
                                               asio::redirect_error(use_awaitable, error));
                } else {
                    // Announces the full length even when a reset is to follow, so the client can
                    // tell that the body was cut short.
                    std::string head = Head(200, content->size(), keep_alive);
                    co_await asio::async_write(socket, asio::buffer(head),
                                               asio::redirect_error(use_awaitable, error));
                    if (!error && fault.kind == BrelDownloadFault::Kind::kReset) {
                        std::size_t count = std::min(fault.reset_after_bytes, content->size());
                        co_await asio::async_write(socket, asio::buffer(content->data(), count),
                                                   asio::redirect_error(use_awaitable, error));
                        Reset(socket);
                        co_return;
                    }
                    // At least one byte, or the loop would not advance. Ten bytes in chunks of 4
                    // go out as 4, 4 and 2; an empty file never enters the loop.
                    std::size_t chunk = fault.kind == BrelDownloadFault::Kind::kSlow
                                            ? std::max<std::size_t>(fault.chunk_bytes, 1)
                                            : content->size();
                    for (std::size_t at = 0; at < content->size() && !error; at += chunk) {
                        if (fault.kind == BrelDownloadFault::Kind::kSlow) {
                            // The delay comes before each chunk, the first included, so the client
                            // has the head before any of the content.
                            asio::steady_timer timer(io, fault.chunk_delay);
                            co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
                        }
                        std::size_t count = std::min(chunk, content->size() - at);
                        co_await asio::async_write(socket,
                                                   asio::buffer(content->data() + at, count),
                                                   asio::redirect_error(use_awaitable, error));
                    }
                }
            }
            if (error || !keep_alive) {
                co_return;
            }
        }
    }

    // False when the service stopped meanwhile.
    awaitable<bool> WaitWhileHoldingFileEnds() {
        // Makes this reply count once in held_file_ends, however often the loop goes round.
        bool counted = false;
        for (;;) {
            {
                std::lock_guard lock(store->mutex);
                if (!store->holding_file_ends) {
                    store->held_file_ends -= counted ? 1 : 0;
                    co_return true;
                }
                if (!counted) {
                    ++store->held_file_ends;
                    counted = true;
                }
            }
            ErrorCode error;
            // Polls every 5 milliseconds with the mutex released, so other connections are served
            // while this one waits.
            asio::steady_timer timer(io, std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
            if (error) {
                co_return false;
            }
        }
    }

    struct DownloadPlan {
        int status = 404;
        std::shared_ptr<const std::string> content;
        BrelDownloadFault fault;
    };

    // What a GET of a download path gets; recorded.
    DownloadPlan PlanDownload(const http::request<http::string_body>& request,
                              const std::string& path) {
        BrelDownloadRecord record;
        record.path = path;
        record.cookie_headers = request.count(http::field::cookie);
        record.cookie = std::string(request[http::field::cookie]);
        std::shared_ptr<const std::string> content;
        BrelDownloadFault fault;
        {
            std::lock_guard lock(store->mutex);
            bool with_cookie = path.rfind("/brel/", 0) == 0;
            bool plain = path.rfind("/url/", 0) == 0;
            // "/brel/brel-mail-1" gives "brel-mail-1". Without a second slash npos + 1 wraps to 0
            // and the whole path is looked up, which matches no mail id.
            std::string mail_id = path.substr(path.find('/', 1) + 1);
            auto found = store->files.find(mail_id);
            if (found != store->files.end()) {
                // Comes before the test of `finished`, which a failed check resets, so content
                // with wrong digests is never served.
                found->second.SettleChecks(store->pieces);
            }
            record.status = 404;
            if (request.method() == http::verb::get && (with_cookie || plain) &&
                found != store->files.end() && found->second.finished) {
                record.status = 200;
                if (with_cookie) {
                    std::string expected = store->cookie_override ? *store->cookie_override
                                                                  : found->second.cookie;
                    std::vector<std::string> sent = CookiePairs(record.cookie);
                    // Every expected pair must be among those sent; order and additional pairs do
                    // not matter. With "a=1; b=2" expected, "b=2; c=3; a=1" passes and "a=1" alone
                    // gets 403.
                    for (const std::string& pair : CookiePairs(expected)) {
                        if (std::find(sent.begin(), sent.end(), pair) == sent.end()) {
                            record.status = 403;
                        }
                    }
                }
                content = found->second.finished;
            }
            // A fault is spent only on a download that would have succeeded; a 403 or 404 leaves
            // its count untouched.
            if (record.status == 200 && store->download_fault.kind != BrelDownloadFault::Kind::kNone &&
                store->download_fault.times > 0) {
                fault = store->download_fault;
                --store->download_fault.times;
                if (fault.kind == BrelDownloadFault::Kind::kNotFound) {
                    record.status = 404;
                }
            }
            // A dropped or reset download is recorded as 200, the status it was planned with.
            store->downloads.push_back(record);
        }
        return {record.status, content, fault};
    }
};

// The socket is bound and listening before the thread starts, so a client may connect as soon as
// the constructor returns. `cgi` is kept by pointer and must outlive the service.
BrelService::BrelService(CgiService& cgi, BrelServiceOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->cgi = &cgi;
    Tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    impl_->acceptor = std::make_unique<Tcp::acceptor>(impl_->io);
    impl_->acceptor->open(endpoint.protocol());
    impl_->acceptor->set_option(Tcp::acceptor::reuse_address(true));
    impl_->acceptor->bind(endpoint);
    impl_->acceptor->listen();
    // Read back from the socket because port 0 lets the system choose. No lock is needed, as
    // neither the thread nor the handlers exist yet.
    impl_->store->port = impl_->acceptor->local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->AcceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] {
        // Named so that profiles and benchmarks tell the service from its client.
        ::pthread_setname_np(::pthread_self(), "brel-peer");
        impl->io.run();
    });

    std::shared_ptr<Store> store = impl_->store;
    cgi.SetServedHandler("tq_brelcreate",
                         [store](const CgiRecord& record) { return store->Create(record); });
    cgi.SetServedHandler("tq_brel_down_url",
                         [store](const CgiRecord& record) { return store->DownloadUrl(record); });
}

BrelService::~BrelService() {
    // The handlers go first, so that no address is handed out for a server that is about to stop.
    impl_->cgi->SetServedHandler("tq_brelcreate", nullptr);
    impl_->cgi->SetServedHandler("tq_brel_down_url", nullptr);
    Stop();
}

// May be called more than once. Files and records remain readable afterwards, as the store is left
// alone.
void BrelService::Stop() {
    if (impl_->stopped) {
        return;
    }
    impl_->stopped = true;
    impl_->work.reset();
    // Makes run() return without finishing what is pending; suspended connections are destroyed
    // together with the loop.
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    // Closed after the join, when the loop's thread can no longer be using it.
    impl_->acceptor.reset();
}

double BrelService::CpuSeconds() const {
    // A digest thread adds its time only when it ends, so an upload whose checks are not settled
    // yet is missing here.
    double total = impl_->store->digest_cpu_ns.load() / 1e9;
    // The loop's thread can be measured only while it exists; after Stop the total is the digest
    // time alone.
    if (impl_->thread.joinable()) {
        total += ThreadCpuSeconds(impl_->thread.native_handle());
    }
    return total;
}

std::uint16_t BrelService::port() const {
    std::lock_guard lock(impl_->store->mutex);
    return impl_->store->port;
}

std::string BrelService::upload_address() const {
    // Ignores the address override. port() takes the mutex itself, so this must not be called with
    // it held.
    return "127.0.0.1:" + std::to_string(port());
}

std::string BrelService::DownloadUrl(const std::string& mail_id) const {
    return "http://" + upload_address() + "/brel/" + mail_id;
}

std::string BrelService::PlainUrl(const std::string& mail_id) const {
    // Serves the same content as the other path but asks for no cookie.
    return "http://" + upload_address() + "/url/" + mail_id;
}

void BrelService::SetUploadAddressOverride(std::optional<std::string> address) {
    // Affects files already created too: from now on their packets must carry the new Host.
    std::lock_guard lock(impl_->store->mutex);
    impl_->store->address_override = std::move(address);
}

void BrelService::SetCookieOverride(std::optional<std::string> cookie) {
    std::lock_guard lock(impl_->store->mutex);
    impl_->store->cookie_override = std::move(cookie);
}

void BrelService::SetPieceFault(BrelPieceFault fault) {
    std::lock_guard lock(impl_->store->mutex);
    impl_->store->piece_fault = fault;
    // Starting again from zero makes after_pieces count from this call.
    impl_->store->pieces_seen = 0;
}

void BrelService::SetCreatedHook(std::function<void()> hook) {
    std::lock_guard lock(impl_->store->mutex);
    impl_->store->created_hook = std::move(hook);
}

void BrelService::SetDownloadFault(BrelDownloadFault fault) {
    std::lock_guard lock(impl_->store->mutex);
    impl_->store->download_fault = fault;
}

void BrelService::SetServerError(BrelServerError error) {
    std::lock_guard lock(impl_->store->mutex);
    // Only the setting is replaced; the counts of failed requests go on from where they were.
    impl_->store->server_error = error;
}

std::size_t BrelService::ServerErrorDownloads() const {
    std::lock_guard lock(impl_->store->mutex);
    return impl_->store->server_error_downloads;
}

std::size_t BrelService::ServerErrorPieces() const {
    std::lock_guard lock(impl_->store->mutex);
    return impl_->store->server_error_pieces;
}

void BrelService::SetHoldingFileEnds(bool holding) {
    std::lock_guard lock(impl_->store->mutex);
    // After switching it off, waiting replies notice within one poll interval, about 5
    // milliseconds.
    impl_->store->holding_file_ends = holding;
}

std::size_t BrelService::HeldFileEnds() const {
    std::lock_guard lock(impl_->store->mutex);
    return impl_->store->held_file_ends;
}

std::string BrelService::AddFile(const std::string& name, std::string content) {
    std::lock_guard lock(impl_->store->mutex);
    StoredFile& stored = impl_->store->NewFile(name);
    // Size and digests are taken before the content is moved away. No checks are attached, so the
    // file is complete and ready for download at once.
    stored.file.size = content.size();
    stored.md5 = Digest(content, EVP_md5());
    stored.sha = Digest(content, EVP_sha1());
    stored.file.complete = true;
    stored.finished = std::make_shared<const std::string>(std::move(content));
    return stored.file.mail_id;
}

std::optional<BrelStoredFile> BrelService::File(const std::string& mail_id) const {
    std::lock_guard lock(impl_->store->mutex);
    // Waits for outstanding digests, so a file reported as complete has passed them.
    impl_->store->SettleAll();
    auto found = impl_->store->files.find(mail_id);
    if (found == impl_->store->files.end()) {
        return std::nullopt;
    }
    return found->second.Snapshot();
}

std::vector<BrelStoredFile> BrelService::Files() const {
    std::lock_guard lock(impl_->store->mutex);
    impl_->store->SettleAll();
    std::vector<BrelStoredFile> files;
    // In the order of the ids as text, so "brel-mail-10" comes before "brel-mail-2".
    for (const auto& [mail_id, stored] : impl_->store->files) {
        files.push_back(stored.Snapshot());
    }
    return files;
}

std::vector<BrelPieceRecord> BrelService::Pieces() const {
    std::lock_guard lock(impl_->store->mutex);
    // A settlement can still turn an accepted record into a refused one, so it has to come before
    // the copy.
    impl_->store->SettleAll();
    return impl_->store->pieces;
}

std::vector<BrelDownloadRecord> BrelService::Downloads() const {
    std::lock_guard lock(impl_->store->mutex);
    return impl_->store->downloads;
}

void BrelService::ClearRecords() {
    // Clears the two lists only; the files, the set faults and the counters stay.
    std::lock_guard lock(impl_->store->mutex);
    impl_->store->pieces.clear();
    impl_->store->downloads.clear();
}

}  // namespace taliq::peer
