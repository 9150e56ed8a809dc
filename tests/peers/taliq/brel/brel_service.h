#pragma once

// The Brel large-file service of the Taliq test peer. It answers the cgi names
// "tq_brelcreate" and "tq_brel_down_url" through the peer's cgi service (so the
// session rules apply) and serves, on a listener of its own on loopback:
//
//   POST /brel_handler/<md5>?bmd5=<md5>   one upload packet; the reply names
//                                         the next offset or says "done"
//   GET  /brel/<mail id>                  a finished file, with its cookie
//   GET  /url/<mail id>                   the same file without a cookie, for
//                                         downloads of plain addresses
//   POST /sink                            any body up to 256 MiB, answered
//                                         with its size (a benchmark reference)
//
// The upload address it hands out is "127.0.0.1:<port>". Every packet is
// checked on its own terms: the URL's MD5 against the piece, the key, the
// file's SHA-1, its size, and the offset against what arrived so far; a
// finished file is checked against the MD5 and SHA-1 given at creation. The
// digests of appended pieces are taken off the replies' path, so that the
// peer does not set the pace of a benchmark; they are settled before a file,
// its download or the records are handed out, and a piece that failed is
// refused at the next packet.
//
//   peer::CgiPeer peer;
//   peer::BrelService brel(peer.cgi());
//   brel.SetPieceFault({BrelPieceFault::Kind::kRepeatOffset});

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/taliq/cgi_service.h"

namespace taliq::peer {

// How the piece handler misbehaves, from the piece numbered `after_pieces`
// (0 = the first) on.
struct BrelPieceFault {
    enum class Kind {
        kNone,
        kHeaderResultOne,  // the reply's header carries result 1
        kShortReply,       // a reply body of 8 bytes
        kRepeatOffset,     // the next offset stays the offset just received
        kOffsetPastEnd,    // the next offset is the file size plus one
        kCreep,            // one byte of progress per reply, never done
        kNotFound,         // HTTP 404
        kReset,            // the connection is reset without an answer
    };
    Kind kind = Kind::kNone;
    std::size_t after_pieces = 0;
    // How many pieces from there on it applies to.
    std::size_t times = SIZE_MAX;
};

// How a download misbehaves, for the next `times` downloads.
struct BrelDownloadFault {
    enum class Kind {
        kNone,
        kNotFound,  // HTTP 404 with a short body
        kReset,     // the head and `reset_after_bytes` bytes, then a reset
        kSlow,      // the body in chunks of `chunk_bytes`, `chunk_delay` apart
        kDrop,      // the connection closed without a byte of answer
    };
    Kind kind = Kind::kNone;
    std::size_t reset_after_bytes = 0;
    std::size_t chunk_bytes = 64 * 1024;
    std::chrono::milliseconds chunk_delay{0};
    std::size_t times = std::numeric_limits<std::size_t>::max();
};

// A service that is up but failing: every GET of a download path, every
// upload packet, or both, answered with `status` and a short body before
// anything of the request is looked at.
struct BrelServerError {
    bool downloads = false;
    bool pieces = false;
    int status = 503;
};

// One upload packet as the peer saw it.
struct BrelPieceRecord {
    std::string path;   // "/brel_handler/<md5>"
    std::string query;  // "bmd5=<md5>"
    std::string host;
    std::string content_type;
    std::string content_length;
    std::size_t expect_headers = 0;
    std::string expect;
    std::string mail_id;  // "" when the key matched no file
    std::uint64_t offset = 0;
    std::uint32_t piece_length = 0;
    std::size_t body_size = 0;
    bool accepted = false;
    std::string refusal;  // why a packet was refused ("server error": the knob's)
    // It completed its file: the reply says "done".
    bool completes = false;
};

// One GET of the download paths.
struct BrelDownloadRecord {
    std::string path;
    std::size_t cookie_headers = 0;
    std::string cookie;
    int status = 0;
};

// A file the service holds.
struct BrelStoredFile {
    std::string mail_id;
    std::string name;  // "pass" of the creation
    std::string user_path;
    std::uint64_t size = 0;
    std::string content;
    bool complete = false;
    std::string key_hex;  // the upload key handed out
    std::string cookie;   // the download cookie of the service's own making
};

struct BrelServiceOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

class BrelService {
public:
    // Starts the listener and takes over the two cgi names of `cgi`.
    explicit BrelService(CgiService& cgi, BrelServiceOptions options = {});
    ~BrelService();

    BrelService(const BrelService&) = delete;
    BrelService& operator=(const BrelService&) = delete;

    std::uint16_t port() const;
    // CPU seconds of the service's own threads so far (benchmarks).
    double CpuSeconds() const;
    // "127.0.0.1:<port>", the address "tq_brelcreate" hands out.
    std::string upload_address() const;
    std::string DownloadUrl(const std::string& mail_id) const;
    std::string PlainUrl(const std::string& mail_id) const;

    // Replaces the upload address handed out (an empty optional restores it).
    void SetUploadAddressOverride(std::optional<std::string> address);
    // Replaces the cookie handed out with downloads (empty optional: a cookie
    // of the service's own making, which the download must carry).
    void SetCookieOverride(std::optional<std::string> cookie);
    void SetPieceFault(BrelPieceFault fault);
    // Runs after "tq_brelcreate" made a file, before it is answered.
    void SetCreatedHook(std::function<void()> hook);
    void SetDownloadFault(BrelDownloadFault fault);
    // Applies to requests read from now on; BrelServerError() turns it off.
    // The answers are recorded: a download with its status, a packet with
    // the refusal "server error".
    void SetServerError(BrelServerError error);
    // Requests answered with the server error so far.
    std::size_t ServerErrorDownloads() const;
    std::size_t ServerErrorPieces() const;
    // true: the reply to the packet that completes a file waits until this is
    // set false again, so that an upload is under way for as long as a test
    // needs. The file is whole at the service meanwhile.
    void SetHoldingFileEnds(bool holding);
    // Replies that complete a file waiting now.
    std::size_t HeldFileEnds() const;

    // Makes a finished file, as if uploaded; returns its mail id.
    std::string AddFile(const std::string& name, std::string content);
    std::optional<BrelStoredFile> File(const std::string& mail_id) const;
    std::vector<BrelStoredFile> Files() const;

    std::vector<BrelPieceRecord> Pieces() const;
    std::vector<BrelDownloadRecord> Downloads() const;
    void ClearRecords();

    // Stops the listener and every connection; the destructor calls it.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace taliq::peer
