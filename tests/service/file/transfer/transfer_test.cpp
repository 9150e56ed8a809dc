/*
 * Checks three pieces a file transfer rests on, without a peer or a thread: the completion that
 * hands a result to its callback, the mapping of a cgi answer to a result's code fields, and a
 * target file that is opened, written and closed. The tests share no state. Local, transport and
 * server failures sit in separate fields of a result, so the checks look at the fields one by one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/network/cgi_session.h"
#include "common/network/response.h"
#include "common/protocol/cgi_response_package.h"
#include "service/file/transfer/cgi_result.h"
#include "service/file/transfer/file_transfer.h"
#include "service/file/transfer/target_file.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

TEST(TransferCompletionTest, OnlyTheFirstCompletionReachesTheCallback) {
    TransferCompletion completion;
    std::vector<std::int32_t> codes;
    completion.Set([&](const std::shared_ptr<Result>& result) { codes.push_back(result->code); });
    // The callback has to run before Complete returns, since codes is read below without a wait.
    completion.Complete(MakeErrorResult(3));
    completion.Complete(MakeResult());
    EXPECT_TRUE(completion.done());
    EXPECT_EQ(codes, std::vector<std::int32_t>{3});
}

TEST(CgiResultTest, CodesComeFromTheLayerThatFailed) {
    struct Case {
        const char* name;
        std::int32_t curl_code;
        std::int32_t http_status;
        bool has_package;
        std::int32_t package_error;
        std::int32_t transport;
        std::int32_t status;
    };
    // A package's error code wins over the HTTP status: -2 is reported although HTTP said 200.
    // Without a package the HTTP status is reported, as with 502, but 200 becomes
    // kCgiBodyDecodeError.
    const std::vector<Case> cases = {
        {"success", 0, 200, true, 0, 0, 0},
        {"cgi error", 0, 200, true, -2, 0, -2},
        {"transport error", 7, 0, false, 0, 7, 0},
        {"HTTP error", 0, 502, false, 0, 0, 502},
        {"200 without package", 0, 200, false, 0, 0, network::kCgiBodyDecodeError},
    };
    for (const Case& c : cases) {
        auto response = std::make_shared<network::Response>();
        response->curl_code = c.curl_code;
        response->http_status = c.http_status;
        std::shared_ptr<protocol::CgiResponsePackage> package;
        if (c.has_package) {
            package = std::make_shared<protocol::CgiResponsePackage>();
            package->error_code = c.package_error;
        }
        auto result = MakeCgiResult(response, package);
        EXPECT_EQ(result->code, 0) << c.name;
        EXPECT_EQ(result->transportError, c.transport) << c.name;
        EXPECT_EQ(result->serverStatus, c.status) << c.name;
        EXPECT_EQ(result->transferError, 0) << c.name;
        EXPECT_TRUE(result->values.empty()) << c.name;
    }
    // No response at all is never a success.
    EXPECT_FALSE(MakeCgiResult(nullptr, nullptr)->Succeeded());
}

TEST(TargetFileTest, TruncatesARegularFileAndReportsWhatCannotBeWritten) {
    test::TempDir dir("ktq-target");
    std::filesystem::path path = dir / "t.bin";
    // Longer than the next content: without truncation the file would read back as "newh older
    // content".
    test::WriteFile(path, "much older content");
    TargetFile target;
    std::error_code error;
    ASSERT_TRUE(target.Open(path, error)) << error.message();
    ASSERT_TRUE(target.Write("new", error));
    ASSERT_TRUE(target.Close(error));
    EXPECT_EQ(test::ReadFile(path), "new");
    EXPECT_FALSE(target.Write("more", error));
    // The device itself accepts writes, so the refusal has to come from the kind of file.
    EXPECT_FALSE(target.Open("/dev/null", error));
    EXPECT_FALSE(target.Open(dir.path(), error));
}

}  // namespace
}  // namespace taliq::logic
