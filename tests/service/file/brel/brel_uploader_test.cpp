/*
 * Runs whole Brel uploads against a test peer and checks both ends: the codes and values in the
 * uploader's result, and the pieces, creation requests and files the peer recorded. An upload asks
 * for its configuration with tq_brelcreate, then sends pieces of up to 524288 bytes, taking the
 * next offset from each reply. Faults, scripted answers and hooks must be set before Upload, which
 * returns only with the result. In Codes, the first number is the logic error and the third the
 * server's status. The address and URL rules are tested without a peer.
 */
#include "service/file/brel/brel_uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/protocol/cgi/pb/brel.pb.h"
#include "common/base/log/log_text.h"
#include "service/file/transfer_fixture.h"
#include "support/log_capture.h"

namespace taliq {
namespace {

using logic::BrelUploader;
using peer::BrelPieceFault;
using test::Codes;
using test::CodesOf;

// The peers, the sessions and the files_ folder come from TransferFixture; this class adds ways to
// start an upload and to read back what was sent.
class BrelUploaderTest : public test::TransferFixture {
protected:
    // Makes a new uploader for each call, so no upload starts from an earlier one's state. The
    // path is set before the uploader is handed to Run.
    std::shared_ptr<BrelUploader> MakeUploader(const std::filesystem::path& path,
                                               logic::BrelUploaderOptions options = {}) {
        auto uploader = std::make_shared<BrelUploader>(cgi_session_, session_, options);
        uploader->SetPath(path);
        return uploader;
    }

    std::shared_ptr<logic::Result> Upload(const std::filesystem::path& path,
                                          logic::BrelUploaderOptions options = {}) {
        return Run(MakeUploader(path, options), SendFileThread());
    }

    // The peer's records cleared and `fault` set, then `path` uploaded.
    std::shared_ptr<logic::Result> UploadWithFault(const std::filesystem::path& path,
                                                   BrelPieceFault fault) {
        // Cases in a loop share one peer, so without this the pieces of an earlier case would be
        // counted in the next one's table.
        brel_->ClearRecords();
        brel_->SetPieceFault(fault);
        return Upload(path);
    }

    std::filesystem::path WriteTestFile(const std::string& name, const std::string& content) {
        std::filesystem::path path = files_ / name;
        test::WriteFile(path, content);
        return path;
    }

    // (offset, length) of every packet the peer received.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> PieceTable() {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> table;
        for (const auto& piece : brel_->Pieces()) {
            table.emplace_back(piece.offset, piece.piece_length);
        }
        return table;
    }
};

TEST_F(BrelUploaderTest, FileIsSentInPiecesTheServerConfirms) {
    // 1200000 = 2 * 524288 + 151424, which makes two full pieces and a short last one.
    const std::string content = test::RandomBytes(1200000);
    std::filesystem::path path = WriteTestFile("report.bin", content);

    auto result = Upload(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), Codes{});
    const auto pieces = brel_->Pieces();
    ASSERT_EQ(pieces.size(), 3u);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
        {0, 524288}, {524288, 524288}, {1048576, 151424}};
    EXPECT_EQ(PieceTable(), expected);
    for (const auto& piece : pieces) {
        EXPECT_TRUE(piece.accepted) << piece.refusal;
        EXPECT_EQ(piece.host, brel_->upload_address());
        EXPECT_EQ(piece.content_type, "application/octet-stream");
        EXPECT_EQ(piece.content_length, std::to_string(piece.body_size));
        EXPECT_EQ(piece.expect, "");
    }

    // The creation carried the file's name, path, digests and size.
    auto creates = cgi_peer_->cgi().RecordsFor("tq_brelcreate");
    ASSERT_EQ(creates.size(), 1u);
    brel::tq_BrelCreateFileReq request;
    ASSERT_TRUE(request.ParseFromString(creates[0].request.body));
    // The file's name travels in the field called pass, while userpath holds the whole path.
    EXPECT_EQ(request.pass(), "report.bin");
    EXPECT_EQ(request.userpath(), path.string());
    EXPECT_EQ(request.size(), content.size());
    // The request holds the digest as raw bytes, so it is turned into hexadecimal before the
    // comparison.
    EXPECT_EQ(base::HexText(request.md5()), peer::Md5Hex(content));

    // The mail id named by a piece leads to the stored file, and the file id in the result must be
    // that same id.
    auto stored = brel_->File(pieces[0].mail_id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->complete);
    EXPECT_EQ(stored->content, content);
    EXPECT_EQ(result->GetValue<std::string>(logic::kResultFileId), stored->mail_id);
    EXPECT_EQ(result->GetValue<std::uint64_t>(logic::kResultFileSize), content.size());
}

