#pragma once

// Uploads one local file to Brel, Taliq's large-file service: hashes the file,
// asks "tq_brelcreate" for an upload address, a mail id and an upload key,
// then posts the file in pieces of at most 512 KiB, one at a time, each
// waiting for the server's reply, which says "done" or where to continue.
//
// Upload is called on the send-file thread; the cgi and HTTP sessions answer
// on that same thread, so the uploader needs no lock. It completes exactly
// once; the file stays open from Upload to the completion.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/file/transfer/file_transfer.h"

namespace taliq::network {
class CgiSession;
class Session;
struct Request;
struct Response;
}  // namespace taliq::network

namespace taliq::protocol {
struct QueryBrelUploadConfigResponsePackage;
}  // namespace taliq::protocol

namespace taliq::logic {

struct BrelUploaderOptions {
    std::int32_t connect_timeout_ms = 10000;
    std::int32_t total_timeout_ms = 300000;
    std::int32_t low_speed_time = 30;
    // A server cannot keep an upload going for ever: replies in a row that do
    // not move the next offset beyond the furthest one so far, and pieces
    // beyond what the file needs, are both bounded.
    std::uint32_t max_replies_without_progress = 3;
    std::uint64_t extra_pieces = 4;
};

class BrelUploader : public FileUploader, public std::enable_shared_from_this<BrelUploader> {
public:
    // The file size travels in a 32-bit field of "tq_brelcreate".
    static constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;

    BrelUploader(std::shared_ptr<network::CgiSession> cgi_session,
                 std::shared_ptr<network::Session> session, BrelUploaderOptions options = {});
    ~BrelUploader() override;

    void Upload() override;

    // "http://<address>/brel_handler/<md5>?bmd5=<md5>", the piece's MD5 in
    // lower-case hexadecimal.
    static std::string BuildPieceUrl(const std::string& address, const std::string& piece);
    // Only host[:port]: no path, user, query, fragment or blanks can ride in.
    static bool IsValidUploadAddress(const std::string& address);
    // Pieces of at most 512 KiB that the file needs (1 for an empty file).
    static std::uint64_t PiecesNeeded(std::uint64_t file_size);

private:
    void OnQueryUploadConfig(
        const std::shared_ptr<network::Response>& response,
        const std::shared_ptr<protocol::QueryBrelUploadConfigResponsePackage>& package);
    // The packet of the piece at `offset` in `packet`, and the piece within
    // it; false when the piece cannot be read whole, an empty packet when it
    // cannot be encoded.
    bool MakeDataRequest(std::uint64_t offset, std::string& packet, std::string_view& piece);
    // Lower-case hexadecimal MD5 of the piece at `offset`.
    std::string PieceMd5(std::uint64_t offset, std::string_view piece) const;
    static std::string PieceUrl(const std::string& address, const std::string& md5);
    // The request of the piece at `offset`: its URL and body; null when the
    // piece cannot be read whole (`read_failed` set) or encoded.
    std::shared_ptr<network::Request> MakePieceRequest(std::uint64_t offset, bool& read_failed);
    void SendPiece(std::uint64_t offset);
    void OnPieceResponse(const std::shared_ptr<network::Response>& response);
    // Why the upload cannot go on at `next_offset`; "" when it can.
    std::string CheckNextOffset(std::uint64_t next_offset);
    void Finish(const std::shared_ptr<Result>& result);

    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<network::Session> session_;
    const BrelUploaderOptions options_;
    std::ifstream file_;
    std::string upload_address_;
    std::string mail_id_;
    std::string upload_key_;
    std::string sha1_;
    std::uint64_t file_size_ = 0;
    // Hexadecimal MD5 of each whole piece at its boundary, taken with the
    // file's digests; empty when that pass failed.
    std::vector<std::string> piece_md5s_;
    // The piece after the one in flight, read and hashed while that one is
    // on the wire; dropped when the reply names another offset.
    std::shared_ptr<network::Request> prepared_;
    std::uint64_t prepared_offset_ = 0;
    // Guards against a server that never finishes.
    std::uint64_t pieces_sent_ = 0;
    std::uint64_t furthest_offset_ = 0;
    std::uint32_t replies_without_progress_ = 0;
};

}  // namespace taliq::logic
