/*
 * Pins down how a Result reports an outcome and carries values. Four separate codes decide
 * success, and the maker functions fill them from a logic code or from a network response. The
 * attached values are read back by exact key and exact type, and they have no influence on
 * success.
 */
#include "service/result/result.h"

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "common/network/response.h"
#include "common/protocol/model/taliq_file.h"

namespace taliq::logic {
namespace {

// Sets just the two fields in which the network cases differ; the rest of the response keeps its
// defaults.
std::shared_ptr<network::Response> MakeResponse(std::int32_t curl, std::int32_t status) {
    auto response = std::make_shared<network::Response>();
    response->curl_code = curl;
    response->http_status = status;
    return response;
}

// One row of the table: a finished result, the four codes it must hold and whether it counts as a
// success.
struct CodesCase {
    const char* name;
    std::shared_ptr<Result> result;
    std::int32_t code, transport, server, transfer;
    bool succeeded;
};

TEST(ResultTest, MakersSetTheirCodesAndSuccessNeedsAllFourZero) {
    // These two codes are set by hand on a plain result, to show that either of them alone is
    // enough to make it fail.
    auto cgiExpired = MakeResult();
    cgiExpired->serverStatus = -2;
    auto transferFailed = MakeResult();
    transferFailed->transferError = -21017;
    // A network result keeps both numbers of its response: curl code 28 with status 200 gives
    // transport 28 and server 200, and still fails. A null response has no numbers to copy, so it
    // is told apart by code 1 with the other three at 0.
    const CodesCase cases[] = {
        {"plain success", MakeResult(), 0, 0, 0, 0, true},
        {"error code 0", MakeErrorResult(0), 0, 0, 0, 0, true},
        {"logic failure", MakeErrorResult(kResultFileNotFound), 3, 0, 0, 0, false},
        {"never reached the server", MakeNetworkErrorResult(MakeResponse(7, 0)), 0, 7, 0, 0, false},
        {"HTTP 404", MakeNetworkErrorResult(MakeResponse(0, 404)), 0, 0, 404, 0, false},
        {"timed out after a status", MakeNetworkErrorResult(MakeResponse(28, 200)), 0, 28, 200, 0, false},
        {"no response at all", MakeNetworkErrorResult(nullptr), 1, 0, 0, 0, false},
        {"cgi -2", cgiExpired, 0, 0, -2, 0, false},
        {"transfer library", transferFailed, 0, 0, 0, -21017, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result->code, c.code);
        EXPECT_EQ(c.result->transportError, c.transport);
        EXPECT_EQ(c.result->serverStatus, c.server);
        EXPECT_EQ(c.result->transferError, c.transfer);
        EXPECT_EQ(c.result->Succeeded(), c.succeeded);
        EXPECT_TRUE(c.result->values.empty());
    }
}

TEST(ResultTest, MakersReturnDistinctObjects) {
    // Compares the shared pointers, not the contents. Callers change the result they get, as
    // cgiExpired does above, so one shared object would leak codes between them.
    EXPECT_NE(MakeResult(), MakeResult());
}

TEST(ResultTest, TypedReadsGiveNothingForAbsentOrOtherType) {
    auto result = MakeResult();
    result->SetValue(kResultFileId, std::string("id-1"));
    result->SetValue(kResultFileKey, std::string("key-1"));
    // 2 to the power of 40 does not fit in 32 bits, so a size narrowed on the way would show.
    result->SetValue(kResultFileSize, std::uint64_t{1} << 40);
    result->SetValue(kResultFileType, model::TaliqFile::kBrelFile);
    // The path goes in as wide text and is compared as narrow text below, so the check covers the
    // conversion of the accented letters too.
    result->SetValue(kResultFilePath, boost::filesystem::path(L"/tmp/d\u00e9j\u00e0.txt"));

    EXPECT_EQ(result->GetValue<std::string>(kResultFileId), "id-1");
    EXPECT_EQ(result->GetValue<std::string>(kResultFileKey), "key-1");
    EXPECT_EQ(result->GetValue<std::uint64_t>(kResultFileSize), std::uint64_t{1} << 40);
    EXPECT_EQ(result->GetValue<model::TaliqFile::Type>(kResultFileType), model::TaliqFile::kBrelFile);
    EXPECT_EQ(result->GetValue<boost::filesystem::path>(kResultFilePath)->filename().string(),
              "d\u00e9j\u00e0.txt");

    EXPECT_FALSE(result->GetValue<std::string>(kResultFileSize));
    EXPECT_FALSE(result->GetValue<std::int64_t>(kResultFileSize));    // signedness counts
    EXPECT_FALSE(result->GetValue<std::int32_t>(kResultFileType));    // the enum, not its int
    // The id was stored as std::string, and a read does not convert between string types.
    EXPECT_FALSE(result->GetValue<const char*>(kResultFileId));
    EXPECT_FALSE(result->GetValue<std::string>("fileid"));            // keys are exact
    EXPECT_FALSE(MakeResult()->GetValue<std::string>(kResultFileId));
    // Values do not change the success rule.
    EXPECT_TRUE(result->Succeeded());
}

TEST(ResultTest, AddingAKeyTwiceKeepsTheFirstValue) {
    auto result = MakeResult();
    result->SetValue(kResultFileId, std::string("first"));
    result->SetValue(kResultFileId, std::string("second"));
    result->SetValue(kResultFileId, std::uint64_t{7});  // another type does not replace it either
    EXPECT_EQ(result->values.size(), 1u);
    EXPECT_EQ(result->GetValue<std::string>(kResultFileId), "first");
}

TEST(ResultTest, KeysAreTheSharedNames) {
    EXPECT_STREQ(kResultFileId, "FileId");
    EXPECT_STREQ(kResultFileKey, "FileKey");
    EXPECT_STREQ(kResultFileSize, "FileSize");
    EXPECT_STREQ(kResultFileType, "FileType");
    EXPECT_STREQ(kResultFilePath, "FilePath");
}

}  // namespace
}  // namespace taliq::logic
