#include "service/file/brel/brel_uploader.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/hash/md5.h"
#include "common/base/hash/sha1.h"
#include "common/base/log/log.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/request.h"
#include "common/network/response.h"
#include "common/network/session.h"
#include "common/protocol/brel_package.h"
#include "service/file/brel/brel_packet.h"
#include "service/file/transfer/cgi_result.h"
#include "common/base/log/log_text.h"
#include "service/util/secret_text.h"
#include "service/result/result.h"

namespace taliq::logic {

namespace {

constexpr std::size_t kHashBlockSize = protocol::kBrelMaxPieceSize;

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Bytes of a hexadecimal text; false for an odd length or a non-hex digit.
bool DecodeHex(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Blocks of one read of a file, each lent to every thread that hashes it
// before its buffer is read into again.
class SharedBlocks {
public:
    // Buffers of `block_size` bytes, made as the reader first needs them.
    explicit SharedBlocks(std::size_t block_size) : block_size_(block_size) {}
    SharedBlocks(const SharedBlocks&) = delete;
    SharedBlocks& operator=(const SharedBlocks&) = delete;

    // The threads that take every block, the reader among them; set before
    // the first block is published.
    void SetUsers(int users) {
        std::lock_guard lock(mutex_);
        users_ = users;
    }
    // The reader: the buffer for block `index`, once every user is done with
    // the block that was in it.
    char* Buffer(std::uint64_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % kSlots];
        changed_.wait(lock, [&] { return slot.users == 0; });
        if (!slot.data) {
            slot.data = std::make_unique_for_overwrite<char[]>(block_size_);
        }
        return slot.data.get();
    }
    void Publish(std::uint64_t index, std::size_t count) {
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[index % kSlots];
            slot.count = count;
            slot.users = users_;
            published_ = index + 1;
        }
        changed_.notify_all();
    }
    // No block follows those published.
    void End() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    // A user: block `index`; false when the blocks ended before it.
    bool Take(std::uint64_t index, std::string_view& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return published_ > index || ended_; });
        if (published_ <= index) {
            return false;
        }
        const Slot& slot = slots_[index % kSlots];
        block = std::string_view(slot.data.get(), slot.count);
        return true;
    }
    void Done(std::uint64_t index) {
        {
            std::lock_guard lock(mutex_);
            --slots_[index % kSlots].users;
        }
        changed_.notify_all();
    }

private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t count = 0;
        int users = 0;
    };

    const std::size_t block_size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[kSlots];
    int users_ = 1;
    std::uint64_t published_ = 0;
    bool ended_ = false;
};

// `work` on a thread of its own; no thread when none is to be had.
template <typename Work>
std::thread TryThread(Work work) {
    try {
        return std::thread(std::move(work));
    } catch (const std::system_error&) {
        return {};
    }
}

struct FileDigests {
    // None after a read error.
    std::optional<std::uint64_t> read;
    base::MD5 md5;
    base::SHA1 sha1;
    // Hexadecimal MD5 of each piece-sized block in order.
    std::vector<std::string> piece_md5s;
};

// The file's MD5 and SHA-1 and every piece's MD5 from one read of `in` in
// piece-sized blocks: reading and SHA-1 on one thread, the pieces' MD5s on
// another and the file's MD5 on this one, so that the whole takes about the
// time of one MD5. Without threads, this one does what they would.
void HashFile(std::ifstream& in, std::uint64_t size, FileDigests& out) {
    out.piece_md5s.reserve(static_cast<std::size_t>(BrelUploader::PiecesNeeded(size)));
    // A small file needs no buffer of a whole piece: its one block is its one
    // piece all the same.
    const std::size_t block_size =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kHashBlockSize));
    SharedBlocks blocks(block_size);
    auto hash_piece = [&](std::string_view block) {
        out.piece_md5s.push_back(base::MD5(block).HexDigest());
    };
    std::thread pieces = TryThread([&] {
        std::string_view block;
        for (std::uint64_t i = 0; blocks.Take(i, block); ++i) {
            hash_piece(block);
            blocks.Done(i);
        }
    });
    auto hash_here = [&](std::string_view block) {
        out.md5.Update(block.data(), block.size());
        if (!pieces.joinable()) {
            hash_piece(block);
        }
    };
    auto read = [&](bool here) {
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; in.is_open() && in; ++i) {
            char* buffer = blocks.Buffer(i);
            in.read(buffer, static_cast<std::streamsize>(block_size));
            std::size_t count = static_cast<std::size_t>(in.gcount());
            if (count == 0) {
                break;
            }
            blocks.Publish(i, count);
            out.sha1.Update(reinterpret_cast<const std::uint8_t*>(buffer),
                            static_cast<std::uint32_t>(count));
            if (here) {
                hash_here(std::string_view(buffer, count));
            }
            blocks.Done(i);
            total += count;
        }
        if (in.is_open() && !in.bad()) {
            out.read = total;
        }
        blocks.End();
    };
    int users = pieces.joinable() ? 2 : 1;
    blocks.SetUsers(users + 1);
    std::thread reader = TryThread([&] { read(false); });
    if (reader.joinable()) {
        std::string_view block;
        for (std::uint64_t i = 0; blocks.Take(i, block); ++i) {
            hash_here(block);
            blocks.Done(i);
        }
        reader.join();
    } else {
        blocks.SetUsers(users);
        read(true);
    }
    if (pieces.joinable()) {
        pieces.join();
    }
    in.clear();
}

}  // namespace

