/*
 * Runs uploads and downloads against the loopback CDN server and checks the request that was
 * built, the codes in the result and the bytes stored or received. The fixture's tests make the
 * manager first and then call Configure, which logs in and waits for the rules; a transfer started
 * in between is parked until they arrive. FinishTransfer yields the result, which is asserted
 * before it is read, and a default Codes value stands for success. The log capture starts before
 * the manager is made, so that it also sees the manager's own lines.
 */
#include "service/file/cdn/cdn_transfer.h"

#include <gtest/gtest.h>

#include <regex>

#include "cdn/core/cdn_core.h"
#include "service/file/cdn_fixture.h"
#include "service/file/image_files.h"
#include "support/log_capture.h"

namespace taliq {
namespace {

using logic::CdnDownloader;
using logic::CdnUploader;
using test::Codes;
using test::CodesOf;
using test::FinishTransfer;

// regex_match must cover the whole text, so exactly 32 lowercase digits pass; a key with dashes or
// capitals does not.
bool IsHex32(const std::string& text) {
    return std::regex_match(text, std::regex("[0-9a-f]{32}"));
}

// Searches for a part because these lines have variable text around it, such as a status. A line
// that holds the part twice still counts once.
long LinesContaining(const std::vector<std::string>& texts, const std::string& part) {
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

class CdnTransferTest : public test::CdnFixture {
protected:
    // Uploads `image`, which must go up whole as its own thumbnail.
    void UploadAsItsOwnThumbnail(const std::filesystem::path& image,
                                 const logic::ThumbnailOptions& thumbnails = {}) {
        const std::string bytes = test::ReadFile(image);
        auto uploader = std::make_shared<CdnUploader>(cdn_, thumbnails);
        uploader->SetPath(image);
        uploader->SetIsImage(true);
        auto result = FinishTransfer(uploader, SendFileThread());
        // An ASSERT in a helper leaves only the helper: the calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), Codes{});
        // The request names the image itself as thumbnail, and no file may be left at the path a
        // made thumbnail would have had.
        EXPECT_EQ(uploader->request().thumbPath, image.string());
        EXPECT_FALSE(std::filesystem::exists(CdnUploader::ThumbnailPathFor(image)));
        auto file_id = result->GetValue<std::string>(logic::kResultFileId);
        ASSERT_TRUE(file_id);
        EXPECT_EQ(cdn_server_->storedFile(*file_id), bytes);
    }
};

// The second flag matters only when the first is true: (true, true) gives 1 and (true, false)
// gives 2, but both pairs that start with false give 5.
TEST(CdnTransferRulesTest, DownloadFileTypes) {
    EXPECT_EQ(CdnDownloader::FileTypeFor(true, true), 1);
    EXPECT_EQ(CdnDownloader::FileTypeFor(true, false), 2);
    EXPECT_EQ(CdnDownloader::FileTypeFor(false, true), 5);
    EXPECT_EQ(CdnDownloader::FileTypeFor(false, false), 5);
    EXPECT_EQ(CdnUploader::ThumbnailPathFor("/t/UploadFiles/x/AB12"), "/t/UploadFiles/x/AB12_thumb");
}

TEST_F(CdnTransferTest, AnImageGoesUpWithItsThumbnailOnceTheRulesArrive) {
    MakeCdnManager(CdnOptions());
    auto image = files_ / "AB12";
    // libvips picks the format from the suffix, so the image is written as AB12.jpg and then
    // renamed. The uploader thus gets a name without an extension and has to recognise the image
    // by its content.
    ASSERT_TRUE(test::WriteImage(image.string() + ".jpg", 1200, 800, {10, 120, 200}));
    std::filesystem::rename(image.string() + ".jpg", image);
    const std::string bytes = test::ReadFile(image);

    auto uploader = std::make_shared<CdnUploader>(cdn_);
    uploader->SetPath(image);
    uploader->SetIsImage(true);
    // Asked for before the rules: it waits for them.
    auto result = FinishTransfer(uploader, SendFileThread(), [&] {
        // One parked task shows that the upload is really waiting. Configure must run in here and
        // not earlier: with the rules already present the task would run at once and nothing would
        // be parked.
        EXPECT_EQ(cdn_->parked_tasks(), 1u);
        Configure();
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), Codes{});
    auto file_id = result->GetValue<std::string>(logic::kResultFileId);
    auto file_key = result->GetValue<std::string>(logic::kResultFileKey);
    ASSERT_TRUE(file_id && file_key);
    // The key in the result has 32 plain hex digits, while the request's fileKey, checked below,
    // is in the dashed 8-4-4-4-12 form. The two are different values and not interchangeable.
    EXPECT_TRUE(IsHex32(*file_key)) << *file_key;
    EXPECT_EQ(cdn_server_->storedFile(*file_id), bytes);

    const auto& request = uploader->request();
    EXPECT_EQ(request.fileType, 1);
    EXPECT_EQ(request.toUser, "Taliq");
    EXPECT_EQ(request.timeLimitA, 600);
    EXPECT_EQ(request.timeLimitB, 120);
    EXPECT_TRUE(std::regex_match(request.fileKey,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    // The request still holds the thumbnail's path after the transfer, but the file itself must be
    // gone by then: it lives only as long as the upload needs it.
    EXPECT_EQ(request.thumbPath, (files_ / "AB12_thumb").string());
    EXPECT_FALSE(std::filesystem::exists(files_ / "AB12_thumb"));
}

TEST_F(CdnTransferTest, AnImageWithoutAThumbnailIsItsOwnThumbnail) {
    test::LogCapture log;
    MakeCdnManager(CdnOptions());
    Configure();
    auto image = files_ / "CORRUPT";
    ASSERT_TRUE(test::WriteImage(files_ / "whole.jpg", 640, 480, {5, 5, 5}));
    std::string whole = test::ReadFile(files_ / "whole.jpg");
    // Half of a real JPEG still starts like an image, so the thumbnail fails on missing data and
    // not on an unknown format. The upload must send these damaged bytes unchanged.
    test::WriteFile(image, whole.substr(0, whole.size() / 2));

    UploadAsItsOwnThumbnail(image);

    std::vector<std::string> texts = log.Texts();
    // Exactly one of each: the failure is logged with its status, then the fallback, and neither
    // is repeated.
    EXPECT_EQ(LinesContaining(texts, "MakeThumbnail failed. Status: "), 1);
    EXPECT_EQ(LinesContaining(texts, " Create thumb failed, using original file instead."), 1);
}

TEST_F(CdnTransferTest, WithoutTheImageLibraryImagesGoUpAsTheirOwnThumbnails) {
    test::LogCapture log;
    MakeCdnManager(CdnOptions());
    Configure();
    logic::ThumbnailOptions thumbnails;
    // A name the loader cannot find stands in for a machine without the library. Only the uploader
    // gets it; WriteImage below still makes its images with the real one.
    thumbnails.library = "libtaliq-image-library-not-installed.so.1";
    // Two images are needed to tell a line logged once for the library from a line logged for each
    // image: the counts below are 1 and 2.
    for (const char* name : {"FIRST", "SECOND"}) {
        SCOPED_TRACE(name);
        auto image = files_ / name;
        ASSERT_TRUE(test::WriteImage(image.string() + ".png", 300, 200, {9, 90, 190}));
        std::filesystem::rename(image.string() + ".png", image);
        UploadAsItsOwnThumbnail(image, thumbnails);
    }

    // Why, once; then each image's own failure line, as for any image
    // without a thumbnail.
    std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(LinesContaining(texts, "[Thumbnail] Image library unavailable, images go without "
                                     "thumbnails: cannot open "
                                     "libtaliq-image-library-not-installed.so.1: "),
              1);
    EXPECT_EQ(LinesContaining(texts, "MakeThumbnail failed. Status: no image library: cannot "
                                     "open libtaliq-image-library-not-installed.so.1"),
              2);
    EXPECT_EQ(LinesContaining(texts, " Create thumb failed, using original file instead."), 2);
}

TEST_F(CdnTransferTest, AFileIsDownloadedByteExact) {
    MakeCdnManager(CdnOptions());
    Configure();
    const std::string plain = test::RandomBytes(300000, 11);
    cdn_server_->storeFile("fid-doc", plain);
    // The two flags at the end are both false, which is why the request carries file type 5 below.
    // The size passed in is that of the stored file, 300000, and must reach the request unchanged.
    auto downloader = std::make_shared<CdnDownloader>(
        cdn_, "fid-doc", "00112233445566778899aabbccddeeff", plain.size(), false, false);
    downloader->SetPath(files_ / "doc.bin");
    auto result = FinishTransfer(downloader, ReceiveFileThread());
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), Codes{});
    // A plain success adds no values. In particular kResultServerCalled is absent, which a refusal
    // made before any call sets to false.
    EXPECT_TRUE(result->values.empty());
    EXPECT_EQ(test::ReadFile(files_ / "doc.bin"), plain);
    EXPECT_EQ(downloader->request().fileType, 5);
    EXPECT_EQ(downloader->request().fileLength, 300000);
}

TEST_F(CdnTransferTest, RefusalsAndFailuresCarryTheLibraryCode) {
    MakeCdnManager(CdnOptions());
    Configure();
    // Unknown on the CDN: the task fails later.
    auto missing = std::make_shared<CdnDownloader>(cdn_, "fid-none",
                                                   "00112233445566778899aabbccddeeff", 100, true,
                                                   false);
    missing->SetPath(files_ / "none.bin");
    auto result = FinishTransfer(missing, ReceiveFileThread());
    ASSERT_TRUE(result);
    // A failure in the running task is reported in transferError while code stays 0, so a caller
    // that looks at code alone would take it for a success.
    EXPECT_NE(result->transferError, 0);
    EXPECT_EQ(result->code, 0);
    EXPECT_TRUE(result->values.empty()) << "the CDN was called";

    // Too large for the library's length field: refused, never wrapped.
    auto huge = std::make_shared<CdnDownloader>(cdn_, "fid-huge",
                                                "00112233445566778899aabbccddeeff",
                                                0x100000010ull, false, false);
    // 0x100000010 is 2^32 + 16. Cut to 32 bits it would become 16, and the file would be asked for
    // as one of 16 bytes.
    huge->SetPath(files_ / "huge.bin");
    result = FinishTransfer(huge, ReceiveFileThread());
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), (Codes{0, 0, 0, pbc::cdn::kCdnBadParameters}));
    // Refused before any call: an outage's try it held is not spent.
    EXPECT_EQ(result->GetValue<bool>(logic::kResultServerCalled), false);

    // A library that was shut down refuses at once.
    logic::CdnManager::Uninitialize();
    // The manager object is still alive and configured, so the transfer is not parked but gets as
    // far as the library's refusal. This has to be the last part of the test, as later transfers
    // would be refused too. TearDown shuts the library down again, so a second call must do no
    // harm.
    auto uploader = std::make_shared<CdnUploader>(cdn_);
    test::WriteFile(files_ / "plain", "plain");
    uploader->SetPath(files_ / "plain");
    result = FinishTransfer(uploader, SendFileThread());
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), (Codes{0, 0, 0, pbc::cdn::kCdnNotInited}));
    EXPECT_EQ(result->GetValue<bool>(logic::kResultServerCalled), false);
    // The request is filled in before the library refuses it, so it can be read even now. Without
    // SetIsImage the type is 5, as for downloads of files that are no images.
    EXPECT_EQ(uploader->request().fileType, 5);
}

}  // namespace
}  // namespace taliq
