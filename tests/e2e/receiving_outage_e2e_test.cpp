// The receiving side's retries through the installed service: the waits
// while KELTO is out of reach follow the static configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "e2e/arrival_tally.h"
#include "e2e/bridge_harness.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bounds only waits for what must happen.
constexpr milliseconds kReceivingOutageLimit = std::chrono::seconds(180);
// KELTO refusing a call because its server is not there.
constexpr std::int32_t kKeltoUnavailable = static_cast<std::int32_t>(0x800706BA);

std::unique_ptr<BridgeHarness> StartedBridge(int receive_retry_first_ms,
                                             int receive_retry_longest_ms) {
    BridgeOptions options;
    options.program = KELTO_TALIQ_SERVICE_PROGRAM;
    options.receive_retry_first_ms = receive_retry_first_ms;
    options.receive_retry_longest_ms = receive_retry_longest_ms;
    auto bridge = std::make_unique<BridgeHarness>(options);
    bridge->Start();
    const std::string missing = bridge->WaitUntilReady();
    EXPECT_EQ(missing, "");
    return missing.empty() ? std::move(bridge) : nullptr;
}

// ---- The receiving side's retry waits as configured ----

// KELTO away: the one delivery waiting is tried once after each wait, the
// waits growing from the configured first to the configured longest.
TEST(ReceivingRetrySettings, KeltoAwayIsTriedAgainOnTheConfiguredWaits) {
    const milliseconds first(100);
    const milliseconds longest(400);
    auto bridge = StartedBridge(static_cast<int>(first.count()), static_cast<int>(longest.count()));
    ASSERT_TRUE(bridge);
    bridge->kelto().FailNext("SendMessage", 1000000, kKeltoUnavailable);
    bridge->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, ConversationId(1), "for KELTO"));
    ASSERT_TRUE(bridge->kelto().WaitForCalls("SendMessage", 1, kReceivingOutageLimit));
    const auto first_try = Clock::now();
    // Tries at 0, 0.1, 0.3, 0.7, 1.1 s and every 0.4 s after; the shipped
    // 1 s to 60 s would make 3 in the same window (0, 1 and 3 s).
    const milliseconds window(5000);
    std::this_thread::sleep_until(first_try + window);
    const std::size_t tries = bridge->kelto().CallsOf("SendMessage").size();
    std::cout << "[ figures ] KELTO away, receiving retry " << first.count() << " ms to "
              << longest.count() << " ms: " << tries << " tries in the first " << window.count()
              << " ms" << std::endl;
    EXPECT_GE(tries, 8u);
    EXPECT_LE(tries, 15u);
    // KELTO back: delivered once.
    bridge->kelto().ClearFaults();
    ASSERT_TRUE(bridge->kelto().WaitForDeliveries(1, kReceivingOutageLimit));
    EXPECT_EQ(bridge->KeltoTextsByConversation(), (Texts{{ConversationId(1), {"for KELTO"}}}));
    EXPECT_EQ(bridge->Stop(), 0);
}

}  // namespace
}  // namespace taliq::e2e
