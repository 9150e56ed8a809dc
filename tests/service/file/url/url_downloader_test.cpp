/*
 * Downloads from plain addresses of the Brel test peer into a temporary folder and checks both the
 * four result codes and what is left on disk. The helper builds a downloader on the fixture's
 * session and runs it on the receive-file thread, returning once it has completed. Files and
 * faults have to be set on the peer before that call, since it blocks until the result is there.
 */
#include "service/file/url/url_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/file/transfer_fixture.h"
#include "support/log_capture.h"

namespace taliq {
namespace {

using logic::UrlDownloader;
using peer::BrelDownloadFault;
using test::Codes;
using test::CodesOf;

class UrlDownloaderTest : public test::TransferFixture {
protected:
    std::shared_ptr<logic::Result> Download(const std::string& url,
                                            const std::filesystem::path& path,
                                            logic::UrlDownloaderOptions options = {}) {
        // Run returns null when no completion comes in time, which is why the tests assert the
        // result before they read its codes.
        auto downloader = std::make_shared<UrlDownloader>(session_, url, options);
        downloader->SetPath(path);
        return Run(downloader, ReceiveFileThread());
    }
};

TEST_F(UrlDownloaderTest, DownloadsTheAddressedFile) {
    // 2097157 bytes, five past a round 2 MiB, so the last piece of the body does not fill a
    // power-of-two buffer.
    const std::string content = test::RandomBytes(2 * 1024 * 1024 + 5);
    std::string mail_id = brel_->AddFile("image.png", content);
    std::filesystem::path target = files_ / "image.png";
    // Has to exist before the download starts, or the "Begin" line checked below could be missed.
    test::LogCapture log;
    auto result = Download(brel_->PlainUrl(mail_id), target);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), Codes{});
    EXPECT_EQ(test::ReadFile(target), content);
    auto texts = log.Texts();
    auto has = [&](const std::string& part) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has(" Begin download url file. Url: " + brel_->PlainUrl(mail_id) + "."));
    EXPECT_TRUE(has(" Download succeeded."));
}

TEST_F(UrlDownloaderTest, NotFoundLeavesThePartialFileAndReportsTheStatus) {
    std::filesystem::path target = files_ / "missing.png";
    auto result = Download(brel_->PlainUrl("no-such-file"), target);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), (Codes{0, 0, 404, 0}));
    // The target is there although the server answered 404, so a caller must go by the codes and
    // not by the file's existence.
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(UrlDownloaderTest, ResetMidBodyIsAFailure) {
    const std::string content = test::RandomBytes(1024 * 1024);
    std::string mail_id = brel_->AddFile("reset.png", content);
    // The body is cut at 307200 of 1048576 bytes, so the target can already hold data when the
    // connection breaks.
    brel_->SetDownloadFault({BrelDownloadFault::Kind::kReset, 300 * 1024});
    auto result = Download(brel_->PlainUrl(mail_id), files_ / "reset.png");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_NE(result->transportError, 0);
}

TEST_F(UrlDownloaderTest, OnlyHttpAndHttpsAreFetched) {
    test::WriteFile(files_ / "secret.txt", "local secret");
    // The first address names a file that exists and the second a port that is listening, so
    // neither can fail merely because nothing is there.
    const std::vector<std::string> refused = {
        "file://" + (files_ / "secret.txt").string(),
        "ftp://127.0.0.1:" + std::to_string(brel_->port()) + "/x",
        "gopher://127.0.0.1/",
        "127.0.0.1/no-scheme",
        "",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        std::filesystem::path target = files_ / "refused.bin";
        auto result = Download(url, target);
        ASSERT_TRUE(result);
        // The transport code 1 is curl's number for an unsupported protocol. The target is not
        // even created, so the address is judged before the file is opened.
        EXPECT_EQ(CodesOf(*result), (Codes{0, 1, 0, 0}));
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_TRUE(UrlDownloader::IsAllowedUrl("HTTPS://host/x"));
    EXPECT_TRUE(UrlDownloader::IsAllowedUrl("http://host/x"));
    EXPECT_TRUE(brel_->Downloads().empty());
}

TEST_F(UrlDownloaderTest, BodyBeyondTheCapIsRefusedAndRemoved) {
    std::string mail_id = brel_->AddFile("huge.png", test::RandomBytes(300 * 1024));
    logic::UrlDownloaderOptions options;
    // The cap is 262144 bytes and the body 307200. Passing it is a local failure, code 1, and
    // unlike the 404 case the partial file is removed.
    options.max_size = 256 * 1024;
    std::filesystem::path target = files_ / "huge.png";
    auto result = Download(brel_->PlainUrl(mail_id), target, options);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), (Codes{1, 0, 0, 0}));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(UrlDownloaderTest, TargetThatCannotBeOpenedIsLogicThree) {
    std::string mail_id = brel_->AddFile("x.png", "x");
    auto result = Download(brel_->PlainUrl(mail_id), files_ / "no-such-dir" / "x.png");
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), (Codes{3, 0, 0, 0}));
    // The target is opened before any request goes out, so the peer sees no download and the
    // result says that the server was not called.
    EXPECT_EQ(result->GetValue<bool>(logic::kResultServerCalled), false);
    EXPECT_TRUE(brel_->Downloads().empty());
}

}  // namespace
}  // namespace taliq