// A file without bytes still takes one packet, at offset 0 with length 0, which agrees with
// PiecesNeeded(0) being 1.
TEST_F(BrelUploaderTest, EmptyFileIsOneEmptyPiece) {
    auto result = Upload(WriteTestFile("empty.txt", ""));
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), Codes{});
    std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {{0, 0}};
    EXPECT_EQ(PieceTable(), expected);
    EXPECT_EQ(result->GetValue<std::uint64_t>(logic::kResultFileSize), 0u);
}

TEST_F(BrelUploaderTest, RepliesThatCannotBeFollowedEndTheUpload) {
    struct Case {
        const char* name;
        BrelPieceFault fault;
        Codes codes;
        std::size_t max_pieces;
    };
    // 3 pieces needed; at most 3 + 4 pieces are ever sent.
    const std::vector<Case> cases = {
        {"header result 1", {BrelPieceFault::Kind::kHeaderResultOne, 1}, {1, 0, 0, 0}, 2},
        {"reply body of 8 bytes", {BrelPieceFault::Kind::kShortReply, 0}, {1, 0, 0, 0}, 1},
        {"offset past the end", {BrelPieceFault::Kind::kOffsetPastEnd, 1}, {1, 0, 0, 0}, 2},
        {"same offset again and again", {BrelPieceFault::Kind::kRepeatOffset, 1}, {1, 0, 0, 0}, 5},
        {"one byte of progress per reply", {BrelPieceFault::Kind::kCreep, 0}, {1, 0, 0, 0}, 7},
        {"piece answered 404", {BrelPieceFault::Kind::kNotFound, 2}, {0, 0, 404, 0}, 3},
    };
    std::filesystem::path path = WriteTestFile("three-pieces.bin", test::RandomBytes(1200000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = UploadWithFault(path, c.fault);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), c.codes);
        // A failed upload must not hand out a file id, even though its creation had succeeded.
        EXPECT_FALSE(result->GetValue<std::string>(logic::kResultFileId));
        // The counts are upper limits, not exact numbers. At least one piece shows that the
        // failure came after the creation and not from it.
        EXPECT_LE(brel_->Pieces().size(), c.max_pieces);
        EXPECT_GE(brel_->Pieces().size(), 1u);
    }
}

TEST_F(BrelUploaderTest, ReplyNamingAnotherOffsetIsFollowedAndTheFileArrivesWhole) {
    struct Case {
        const char* name;
        BrelPieceFault fault;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> pieces;
    };
    // The third number limits the fault to one reply. In the second case the reply to the piece at
    // 524288 names 524289; a full piece goes out from there, the next reply leads back to 524288,
    // and the upload then goes on to 1048576.
    const std::vector<Case> cases = {
        // The second piece's reply asks for that piece again: the third piece,
        // already read ahead, must not go out in its place.
        {"same piece again",
         {BrelPieceFault::Kind::kRepeatOffset, 1, 1},
         {{0, 524288}, {524288, 524288}, {524288, 524288}, {1048576, 151424}}},
        // An offset off the pieces' boundaries: that piece's MD5 is not one
        // taken with the file's and is made from the bytes sent.
        {"one byte further",
         {BrelPieceFault::Kind::kCreep, 1, 1},
         {{0, 524288}, {524288, 524288}, {524289, 524288}, {524288, 524288}, {1048576, 151424}}},
    };
    const std::string content = test::RandomBytes(1200000);
    std::filesystem::path path = WriteTestFile("asked-again.bin", content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = UploadWithFault(path, c.fault);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->Succeeded());
        EXPECT_EQ(PieceTable(), c.pieces);
        // An empty refusal for the off-boundary piece too shows that its URL named the MD5 of the
        // bytes really sent.
        for (const auto& piece : brel_->Pieces()) {
            EXPECT_EQ(piece.refusal, "") << piece.offset;
        }
        auto mail_id = result->GetValue<std::string>(logic::kResultFileId);
        ASSERT_TRUE(mail_id);
        auto stored = brel_->File(*mail_id);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->complete);
        // Compared inside EXPECT_TRUE, so a mismatch does not print 1200000 bytes from each side.
        EXPECT_TRUE(stored->content == content);
    }
}

