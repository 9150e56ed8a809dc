// What each transfer class completes with when its file server is up but
// answers every transfer with a failure of its own: Brel with an HTTP 5xx,
// the CDN with a retcode of the server's class. The failure classification
// reads these codes; the tests hold them as they stand.

#include <gtest/gtest.h>

#include <algorithm>

#include "service/file/brel/brel_downloader.h"
#include "service/file/brel/brel_uploader.h"
#include "service/file/cdn/cdn_transfer.h"
#include "service/file/cdn_fixture.h"

namespace taliq {
namespace {

using test::Codes;
using test::CodesOf;
using test::FinishTransfer;

enum class Direction { kDownload, kUpload };

const char* NameOf(Direction direction) {
    return direction == Direction::kDownload ? "download" : "upload";
}

// Brel needs no CDN rules: the cgi peer and the Brel service only.
class BrelServerErrorTest : public test::TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        mail_ = brel_->AddFile("brel-down.bin", test::RandomBytes(kSize, 6));
        test::WriteFile(UploadPath(), test::RandomBytes(700000, 7));
    }

    std::shared_ptr<logic::Result> Transfer(Direction direction) {
        if (direction == Direction::kUpload) {
            auto uploader = std::make_shared<logic::BrelUploader>(cgi_session_, session_);
            uploader->SetPath(UploadPath());
            return FinishTransfer(uploader, SendFileThread());
        }
        auto downloader =
            std::make_shared<logic::BrelDownloader>(cgi_session_, session_, mail_, kSize);
        downloader->SetPath(DownloadPath());
        return FinishTransfer(downloader, ReceiveFileThread());
    }

    std::size_t Errors(Direction direction) {
        return direction == Direction::kDownload ? brel_->ServerErrorDownloads()
                                                 : brel_->ServerErrorPieces();
    }
    std::size_t CgiCalls(Direction direction) {
        return cgi_peer_->cgi()
            .RecordsFor(direction == Direction::kDownload ? "tq_brel_down_url" : "tq_brelcreate")
            .size();
    }

    std::filesystem::path DownloadPath() const { return files_ / "brel-down.bin"; }
    std::filesystem::path UploadPath() const { return files_ / "brel-up.bin"; }

    static constexpr std::uint64_t kSize = 200000;
    std::string mail_;
};

class CdnServerErrorTest : public test::CdnFixture {
protected:
    void SetUp() override {
        CdnFixture::SetUp();
        MakeCdnManager(CdnOptions());
        Configure();
        cdn_server_->storeFile("fid-doc", test::RandomBytes(kSize, 4));
        test::WriteFile(UploadPath(), test::RandomBytes(300000, 5));
    }

    std::shared_ptr<logic::Result> Transfer(Direction direction) {
        if (direction == Direction::kUpload) {
            auto uploader = std::make_shared<logic::CdnUploader>(cdn_);
            uploader->SetPath(UploadPath());
            return FinishTransfer(uploader, SendFileThread());
        }
        auto downloader = std::make_shared<logic::CdnDownloader>(
            cdn_, "fid-doc", "00112233445566778899aabbccddeeff", kSize, false, false);
        downloader->SetPath(DownloadPath());
        return FinishTransfer(downloader, ReceiveFileThread());
    }

    std::int64_t Errors(Direction direction) {
        return direction == Direction::kDownload ? cdn_server_->serverErrorDownloads()
                                                 : cdn_server_->serverErrorUploads();
    }
    std::int64_t Packs(Direction direction) {
        auto packs = cdn_server_->packs();
        return std::count_if(packs.begin(), packs.end(), [&](const peer::CdnPackRecord& pack) {
            return pack.command.rfind(NameOf(direction), 0) == 0;
        });
    }

