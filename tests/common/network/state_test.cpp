/*
 * Checks process-wide network state: the proxy, the hosts and settings taken from the static
 * configuration, the record of failing ports, and the lowercase helpers. A proxy lookup answers
 * with the last value set on the instance, and before any set with what the loaded static
 * configuration holds. Instances and configuration are shared by the whole process, so a test that
 * needs a proxy or state instance creates a new one first, and a test that loads a configuration
 * resets it again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "common/base/config/static_config.h"
#include "common/base/proxy/proxy_config.h"
#include "common/network/network_settings.h"
#include "common/network/network_state.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

TEST(ProxyConfig, GetBeforeAnySetGivesTheBuiltInDefaults) {
    base::ResetStaticConfig();
    base::LoadStaticConfig(TALIQ_SHIPPED_STATIC_CONFIG);
    base::ProxyConfig::CreateInstance();
    std::string host, user, password;
    std::int32_t port = 0;
    ASSERT_TRUE(base::ProxyConfig::Instance()->Get(host, port, user, password));
    EXPECT_EQ(host, "proxy.taliq.com");
    EXPECT_EQ(port, 443);
    // A second, separate reader of the same file supplies the expected credentials, so they need
    // no copy in the test.
    base::StaticConfig shipped(TALIQ_SHIPPED_STATIC_CONFIG);
    ASSERT_TRUE(shipped.ReadKeyValueFile());
    EXPECT_EQ(user, shipped.GetString("ProxyUserName"));
    EXPECT_EQ(password, shipped.GetString("ProxyPassword"));
    // Two empty strings would also compare equal above; this shows that the key was really found.
    EXPECT_FALSE(user.empty());
    base::ResetStaticConfig();
}

// The built-in proxy credentials and the network settings come from the static
// configuration when it has them.
TEST(StaticSettings, ReplaceTheBuiltInDefaultsUntilAProxyIsSet) {
    test::TempDir dir;
    // The content also exercises the parser: a comment line, tab and space as separators, a key in
    // capitals, and a comma-separated list that must become two connect_to entries.
    test::WriteFile(
        dir / "StaticConfig",
        "# shipped values\n"
        "ProxyHost\tgate.example\n"
        "PROXYPORT 8443\n"
        "ProxyUserName someone\n"
        "ProxyPassword s3cret\n"
        "ConnectTo cgi.taliq.com:443:127.0.0.1:1234,proxycgi.taliq.com:443:127.0.0.1:1235\n"
        "CaBundleMd5 0123456789abcdef0123456789abcdef\n"
        "CgiHost cgi.example\n");
    base::LoadStaticConfig(dir / "StaticConfig");
    base::ProxyConfig::CreateInstance();
    auto config = base::ProxyConfig::Instance();
    std::string host, user, password;
    std::int32_t port = 0;
    config->Get(host, port, user, password);
    EXPECT_EQ(std::tie(host, port, user, password),
              std::make_tuple(std::string("gate.example"), 8443, std::string("someone"),
                              std::string("s3cret")));

    network::NetworkSettings settings = network::GetNetworkSettings();
    EXPECT_EQ(settings.connect_to,
              (std::vector<std::string>{"cgi.taliq.com:443:127.0.0.1:1234",
                                        "proxycgi.taliq.com:443:127.0.0.1:1235"}));
    EXPECT_EQ(settings.expected_ca_md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(network::GetCgiHost(), "cgi.example");
    // The file has no entry for this host, so the built-in name stays although the other host was
    // replaced: the fallback is made per value.
    EXPECT_EQ(network::GetProxyCgiHost(), "proxycgi.taliq.com");

    // The last Set wins over every default.
    config->Set("a.example", 8080, "u1", "p1");
    // Empty credentials count as set. They must replace the earlier pair and not bring back those
    // of the configuration.
    config->Set("b.example", 3128, "", "");
    config->Get(host, port, user, password);
    EXPECT_EQ(std::tie(host, port, user, password),
              std::make_tuple(std::string("b.example"), 3128, std::string(), std::string()));
    base::ResetStaticConfig();
    // A proxy that was set lives in the instance, so dropping the configuration does not touch it.
    config->Get(host, port, user, password);
    EXPECT_EQ(host, "b.example");

    network::SetNetworkSettings(network::NetworkSettings{{}, "", {"x:1:127.0.0.1:2"}});
    EXPECT_EQ(network::GetNetworkSettings().connect_to,
              std::vector<std::string>{"x:1:127.0.0.1:2"});
    // With the configuration reset, the host is the built-in one again.
    EXPECT_EQ(network::GetCgiHost(), "cgi.taliq.com");
}

TEST(NetworkState, FailureIsTrueExactlyWhileSomePortFails) {
    struct Step {
        std::int32_t port;
        bool failing;
        bool any_failure;
    };
    // Failure is kept per port. In the first sequence 443 fails and 8080 then succeeds, which must
    // not clear the failure; only the success of 443 does. The last sequence shows that success on
    // a port that never failed changes nothing.
    const std::vector<std::vector<Step>> sequences = {
        {{443, true, true}, {8080, false, true}, {443, false, false}},
        {{8080, true, true}, {443, false, true}, {8080, false, false}},
        {{443, false, false}, {443, true, true}, {443, true, true}},
    };
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        network::NetworkState::CreateInstance();
        auto state = network::NetworkState::Instance();
        EXPECT_TRUE(state->IsConnected()) << "sequence " << i;
        EXPECT_FALSE(state->HasFailure()) << "sequence " << i;
        for (const Step& step : sequences[i]) {
            state->SetPortState(step.port, step.failing);
            EXPECT_EQ(state->HasFailure(), step.any_failure)
                << "sequence " << i << " port " << step.port;
        }
    }
}

// Sessions on several threads finish at once: each change of the network is
// announced by exactly one of them.
TEST(NetworkState, ARaceOverOneChangeGivesItToOneCaller) {
    constexpr int kThreads = 8;
    for (bool failing : {true, false}) {
        network::NetworkState::CreateInstance();
        auto state = network::NetworkState::Instance();
        // To test the way back up, the network must first be down and that change already taken,
        // so that the recovery below is the only one left to announce.
        if (!failing) {
            state->SetPortState(443, true);
            ASSERT_EQ(state->TakeConnectedChange(), std::optional<bool>(false));
        }
        state->SetPortState(443, failing);
        std::atomic<int> ready{0};
        std::atomic<int> taken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                ++ready;
                // Spins until every thread has started, so that the calls overlap; otherwise early
                // threads could finish before the last one exists.
                while (ready.load() < kThreads) {
                }
                // The condition asks whether a change was handed out, not which one: a change to
                // disconnected holds false and still enters the branch.
                if (auto change = state->TakeConnectedChange()) {
                    EXPECT_EQ(*change, !failing);
                    ++taken;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(taken.load(), 1) << "failing " << failing;
        EXPECT_EQ(state->IsConnected(), !failing);
        EXPECT_EQ(state->TakeConnectedChange(), std::nullopt);
    }
}

TEST(TextFunctions, OnlyAsciiCapitalsChange) {
    // The characters @ and [ stand directly before A and after Z in ASCII, so a range that is off
    // by one would show here.
    EXPECT_EQ(base::ToLower("AbC-XYZ@[`]09"), "abc-xyz@[`]09");
    // UTF-8 bytes of "ÄÖ" and every byte >= 0x80 stay as they are.
    const std::string utf8 = "\xC3\x84\xC3\x96Z";
    EXPECT_EQ(base::ToLower(utf8), "\xC3\x84\xC3\x96z");
    std::string high;
    // The counter is an int because an 8-bit one could never exceed 0xFF and the loop would not
    // end.
    for (int c = 0x80; c <= 0xFF; ++c) {
        high += static_cast<char>(c);
    }
    EXPECT_EQ(base::ToLower(high), high);

    // All three non-ASCII letters have lowercase forms in Unicode, which a locale-aware conversion
    // could apply.
    EXPECT_EQ(base::ToLowerWide(u"AbZ\u00C4\u0130\u0410"), u"abz\u00C4\u0130\u0410");
}

}  // namespace
}  // namespace taliq