TEST_F(BrelUploaderTest, FileChangedAfterItsDigestsIsNotStoredAsUploaded) {
    // The pieces' MD5s are taken with the file's: bytes changed after that
    // no longer match the MD5 their URL names, and the server keeps nothing.
    const std::string content = test::RandomBytes(1200000);
    std::filesystem::path path = WriteTestFile("changed.bin", content);
    // The hook runs when the upload is created, after the digests and before the pieces are sent.
    // Byte 700000 lies in the second piece, 524288 to 1048575, and the size stays the same, so the
    // MD5 is what gives the change away.
    brel_->SetCreatedHook([&] {
        std::string changed = content;
        changed[700000] ^= 0x55;
        test::WriteFile(path, changed);
    });
    auto result = Upload(path);
    // The hook refers to locals of this test, so it is removed before a failing ASSERT can leave
    // the function.
    brel_->SetCreatedHook(nullptr);
    ASSERT_TRUE(result);
    const auto files = brel_->Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].complete);
    // Not even the unchanged first piece may remain as content.
    EXPECT_TRUE(files[0].content.empty());
    const auto pieces = brel_->Pieces();
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].refusal, "url md5");
    EXPECT_FALSE(pieces[1].accepted);
}

TEST_F(BrelUploaderTest, ConnectionResetMidUploadIsATransportFailure) {
    // 700000 bytes make two pieces, and the reset hits the second, index 1. The failure must show
    // as a transport error alone, with no logic code and no server status; which error number it
    // is stays open.
    brel_->SetPieceFault({BrelPieceFault::Kind::kReset, 1});
    auto result = Upload(WriteTestFile("reset.bin", test::RandomBytes(700000)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_NE(result->transportError, 0);
    EXPECT_EQ(result->serverStatus, 0);
}

TEST_F(BrelUploaderTest, FailedOrUnusableUploadConfigurationSendsNoPiece) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Codes codes;
    };
    // Builds a creation answer that is well-formed apart from the part a case spoils: bad
    // addresses come with a key of valid hexadecimal, and the bad key comes with the peer's own
    // address.
    auto data = [](const std::string& ip, const std::string& key) {
        brel::tq_BrelCreateFileRsp rsp;
        rsp.set_ip(ip);
        rsp.set_mailid("mail-x");
        rsp.set_key(key);
        return peer::CgiAnswer::Data(rsp);
    };
    const std::string address = brel_->upload_address();
    // A creation that fails keeps its number in the third place, whether it is the code -2 or the
    // HTTP status 500. One that succeeds but names an unusable address or key is logic error 1.
    const std::vector<Case> cases = {
        {"session key expired",
         [&] { cgi_peer_->cgi().Script("tq_brelcreate", peer::CgiAnswer::Code(-2)); },
         {0, 0, -2, 0}},
        {"HTTP 500", [&] { cgi_peer_->cgi().Script("tq_brelcreate", peer::CgiAnswer::Status(500)); },
         {0, 0, 500, 0}},
        {"address with a path",
         [&] { cgi_peer_->cgi().Script("tq_brelcreate", data(address + "/x", "00ff")); },
         {1, 0, 0, 0}},
        {"address with a user",
         [&] { cgi_peer_->cgi().Script("tq_brelcreate", data("me@" + address, "00ff")); },
         {1, 0, 0, 0}},
        {"address with a blank",
         [&] { cgi_peer_->cgi().Script("tq_brelcreate", data("127.0.0.1 :80", "00ff")); },
         {1, 0, 0, 0}},
        {"key that is not hexadecimal",
         [&] { cgi_peer_->cgi().Script("tq_brelcreate", data(address, "zz")); },
         {1, 0, 0, 0}},
    };
    std::filesystem::path path = WriteTestFile("config.bin", "some bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer must be scripted before the upload asks for its configuration.
        c.arrange();
        auto result = Upload(path);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), c.codes);
    }
    // Checked once after the loop: no records are cleared between the cases, so a piece sent by
    // any of them would show here.
    EXPECT_TRUE(brel_->Pieces().empty());
}