BrelUploader::BrelUploader(std::shared_ptr<network::CgiSession> cgi_session,
                           std::shared_ptr<network::Session> session, BrelUploaderOptions options)
    : cgi_session_(std::move(cgi_session)), session_(std::move(session)), options_(options) {}

BrelUploader::~BrelUploader() = default;

std::string BrelUploader::BuildPieceUrl(const std::string& address, const std::string& piece) {
    return PieceUrl(address, base::MD5(piece).HexDigest());
}

std::string BrelUploader::PieceUrl(const std::string& address, const std::string& md5) {
    return "http://" + address + "/brel_handler/" + md5 + "?bmd5=" + md5;
}

bool BrelUploader::IsValidUploadAddress(const std::string& address) {
    std::string host = address;
    std::string port;
    if (!address.empty() && address.front() == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = address.substr(1, close - 1);
        std::string rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
            if (port.empty()) {
                return false;
            }
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            })) {
            return false;
        }
    } else {
        std::size_t colon = address.find(':');
        if (colon != std::string::npos) {
            host = address.substr(0, colon);
            port = address.substr(colon + 1);
            if (port.empty()) {
                return false;
            }
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                       c == '_';
            })) {
            return false;
        }
    }
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    return port.empty() || (std::stoul(port) >= 1 && std::stoul(port) <= 65535);
}

std::uint64_t BrelUploader::PiecesNeeded(std::uint64_t file_size) {
    std::uint64_t pieces = file_size / protocol::kBrelMaxPieceSize +
                           (file_size % protocol::kBrelMaxPieceSize != 0 ? 1 : 0);
    return std::max<std::uint64_t>(pieces, 1);
}

void BrelUploader::Upload() {
    base::LogRecord() << "[BrelUploader] " << this
                      << " Begin uploading brel file. Path: " << base::QuotedPath(path()) << ".";

    std::error_code error;
    // A folder opens as a stream on Linux; only a regular file is uploaded.
    bool regular = std::filesystem::is_regular_file(path(), error);
    if (regular) {
        file_.open(path(), std::ios::binary);
    }
    if (!regular || !file_.is_open()) {
        base::LogRecord() << "[BrelUploader] " << this << " Open file failed.";
        Finish(MakeErrorResult(kResultFileNotFound));
        return;
    }

    // The size first: a file too large for the size field is refused before
    // it is read.
    std::uintmax_t size = std::filesystem::file_size(path(), error);
    if (error) {
        base::LogRecord() << "[BrelUploader] " << this
                          << " Get file size failed. Error: " << base::ErrorText(error) << ".";
        Finish(MakeErrorResult(kResultFileNotFound));
        return;
    }
    file_size_ = size;
    if (file_size_ > kMaxFileSize) {
        base::LogRecord() << "[BrelUploader] " << this
                          << " File too large for brel. Size: " << file_size_ << ".";
        // Refused before Brel is asked anything: an outage's try it held is
        // not spent on it.
        Finish(MakeUncalledErrorResult(kResultProcessFailed));
        return;
    }

    // One read of the file for both digests and the pieces' MD5s, so that no
    // piece is hashed again while the pieces travel.
    FileDigests digests;
    HashFile(file_, file_size_, digests);
    std::string md5_bytes;
    if (digests.read != file_size_ || !DecodeHex(digests.md5.HexDigest(), md5_bytes) ||
        md5_bytes.size() != 16) {
        base::LogRecord() << "[BrelUploader] " << this << " Calculate md5 failed.";
        Finish(MakeErrorResult(kResultMd5Failed));
        return;
    }
    digests.sha1.Final();
    std::uint8_t sha1_digest[20] = {};
    digests.sha1.GetHash(sha1_digest);
    sha1_.assign(reinterpret_cast<const char*>(sha1_digest), sizeof(sha1_digest));
    if (std::all_of(sha1_.begin(), sha1_.end(), [](char c) { return c == 0; })) {
        base::LogRecord() << "[BrelUploader] " << this << " Calculate sha1 failed.";
        Finish(MakeErrorResult(kResultSha1Failed));
        return;
    }
    piece_md5s_ = std::move(digests.piece_md5s);
    file_.clear();

    base::LogRecord() << "[BrelUploader] " << this << " Md5: " << base::HexText(md5_bytes)
                      << ", Size: " << file_size_ << ".";

    auto request = std::make_shared<protocol::QueryBrelUploadConfigRequestPackage>();
    request->pass = path().filename().string();
    request->userpath = path().string();
    request->md5 = md5_bytes;
    request->sha = sha1_;
    request->size = file_size_;
    cgi_session_->QueryBrelUploadConfig(
        request, [self = shared_from_this()](
                     const std::shared_ptr<network::Response>& response,
                     const std::shared_ptr<protocol::QueryBrelUploadConfigResponsePackage>& package) {
            self->OnQueryUploadConfig(response, package);
        });
}

