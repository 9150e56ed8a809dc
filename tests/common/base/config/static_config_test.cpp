#include "common/base/config/static_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace taliq::base {
namespace {

class StaticConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ResetStaticConfig(); }
    void TearDown() override { ResetStaticConfig(); }

    void Load(const std::string& content) {
        test::WriteFile(file_, content);
        LoadStaticConfig(file_);
    }

    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "StaticConfig";
};

TEST_F(StaticConfigTest, FileDecidesTheSettings) {
    struct Case {
        const char* name;
        std::string content;
        std::int32_t delay, interval, check;
    };
    const Case cases[] = {
        {"comment, space, '=' joined, upper case with tabs",
         "# UploadAvatarDelaySeconds 5\nUploadAvatarDelaySeconds 300\n"
         "UploadAvatarIntervalSeconds=60\nCHECKFILESERVERINTERVALSECONDS\t\t900\n",
         300, 7200, 900},
        {"first key wins", "uploadavatardelayseconds 10\nUploadAvatarDelaySeconds 20\n", 10, 7200,
         1800},
        {"zero keeps the default", "UploadAvatarDelaySeconds 0\n", 180, 7200, 1800},
        {"negative keeps the default", "UploadAvatarDelaySeconds -20\n", 180, 7200, 1800},
        {"CR LF lines", "UploadAvatarDelaySeconds 300\r\nUploadAvatarIntervalSeconds 60\r\n", 300,
         60, 1800},
        {"indented, extra parts, no final line end",
         "   UploadAvatarIntervalSeconds   61   trailing words\n  # note\nUploadAvatarDelaySeconds "
         "7",
         7, 61, 1800},
        {"not plain numbers",
         "UploadAvatarDelaySeconds 12abc\nUploadAvatarIntervalSeconds "
         "99999999999\nCheckFileServerIntervalSeconds +30\n",
         180, 7200, 30},
        {"empty file", "", 180, 7200, 1800},
    };
    for (const auto& c : cases) {
        ResetStaticConfig();
        Load(c.content);
        EXPECT_EQ(GetUploadAvatarDelaySeconds(), c.delay) << c.name;
        EXPECT_EQ(GetUploadAvatarIntervalSeconds(), c.interval) << c.name;
        EXPECT_EQ(GetCheckFileServerIntervalSeconds(), c.check) << c.name;
    }
}

TEST_F(StaticConfigTest, MissingFileKeepsTheDefaults) {
    LoadStaticConfig(dir_ / "missing");
    EXPECT_EQ(GetUploadAvatarDelaySeconds(), 180);
    EXPECT_EQ(GetUploadAvatarIntervalSeconds(), 7200);
    EXPECT_EQ(GetCheckFileServerIntervalSeconds(), 1800);
    StaticConfig config(dir_ / "missing");
    EXPECT_FALSE(config.ReadKeyValueFile());
}

TEST_F(StaticConfigTest, ReaderKeepsTextValuesForOtherKeys) {
    test::WriteFile(file_,
                    "CgiHost   cgi.example.test\nConnectTo\thost:443:127.0.0.1:8443\n"
                    "Lonely\nEmpty \t\n");
    StaticConfig config(file_);
    ASSERT_TRUE(config.ReadKeyValueFile());
    EXPECT_EQ(config.GetString("cgihost"), "cgi.example.test");
    EXPECT_EQ(config.GetString("CONNECTTO"), "host:443:127.0.0.1:8443");
    EXPECT_EQ(config.GetString("Lonely"), "");
    EXPECT_EQ(config.GetInt("CgiHost"), 0);
    EXPECT_EQ(config.values().size(), 2u);

    LoadStaticConfig(file_);
    EXPECT_EQ(GetStaticConfigString("CgiHost"), "cgi.example.test");
    EXPECT_EQ(GetStaticConfigString("Absent", "fallback"), "fallback");
    EXPECT_EQ(GetStaticConfigInt("Absent", 15), 15);
}

}  // namespace
}  // namespace taliq::base