TEST_F(BrelUploaderTest, FileThatCannotBeOpenedIsLogicThree) {
    std::filesystem::path gone = WriteTestFile("gone.bin", "soon deleted");
    std::filesystem::remove(gone);
    std::filesystem::path folder = files_ / "a-folder";
    std::filesystem::create_directory(folder);
    std::filesystem::path dangling = files_ / "dangling";
    // The target does not exist, so the folder has an entry of this name but opening it fails.
    std::filesystem::create_symlink(files_ / "nowhere", dangling);
    for (const auto& path : {gone, folder, dangling}) {
        SCOPED_TRACE(path.string());
        auto result = Upload(path);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), (Codes{3, 0, 0, 0}));
        // Passes for an absent value as well as for false, unlike the test of the oversized file,
        // which asks for false itself.
        EXPECT_NE(result->GetValue<bool>(logic::kResultServerCalled), true);
    }
    // The file has to be opened before the creation, so the server hears nothing of these uploads.
    EXPECT_TRUE(cgi_peer_->cgi().RecordsFor("tq_brelcreate").empty());
}

// A file that cannot be read once its upload was made fails as a file that
// cannot be read at all (logic 3, the upload left incomplete at the server),
// but says that it called its server: an outage's try it held is spent, where
// one that could not be opened leaves it to the next waiting.
TEST_F(BrelUploaderTest, FileUnreadableOnceItsUploadWasMadeSaysItCalledItsServer) {
    struct Case {
        const char* name;
        std::uintmax_t shrunk_to;
        std::size_t pieces;
    };
    // The first piece needs bytes 0 to 524287: a file of 1000 bytes cannot fill it, so nothing is
    // sent. With 600000 bytes the first piece is read whole, but the second should reach 1048576
    // and cannot.
    const std::vector<Case> cases = {
        {"before its first piece", 1000, 0},
        {"after its first piece", 600000, 1},
    };
    const std::string content = test::RandomBytes(1200000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brel_->ClearRecords();
        // Written anew for each case, because the one before left the file cut short.
        std::filesystem::path path = WriteTestFile("shrinking.bin", content);
        brel_->SetCreatedHook([&] { std::filesystem::resize_file(path, c.shrunk_to); });
        auto result = Upload(path);
        // The hook refers to path and c, which end with this pass of the loop.
        brel_->SetCreatedHook(nullptr);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), (Codes{3, 0, 0, 0}));
        EXPECT_EQ(result->GetValue<bool>(logic::kResultServerCalled), true);
        EXPECT_EQ(brel_->Pieces().size(), c.pieces);
    }
    for (const auto& file : brel_->Files()) {
        EXPECT_FALSE(file.complete);
    }
}

