/*
 * Runs the Brel downloader against peers that play the CGI service and the file store. A download
 * first opens its target, then asks the CGI side for the url and cookie of a mail id, and last
 * fetches the body into the target; the tests break each of these steps in turn. `Download` runs
 * one transfer on the receiving thread and returns its result, which is compared with the target
 * on disk, the requests the peers recorded and the log. The rules for the cookie and the time-out
 * are checked without any transfer.
 */
#include "service/file/brel/brel_downloader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include "common/protocol/cgi/pb/brel.pb.h"
#include "service/file/brel/brel_uploader.h"
#include "service/file/transfer_fixture.h"
#include "support/log_capture.h"

namespace taliq {
namespace {

using logic::BrelDownloader;
using peer::BrelDownloadFault;
using test::Codes;
using test::CodesOf;

class BrelDownloaderTest : public test::TransferFixture {
protected:
    // `size` is the announced size, from which the total time-out follows. The pointer may be null
    // when no result came, so each test asserts it before reading the codes.
    std::shared_ptr<logic::Result> Download(const std::string& mail_id, std::uint64_t size,
                                            const std::filesystem::path& path,
                                            logic::BrelDownloaderOptions options = {}) {
        auto downloader =
            std::make_shared<BrelDownloader>(cgi_session_, session_, mail_id, size, options);
        downloader->SetPath(path);
        return Run(downloader, ReceiveFileThread());
    }
};

TEST(BrelDownloaderRulesTest, CookieGetsASemicolonOnlyWhenItHasNone) {
    struct Case {
        const char* cookie;
        const char* header;
    };
    // One semicolon anywhere is enough: "a=1; b=2" gets none at its end. An empty cookie stays
    // empty and does not become ";".
    const std::vector<Case> cases = {
        {"a=1", "a=1;"},
        {"a=1; b=2", "a=1; b=2"},
        {"a=1;", "a=1;"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrelDownloader::CookieHeaderValue(c.cookie), c.header) << c.cookie;
    }
}

TEST(BrelDownloaderRulesTest, TotalTimeOutFollowsTheAnnouncedSizeAndIsNeverBelowAMinute) {
    struct Case {
        std::uint64_t size;
        std::int32_t timeout_ms;
    };
    // The rows agree with one second for each full 5120 bytes, but at least 60: 1 MiB / 5120 =
    // 204.8, cut to 204 s, and 10 MiB gives 2048 s. The cap is the largest number of whole seconds
    // whose milliseconds fit a signed 32-bit field, 2147483 s.
    const std::vector<Case> cases = {
        {0, 0},                               // unknown size: none
        {3000, 60000},                        // q = 0
        {6000, 60000},                        // q = 1 would leave one second
        {1024 * 1024, 204000},                // 1 MiB
        {10 * 1024 * 1024, 2048000},          // 10 MiB
        {0xFFFFFFFFFFFFFFFFull, 2147483000},  // capped to what the field holds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrelDownloader::TotalTimeoutMs(c.size, {}), c.timeout_ms) << c.size;
    }
}

TEST_F(BrelDownloaderTest, DownloadsTheFileWithItsCookie) {
    // The odd 17 bytes keep the length off any round buffer size, so the last piece written is a
    // partial one.
    const std::string content = test::RandomBytes(3 * 1024 * 1024 + 17);
    std::string mail_id = brel_->AddFile("big.bin", content);
    std::filesystem::path target = files_ / "big.bin";
    test::WriteFile(target, "older and longer content that must go");

    auto result = Download(mail_id, content.size(), target);
    ASSERT_TRUE(result);
    // All zero means success; the 200 of a good answer is not carried into the result.
    EXPECT_EQ(CodesOf(*result), Codes{});
    EXPECT_EQ(test::ReadFile(target), content);

    auto queries = cgi_peer_->cgi().RecordsFor("tq_brel_down_url");
    ASSERT_EQ(queries.size(), 1u);
    brel::tq_BrelDownUrlReq request;
    ASSERT_TRUE(request.ParseFromString(queries[0].request.body));
    EXPECT_EQ(request.mailid(), mail_id);
    // The downloader is given no name besides the path, so this is the target's own file name.
    EXPECT_EQ(request.filename(), "big.bin");
    EXPECT_TRUE(request.use_tqbrelstore());

    auto downloads = brel_->Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].status, 200);
    EXPECT_EQ(downloads[0].cookie, brel_->File(mail_id)->cookie + ";");
}

