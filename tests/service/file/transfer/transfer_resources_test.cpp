// What Brel transfers and downloads of plain addresses leave behind in the
// process, against the Taliq test peer: the HTTP session keeps finished
// connections for reuse (one per server here), so once a first round has made
// them, more rounds, failed ones among them, may hold nothing more.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/file/brel/brel_downloader.h"
#include "service/file/brel/brel_uploader.h"
#include "service/file/transfer_fixture.h"
#include "service/file/url/url_downloader.h"
#include "support/loopback_port.h"
#include "support/process_usage.h"
#include "support/wait.h"

namespace taliq {
namespace {

using peer::BrelDownloadFault;
using test::ProcessUsage;
using test::ReadProcessUsage;

class TransferResourcesTest : public test::TransferFixture {
protected:
    std::shared_ptr<logic::Result> Upload(const std::string& name, const std::string& content) {
        std::filesystem::path path = files_ / name;
        test::WriteFile(path, content);
        auto uploader = std::make_shared<logic::BrelUploader>(cgi_session_, session_);
        uploader->SetPath(path);
        return Run(uploader, SendFileThread());
    }
    std::shared_ptr<logic::Result> BrelDownload(const std::string& mail_id, std::size_t size,
                                                const std::string& name) {
        auto downloader =
            std::make_shared<logic::BrelDownloader>(cgi_session_, session_, mail_id, size);
        downloader->SetPath(files_ / name);
        return Run(downloader, ReceiveFileThread());
    }
    std::shared_ptr<logic::Result> UrlDownload(const std::string& url, const std::string& name) {
        auto downloader = std::make_shared<logic::UrlDownloader>(session_, url);
        downloader->SetPath(files_ / name);
        return Run(downloader, ReceiveFileThread());
    }

    // A file up to Brel, down again, and down by its plain address; each
    // arrives whole.
    void RoundTrip(const std::string& name) {
        const std::string content = test::RandomBytes(700000, static_cast<unsigned>(name.size()));
        auto up = Upload(name, content);
        ASSERT_TRUE(up);
        ASSERT_EQ(test::CodesOf(*up), test::Codes{});
        std::string mail_id = up->GetValue<std::string>(logic::kResultFileId).value_or("");
        auto stored = brel_->File(mail_id);
        ASSERT_TRUE(stored && stored->complete);
        EXPECT_TRUE(stored->content == content);
        auto down = BrelDownload(mail_id, content.size(), name + ".brel");
        ASSERT_TRUE(down);
        ASSERT_EQ(test::CodesOf(*down), test::Codes{});
        EXPECT_TRUE(test::ReadFile(files_ / (name + ".brel")) == content);
        auto plain = UrlDownload(brel_->PlainUrl(mail_id), name + ".url");
        ASSERT_TRUE(plain);
        ASSERT_EQ(test::CodesOf(*plain), test::Codes{});
        EXPECT_TRUE(test::ReadFile(files_ / (name + ".url")) == content);
    }

    // The same three, each failing: the upload's address and the plain
    // address reach nothing, the Brel download is reset mid-body.
    void FailedRound(const std::string& name, std::uint16_t refusing_port) {
        const std::string nowhere = "127.0.0.1:" + std::to_string(refusing_port);
        brel_->SetUploadAddressOverride(nowhere);
        auto up = Upload(name, test::RandomBytes(700000));
        brel_->SetUploadAddressOverride(std::nullopt);
        ASSERT_TRUE(up);
        EXPECT_NE(up->transportError, 0);
        std::string mail_id = brel_->AddFile(name, test::RandomBytes(700000));
        brel_->SetDownloadFault({BrelDownloadFault::Kind::kReset, 100000});
        auto down = BrelDownload(mail_id, 700000, name + ".brel");
        brel_->SetDownloadFault({});
        ASSERT_TRUE(down);
        EXPECT_NE(down->transportError, 0);
        auto plain = UrlDownload("http://" + nowhere + "/url/" + mail_id, name + ".url");
        ASSERT_TRUE(plain);
        EXPECT_NE(plain->transportError, 0);
    }
};

TEST_F(TransferResourcesTest, MoreRoundsOfBrelAndPlainTransfersHoldNothingMore) {
    RoundTrip("first");
    const ProcessUsage first = ReadProcessUsage();

    // Refuses every connect while it lives.
    const test::ReservedPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const ProcessUsage with_port = ReadProcessUsage();
    for (int i = 0; i < 4; ++i) {
        FailedRound("failed" + std::to_string(i), refusing.port());
        RoundTrip("again" + std::to_string(i));
    }
    ProcessUsage now = ReadProcessUsage();
    // Threads the transfers' libraries end after the completion (none are
    // expected) are given the common bound of a wait.
    EXPECT_TRUE(test::WaitUntil([&] {
        now = ReadProcessUsage();
        return now.own_threads() <= first.own_threads();
    })) << now << " against " << first << " after the first round";
    EXPECT_LE(now.eventfds, first.eventfds) << now;
    EXPECT_LE(now.descriptors, with_port.descriptors) << now << " against " << with_port;
    EXPECT_LE(now.sockets, with_port.sockets) << now << " against " << with_port;
}

}  // namespace
}  // namespace taliq