// Refused before Brel is asked anything: it says it never called its server,
// so an outage's try it held goes to the next waiting.
TEST_F(BrelUploaderTest, FileTooLargeForTheSizeFieldIsRefusedUnread) {
    std::filesystem::path path = files_ / "sparse.bin";
    test::WriteFile(path, "");
    // Extends the file to 4294967296 bytes, one more than the largest 32-bit value, without
    // writing them one by one. The packet's split could still carry this size, so the refusal is a
    // rule of the uploader and not of the packet.
    std::filesystem::resize_file(path, 0x100000000ull);
    auto result = Upload(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), (Codes{1, 0, 0, 0}));
    EXPECT_EQ(result->GetValue<bool>(logic::kResultServerCalled), false);
    EXPECT_TRUE(cgi_peer_->cgi().RecordsFor("tq_brelcreate").empty());
}

TEST_F(BrelUploaderTest, LogShowsTheStepsWithoutTheKey) {
    // Must exist before the upload starts, or the first lines would be missed.
    test::LogCapture log;
    const std::string content = "hello brel";
    // In the log an ampersand or quote in the name gets an & before it, so a quote inside the name
    // cannot be taken for the end of the quoted path.
    auto result = Upload(WriteTestFile("log & \"name\".txt", content));
    ASSERT_TRUE(result);
    ASSERT_EQ(CodesOf(*result), Codes{});
    auto texts = log.Texts();
    auto has = [&](const std::string& part) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("[BrelUploader] 0x"));
    EXPECT_TRUE(has(" Begin uploading brel file. Path: \"" + files_.path().string() +
                    "/log && &\"name&\".txt\"."));
    EXPECT_TRUE(has(" Md5: " + peer::Md5Hex(content) + ", Size: 10."));
    EXPECT_TRUE(has(" Query upload config succeeded. UploadIp: " + brel_->upload_address() +
                    ", FileId: "));
    EXPECT_TRUE(has(" Upload succeeded."));
    // The key the peer handed out appears masked, never whole.
    auto files = brel_->Files();
    ASSERT_EQ(files.size(), 1u);
    // The key has 32 hexadecimal digits, of which the log shows the first 4, then *** and the
    // length: a key starting with 00ff appears as 00ff***(32).
    const std::string key = files[0].key_hex;
    ASSERT_EQ(key.size(), 32u);
    EXPECT_TRUE(has("FileKey: " + key.substr(0, 4) + "***(32)."));
    // Goes over all captured lines, since a masked key in one line does not rule out the whole key
    // in another.
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find(key), std::string::npos) << text;
    }
}

TEST(BrelUploaderRulesTest, UploadAddressIsHostAndPortOnly) {
    struct Case {
        const char* address;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},          {"127.0.0.1:8080", true},   {"brel.taliq.com", true},
        {"brel-1.taliq.com:80", true}, {"[::1]:80", true},        {"", false},
        {"host/path", false},          {"user@host", false},      {"host?x=1", false},
        {"host#frag", false},          {"host name", false},      {"host:", false},
        {"host:99999", false},         {"host:0", false},         {"host:80:81", false},
        {"host\r\nX: y", false},       {"[::1", false},           {"http://host", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrelUploader::IsValidUploadAddress(c.address), c.valid) << c.address;
    }
}

TEST(BrelUploaderRulesTest, PieceUrlCarriesThePiecesMd5Twice) {
    // The MD5 of abc is a well-known test value. It stands once in the path and once as bmd5, and
    // is made from the piece's bytes, not from the whole file's.
    EXPECT_EQ(BrelUploader::BuildPieceUrl("10.0.0.1:81", "abc"),
              "http://10.0.0.1:81/brel_handler/900150983cd24fb0d6963f7d28e17f72"
              "?bmd5=900150983cd24fb0d6963f7d28e17f72");
    // Rounds up to pieces of 524288 bytes, with a minimum of one: 524289 bytes need a second piece
    // for a single byte. The limit on pieces sent in one upload builds on this count, 3 + 4 for
    // 1200000 bytes.
    EXPECT_EQ(BrelUploader::PiecesNeeded(0), 1u);
    EXPECT_EQ(BrelUploader::PiecesNeeded(524288), 1u);
    EXPECT_EQ(BrelUploader::PiecesNeeded(524289), 2u);
    EXPECT_EQ(BrelUploader::PiecesNeeded(1200000), 3u);
}

}  // namespace
}  // namespace taliq