void BrelUploader::OnQueryUploadConfig(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::QueryBrelUploadConfigResponsePackage>& package) {
    if (!response || response->curl_code != 0 || response->http_status != 200 || !package ||
        package->error_code != 0) {
        base::LogRecord() << "[BrelUploader] " << this << " Query upload config failed. "
                          << base::ServerTextForLog(network::FormatCgiResult(response, package)) << ".";
        Finish(MakeCgiResult(response, package));
        return;
    }
    base::LogRecord() << "[BrelUploader] " << this << " Query upload config succeeded. "
                      << "UploadIp: " << base::ServerTextForLog(package->ip) << ", "
                      << "FileId: " << base::ServerTextForLog(package->mailid) << ", "
                      << "FileKey: " << MaskSecret(package->key) << ".";
    // The address goes into the URL and the Host header as it stands.
    if (!IsValidUploadAddress(package->ip) || package->mailid.empty() ||
        !DecodeHex(package->key, upload_key_) || upload_key_.empty() ||
        upload_key_.size() > 0xFFFF) {
        base::LogRecord() << "[BrelUploader] " << this << " Upload config refused.";
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    upload_address_ = package->ip;
    mail_id_ = package->mailid;
    SendPiece(0);
}

bool BrelUploader::MakeDataRequest(std::uint64_t offset, std::string& packet,
                                   std::string_view& piece) {
    protocol::BrelUploadDataRequestPackage package;
    package.upload_key = upload_key_;
    package.sha1 = sha1_;
    package.file_size = file_size_;
    package.offset = offset;
    std::uint64_t length = std::min(protocol::kBrelMaxPieceSize, file_size_ - offset);
    // The piece is read into its place in the packet: no copy of it is made.
    packet = protocol::EncodeBrelUploadRequestHead(package, length, static_cast<std::size_t>(length));
    if (packet.empty()) {
        return true;
    }
    std::size_t head = packet.size();
    packet.resize(head + static_cast<std::size_t>(length));
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(packet.data() + head, static_cast<std::streamsize>(length));
    if (!file_ || static_cast<std::uint64_t>(file_.gcount()) != length) {
        return false;
    }
    piece = std::string_view(packet).substr(head);
    return true;
}

std::string BrelUploader::PieceMd5(std::uint64_t offset, std::string_view piece) const {
    // A whole piece at a piece boundary was hashed with the file; a piece
    // at another offset a server named is hashed now.
    std::uint64_t index = offset / protocol::kBrelMaxPieceSize;
    if (offset % protocol::kBrelMaxPieceSize == 0 && index < piece_md5s_.size() &&
        piece.size() == std::min(protocol::kBrelMaxPieceSize, file_size_ - offset)) {
        return piece_md5s_[static_cast<std::size_t>(index)];
    }
    return base::MD5(piece).HexDigest();
}

std::shared_ptr<network::Request> BrelUploader::MakePieceRequest(std::uint64_t offset,
                                                                bool& read_failed) {
    auto request = std::make_shared<network::Request>();
    std::string_view piece;
    read_failed = !MakeDataRequest(offset, request->body, piece);
    if (read_failed || request->body.empty()) {
        return nullptr;
    }
    request->url = PieceUrl(upload_address_, PieceMd5(offset, piece));
    request->headers.emplace("Content-Length", std::to_string(request->body.size()));
    request->headers.emplace("Content-Type", "application/octet-stream");
    request->headers.emplace("Expect", "");
    request->headers.emplace("Host", upload_address_);
    request->connect_timeout_ms = options_.connect_timeout_ms;
    request->total_timeout_ms = options_.total_timeout_ms;
    request->low_speed_time = options_.low_speed_time;
    return request;
}

void BrelUploader::SendPiece(std::uint64_t offset) {
    std::shared_ptr<network::Request> request;
    if (prepared_ && prepared_offset_ == offset) {
        request = std::move(prepared_);
    }
    prepared_.reset();
    if (!request) {
        bool read_failed = false;
        request = MakePieceRequest(offset, read_failed);
        if (read_failed) {
            base::LogRecord() << "[BrelUploader] " << this << " Read file failed. Offset: "
                              << offset << ".";
            // The same code as a file that could not be read at all, but the
            // upload had asked for its address, and maybe sent pieces: it
            // called its server.
            std::shared_ptr<Result> result = MakeErrorResult(kResultFileNotFound);
            result->SetValue(kResultServerCalled, true);
            Finish(result);
            return;
        }
        if (!request) {
            base::LogRecord() << "[BrelUploader] " << this << " Encode request package failed.";
            Finish(MakeErrorResult(kResultProcessFailed));
            return;
        }
    }
    ++pieces_sent_;
    std::uint64_t next = offset + std::min(protocol::kBrelMaxPieceSize, file_size_ - offset);
    session_->Send(request, [self = shared_from_this()](
                                const std::shared_ptr<network::Response>& response) {
        self->OnPieceResponse(response);
    });
    // The reply is posted to this thread, so it comes after this returns: the
    // next piece is made while this one travels. A failure here is met again,
    // and reported, when that piece is sent. On a thread the session cannot
    // post to, the reply may come at once on another: nothing is made ahead.
    if (next < file_size_ && file_.is_open() &&
        base::ThreadManager::Instance()->GetCurrentThread()) {
        bool read_failed = false;
        prepared_ = MakePieceRequest(next, read_failed);
        prepared_offset_ = next;
    }
}

void BrelUploader::OnPieceResponse(const std::shared_ptr<network::Response>& response) {
    if (response->curl_code != 0 || response->http_status != 200) {
        base::LogRecord() << "[BrelUploader] " << this << " Upload piece failed. "
                          << network::FormatResponseResult(response) << ".";
        Finish(MakeNetworkErrorResult(response));
        return;
    }
    std::shared_ptr<protocol::BrelUploadDataResponsePackage> reply =
        protocol::DecodeBrelUploadResponse(response->body);
    if (!reply) {
        base::LogRecord() << "[BrelUploader] " << this << " Decode response package failed.";
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    if (reply->done) {
        base::LogRecord() << "[BrelUploader] " << this << " Upload succeeded.";
        std::shared_ptr<Result> result = MakeResult();
        result->SetValue(kResultFileId, mail_id_);
        result->SetValue(kResultFileSize, file_size_);
        Finish(result);
        return;
    }
    std::string refusal = CheckNextOffset(reply->next_offset);
    if (!refusal.empty()) {
        base::LogRecord() << "[BrelUploader] " << this << " " << refusal
                          << " Offset: " << reply->next_offset << ", Size: " << file_size_
                          << ", Pieces: " << pieces_sent_ << ".";
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    SendPiece(reply->next_offset);
}

std::string BrelUploader::CheckNextOffset(std::uint64_t next_offset) {
    // Not done, yet nothing of the file is left at that offset.
    if (next_offset >= file_size_) {
        return "Next offset out of range.";
    }
    if (next_offset > furthest_offset_) {
        furthest_offset_ = next_offset;
        replies_without_progress_ = 0;
    } else if (++replies_without_progress_ > options_.max_replies_without_progress) {
        return "Upload makes no progress.";
    }
    if (pieces_sent_ >= PiecesNeeded(file_size_) + options_.extra_pieces) {
        return "Too many pieces.";
    }
    return {};
}

void BrelUploader::Finish(const std::shared_ptr<Result>& result) {
    prepared_.reset();
    piece_md5s_.clear();
    if (file_.is_open()) {
        file_.close();
    }
    Complete(result);
}

}  // namespace taliq::logic
