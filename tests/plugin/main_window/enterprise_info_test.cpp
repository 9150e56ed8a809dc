// The enterprise's name and number as the wizard reads them from the KELTO
// server's information through the SDK stand-in, against the KELTO peer.
#include "plugin/kelto_server/enterprise_info.h"

#include <gtest/gtest.h>

#include "common/kelto_sdk/kelto_sdk.h"
#include "peers/kelto/kelto_peer.h"

namespace taliq::ui {
namespace {

namespace sdk = platform::kelto;

// Each row gives the text, the attribute asked for and the expected value. The value is taken as
// it stands between the quotes, so the bare & in the first row comes back unchanged. A missing
// opening quote, a missing closing quote and an empty text give the same empty result as an
// attribute that is really empty, so a caller cannot tell these apart.
TEST(ServerInfoAttributeTest, TheValueRunsFromTheOpeningQuoteToTheNext) {
    const struct {
        const char* text;
        const char* attribute;
        const char* value;
    } cases[] = {
        {R"(<S EnterpriseName="甲 乙&丙" EnterpriseNumber="020-1"/>)", "EnterpriseName", "甲 乙&丙"},
        {R"(<S EnterpriseName="甲" EnterpriseNumber="020-1"/>)", "EnterpriseNumber", "020-1"},
        {R"(EnterpriseNumber="7")", "EnterpriseNumber", "7"},
        // Another attribute whose name ends alike is not it.
        {R"(<S XEnterpriseName="no" EnterpriseName="yes"/>)", "EnterpriseName", "yes"},
        {R"(<S EnterpriseName=""/>)", "EnterpriseName", ""},
        {R"(<S EnterpriseName="open)", "EnterpriseName", ""},
        {R"(<S EnterpriseName=unquoted/>)", "EnterpriseName", ""},
        {"", "EnterpriseName", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerInfoAttribute(c.text, c.attribute), c.value) << c.text;
    }
}

class EnterpriseInfoTest : public ::testing::Test {
protected:
    // The settings have to be in place before the first read, because the readers take no server
    // argument. ConnectTo() leads the connection to the peer, while the code under test still asks
    // for its usual address and port.
    void SetUp() override {
        sdk::SdkSettings settings;
        settings.connect_to = {peer_.ConnectTo()};
        settings.call_timeout = std::chrono::milliseconds(10000);
        sdk::SetSdkSettings(settings);
    }
    // The settings are shared by the whole process. Left in place, they would lead later tests to
    // a peer that ends with this fixture.
    void TearDown() override { sdk::ResetSdkSettings(); }

    peer::kelto::KeltoPeer peer_;
};

TEST_F(EnterpriseInfoTest, TheNameAndNumberComeFromTheServerInformation) {
    peer_.SetEnterprise("柯尔托 测试&企业", "020-8888 6666");
    EXPECT_EQ(GetEnterpriseName(), "柯尔托 测试&企业");
    EXPECT_EQ(GetEnterpriseNumber(), "020-8888 6666");
    // Each read is a root object of its own, pointed at the server first.
    const auto calls = peer_.Calls();
    // Only the operation names go into the comparison, which fixes their order. The arguments are
    // checked separately below.
    std::vector<std::string> operations;
    for (const auto& call : calls) operations.push_back(call.operation);
    EXPECT_EQ(operations, (std::vector<std::string>{"CreateRoot", "PutServerAddress", "PutServerPort", "GetServerInfo",
                                                    "CreateRoot", "PutServerAddress", "PutServerPort",
                                                    "GetServerInfo"}));
    // Calls 1 and 2 are the PutServerAddress and PutServerPort of the first read.
    EXPECT_EQ(calls[1].arguments[0].text, "127.0.0.1");
    EXPECT_EQ(calls[2].arguments[0].number, 8006);
}

TEST_F(EnterpriseInfoTest, AServerThatCannotTellGivesEmptyTexts) {
    const struct {
        const char* name;
        // Each arrangement affects one call only, and the single read that follows uses it up, so
        // no failure carries over into the next row.
        std::function<void(peer::kelto::KeltoPeer&)> arrange;
    } cases[] = {
        {"no root object", [](auto& p) { p.FailNext("CreateRoot", 1, sdk::kClassNotRegistered); }},
        {"the information fails", [](auto& p) { p.FailNext("GetServerInfo", 1, sdk::kEFail); }},
        {"without the attribute", [](auto& p) { p.AnswerNextWithText("GetServerInfo", "<ServerInfo Port=\"8006\"/>"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(peer_);
        EXPECT_EQ(GetEnterpriseName(), "");
    }
    // No server at all.
    sdk::SdkSettings nowhere;
    // The address and port asked for stay the same, but the connection is led to port 1, where no
    // server is expected. This replaces the whole settings object, so the timeout from SetUp no
    // longer applies either.
    nowhere.connect_to = {"127.0.0.1:8006:127.0.0.1:1"};
    sdk::SetSdkSettings(nowhere);
    EXPECT_EQ(GetEnterpriseNumber(), "");
}

}  // namespace
}  // namespace taliq::ui