    // Files of a download under its target's name: the target and the
    // library's working file beside it.
    std::vector<std::string> DownloadLeftovers() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(files_.path())) {
            std::string name = entry.path().filename().string();
            if (name.rfind(DownloadPath().filename().string(), 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    std::filesystem::path DownloadPath() const { return files_ / "cdn-down.bin"; }
    std::filesystem::path UploadPath() const { return files_ / "cdn-up.bin"; }

    static constexpr std::uint64_t kSize = 300000;
};

TEST_F(BrelServerErrorTest, FailingWithA5xxGivesItsStatusAfterTheCgiCallSucceeded) {
    struct Case {
        Direction direction;
        int status;
    };
    const std::vector<Case> cases = {
        {Direction::kDownload, 503},
        {Direction::kDownload, 500},
        {Direction::kUpload, 503},
        {Direction::kUpload, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(NameOf(c.direction)) + " " + std::to_string(c.status));
        brel_->SetServerError({.downloads = true, .pieces = true, .status = c.status});
        std::size_t errors = Errors(c.direction);
        std::size_t cgi_calls = CgiCalls(c.direction);
        auto result = Transfer(c.direction);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), (Codes{0, 0, c.status, 0}));
        EXPECT_TRUE(result->values.empty());
        // One request: the session does not retry an answer, and an upload
        // stops at its first piece.
        EXPECT_EQ(Errors(c.direction), errors + 1);
        // The address (and key or cookie) came first, from a cgi call that
        // was answered.
        EXPECT_EQ(CgiCalls(c.direction), cgi_calls + 1);
        if (c.direction == Direction::kDownload) {
            // The error page's bytes, written into the target, go with it.
            EXPECT_FALSE(std::filesystem::exists(DownloadPath()));
        }
    }

    // Off again: the same transfers go through, and nothing more is counted.
    brel_->SetServerError({});
    for (Direction direction : {Direction::kDownload, Direction::kUpload}) {
        SCOPED_TRACE(NameOf(direction));
        std::size_t errors = Errors(direction);
        auto result = Transfer(direction);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), Codes{});
        EXPECT_EQ(Errors(direction), errors);
    }
    EXPECT_EQ(std::filesystem::file_size(DownloadPath()), kSize);
}

// The library reads the answer's body, never its status line: a 503 around
// the retcode changes nothing. The task ends at the first answer, with the
// retcode as it came.
TEST_F(CdnServerErrorTest, FailingWithItsServerRetcodeGivesTheRetcodeAtTheFirstAnswer) {
    struct Case {
        Direction direction;
        int status;
    };
    const std::vector<Case> cases = {
        {Direction::kDownload, 200},
        {Direction::kDownload, 503},
        {Direction::kUpload, 200},
        {Direction::kUpload, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(NameOf(c.direction)) + " " + std::to_string(c.status));
        cdn_server_->setServerErrors({.downloads = true, .uploads = true, .status = c.status});
        std::int64_t errors = Errors(c.direction);
        std::int64_t packs = Packs(c.direction);
        auto result = Transfer(c.direction);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), (Codes{0, 0, 0, peer::kCdnServerErrorRetcode}));
        EXPECT_TRUE(result->values.empty());
        EXPECT_EQ(Errors(c.direction), errors + 1);
        EXPECT_EQ(Packs(c.direction), packs + 1);
        EXPECT_EQ(DownloadLeftovers(), std::vector<std::string>{});
        EXPECT_EQ(cdn_server_->storedFileCount(), 1u);
    }

    cdn_server_->setServerErrors({});
    for (Direction direction : {Direction::kDownload, Direction::kUpload}) {
        SCOPED_TRACE(NameOf(direction));
        std::int64_t errors = Errors(direction);
        auto result = Transfer(direction);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), Codes{});
        EXPECT_EQ(Errors(direction), errors);
    }
    EXPECT_EQ(std::filesystem::file_size(DownloadPath()), kSize);
    EXPECT_EQ(cdn_server_->storedFileCount(), 2u);
}

// A bare 503 carries no "seq": the library drops the connection, tries
// elsewhere and sends the pack again, three times in all, then gives up
// with "no retries left". The waits between connection attempts are the
// library's (15 s and 20 s, about 55 s a round with this host set's three
// refusing addresses); shortened here.
TEST_F(CdnServerErrorTest, AnsweringABareStatusLineRunsOutOfPackRetries) {
    CdnNetConfig net = *cdnNetConfig();
    net.retryWaitMs = 20;
    net.retryWaitLongMs = 20;
    setCdnNetConfig(net);
    cdn_server_->setServerErrors(
        {.downloads = true, .uploads = true, .status = 503, .retcode = std::nullopt});
    for (Direction direction : {Direction::kDownload, Direction::kUpload}) {
        SCOPED_TRACE(NameOf(direction));
        std::int64_t errors = Errors(direction);
        auto result = Transfer(direction);
        ASSERT_TRUE(result);
        // -10000 minus the pack's "no retries left".
        EXPECT_EQ(CodesOf(*result), (Codes{0, 0, 0, -10003}));
        EXPECT_EQ(Errors(direction), errors + 3);
        EXPECT_EQ(DownloadLeftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace taliq