TEST_F(BrelDownloaderTest, CookieHeaderAsTheServerGaveIt) {
    struct Case {
        const char* cookie;
        std::size_t headers;
        const char* sent;
    };
    const std::vector<Case> cases = {
        {"a=1", 1, "a=1;"},
        {"a=1; b=2", 1, "a=1; b=2"},
        {"", 0, ""},
    };
    std::string mail_id = brel_->AddFile("c.txt", "cookie test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        // The peer keeps its records between downloads; without this the count of one would fail
        // from the second row on.
        brel_->ClearRecords();
        brel_->SetCookieOverride(std::string(c.cookie));
        auto result = Download(mail_id, 11, files_ / "c.txt");
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), Codes{});
        auto downloads = brel_->Downloads();
        ASSERT_EQ(downloads.size(), 1u);
        // An empty cookie leaves the header out altogether instead of sending it without a value.
        EXPECT_EQ(downloads[0].cookie_headers, c.headers);
        EXPECT_EQ(downloads[0].cookie, c.sent);
    }
}

TEST_F(BrelDownloaderTest, FailedDownloadRemovesTheTarget) {
    struct Case {
        const char* name;
        BrelDownloadFault fault;
        bool transport_error;
        std::int32_t status;
    };
    // A 404 is a complete exchange, so it has a status and no transport error. A reset 700 KiB
    // into the 2 MiB body has both, as the 200 had already arrived. In either case the logic code
    // stays 0 and the partial or empty target is deleted.
    const std::vector<Case> cases = {
        {"HTTP 404", {BrelDownloadFault::Kind::kNotFound}, false, 404},
        {"reset in the middle of the body",
         {BrelDownloadFault::Kind::kReset, 700 * 1024}, true, 200},
    };
    const std::string content = test::RandomBytes(2 * 1024 * 1024);
    std::string mail_id = brel_->AddFile("f.bin", content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brel_->SetDownloadFault(c.fault);
        std::filesystem::path target = files_ / "f.bin";
        auto result = Download(mail_id, content.size(), target);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, 0);
        EXPECT_EQ(result->transportError != 0, c.transport_error) << result->transportError;
        EXPECT_EQ(result->serverStatus, c.status);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST_F(BrelDownloaderTest, RetryAfterAResetBeforeTheBodyStartsTheFileAfresh) {
    const std::string content = test::RandomBytes(1024 * 1024);
    std::string mail_id = brel_->AddFile("r.bin", content);
    BrelDownloadFault fault{BrelDownloadFault::Kind::kReset, 0};
    // Only the first attempt is reset, before any body byte. The peer then sees two downloads, and
    // the exact comparison of the file shows that the second attempt left nothing extra in it.
    fault.times = 1;
    brel_->SetDownloadFault(fault);
    std::filesystem::path target = files_ / "r.bin";
    auto result = Download(mail_id, content.size(), target);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), Codes{});
    EXPECT_EQ(brel_->Downloads().size(), 2u);
    EXPECT_EQ(test::ReadFile(target), content);
}

TEST_F(BrelDownloaderTest, SlowBodyPastTheTotalTimeOutFailsAndLeavesNothing) {
    const std::string content = test::RandomBytes(64 * 1024);
    std::string mail_id = brel_->AddFile("slow.bin", content);
    BrelDownloadFault fault{BrelDownloadFault::Kind::kSlow};
    fault.chunk_bytes = 4 * 1024;
    fault.chunk_delay = std::chrono::milliseconds(200);
    brel_->SetDownloadFault(fault);
    logic::BrelDownloaderOptions options;
    // At 1 MiB per second the 64 KiB would be allowed 0 s, so the minimum of 1 s applies. The body
    // comes as 16 pieces of 4 KiB with 200 ms each, about 3 s in all, and cannot finish in time.
    options.min_total_timeout_seconds = 1;
    options.bytes_per_second = 1024 * 1024;
    std::filesystem::path target = files_ / "slow.bin";
    auto result = Download(mail_id, content.size(), target, options);
    ASSERT_TRUE(result);
    // 28 is curl's time-out error; the status is 200 because the headers came before the time ran
    // out.
    EXPECT_EQ(CodesOf(*result), (Codes{0, 28, 200, 0}));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(BrelDownloaderTest, UrlNotObtainedKeepsTheEmptyTarget) {
    std::filesystem::path target = files_ / "unknown.bin";
    auto result = Download("no-such-mail", 10, target);
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), (Codes{0, 0, peer::kCgiBadRequest, 0}));
    // The target is created before the url is asked for and, unlike after a failed download, is
    // not removed when that request fails. An existing file is therefore no sign of success.
    ASSERT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    EXPECT_TRUE(brel_->Downloads().empty());
}

TEST_F(BrelDownloaderTest, TargetThatIsNotAPlainFileIsRefused) {
    std::string mail_id = brel_->AddFile("t.bin", "target test");
    std::filesystem::path folder = files_ / "folder";
    std::filesystem::create_directory(folder);
    std::filesystem::path victim = files_ / "victim.txt";
    test::WriteFile(victim, "keep me");
    std::filesystem::path link = files_ / "link.bin";
    std::filesystem::create_symlink(victim, link);
    std::filesystem::path fifo = files_ / "fifo";
    // Opening a fifo for writing normally waits for a reader, and there is none here, so the
    // downloader must refuse it without getting stuck.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each of these fails at opening the target, with logic code 3. Following the link would have
    // emptied `victim.txt`, which is read back at the end.
    for (const auto& target : {folder, link, fifo, files_ / "no-such-dir" / "x.bin"}) {
        SCOPED_TRACE(target.string());
        auto result = Download(mail_id, 11, target);
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), (Codes{3, 0, 0, 0}));
        // The value is optional and an absent one does not equal false, so the downloader must
        // have stored false explicitly. The `EXPECT_NE` in the write failure test accepts both
        // true and absent.
        EXPECT_EQ(result->GetValue<bool>(logic::kResultServerCalled), false);
    }
    EXPECT_EQ(test::ReadFile(victim), "keep me");
    // The target is checked before the first request, so none of the four rows reached the server.
    EXPECT_TRUE(cgi_peer_->cgi().RecordsFor("tq_brel_down_url").empty());
}

TEST_F(BrelDownloaderTest, WriteFailureIsLogicThreeAndRemovesTheFile) {
    const std::string content = test::RandomBytes(1024 * 1024);
    std::string mail_id = brel_->AddFile("w.bin", content);
    std::filesystem::path target = files_ / "w.bin";
    // Writes past 256 KiB fail with EFBIG instead of raising SIGXFSZ. This
    // test runs in a process of its own.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard one stays as it was, so the old limit can be set
    // again without special rights.
    limit.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    test::LogCapture log;
    auto result = Download(mail_id, content.size(), target);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_TRUE(result);
    // The local failure is reported alone: transport error and status stay 0 although part of the
    // 1 MiB had been received.
    EXPECT_EQ(CodesOf(*result), (Codes{3, 0, 0, 0}));
    // The same code as a target that cannot be opened, but Brel had
    // answered: it was asked.
    EXPECT_NE(result->GetValue<bool>(logic::kResultServerCalled), false);
    EXPECT_FALSE(std::filesystem::exists(target));
    auto texts = log.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        // 27 is EFBIG on Linux, the error of a write beyond the file size limit.
        return t.find(" Write file failed. Error: generic:27.") != std::string::npos;
    }));
}

TEST_F(BrelDownloaderTest, LogMasksTheCookie) {
    std::string mail_id = brel_->AddFile("l.bin", "log test");
    const std::string cookie = brel_->File(mail_id)->cookie;
    test::LogCapture log;
    auto result = Download(mail_id, 8, files_ / "l.bin");
    ASSERT_TRUE(result);
    ASSERT_EQ(CodesOf(*result), Codes{});
    auto texts = log.Texts();
    auto has = [&](const std::string& part) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has(" Begin downloading brel file. FileId: " + mail_id + ", Path: \"" +
                    (files_ / "l.bin").string() + "\"."));
    // The log shows the first four characters of the cookie and its length: one of 20 characters
    // would end in "***(20)".
    EXPECT_TRUE(has(" Fetch url succeeded. Url: " + brel_->DownloadUrl(mail_id) +
                    ", Cookie: " + cookie.substr(0, 4) + "***(" + std::to_string(cookie.size()) +
                    ")."));
    EXPECT_TRUE(has(" Download file succeeded."));
    // Looks through every captured line, not just the one about the url, since the cookie is also
    // used for the request itself.
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find(cookie), std::string::npos) << text;
    }
}

// Upload through the uploader, then download by the mail id it reported.
TEST_F(BrelDownloaderTest, RoundTripThroughThePeerKeepsEveryByte) {
    const std::string content = test::RandomBytes(5 * 1024 * 1024 + 4321, 11);
    std::filesystem::path source = files_ / "source.bin";
    test::WriteFile(source, content);
    auto uploader = std::make_shared<logic::BrelUploader>(cgi_session_, session_);
    uploader->SetPath(source);
    auto uploaded = Run(uploader, SendFileThread());
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(CodesOf(*uploaded), Codes{});
    // The id and the size come from the uploader's result and are all that the download below is
    // given, so this also checks that the two sides agree on them. Both are optional and asserted
    // before use.
    auto mail_id = uploaded->GetValue<std::string>(logic::kResultFileId);
    auto size = uploaded->GetValue<std::uint64_t>(logic::kResultFileSize);
    ASSERT_TRUE(mail_id);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, content.size());

    std::filesystem::path target = files_ / "copy.bin";
    auto downloaded = Download(*mail_id, *size, target);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(CodesOf(*downloaded), Codes{});
    EXPECT_EQ(test::ReadFile(target), content);
}

}  // namespace
}  // namespace taliq
