// Taliq messages into KELTO through the installed service: a conversation
// waiting on a slow attachment holds only itself; the other conversations'
// texts go in meanwhile, and its own later texts follow the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/bridge_harness.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

// Bounds only waits for what must happen.
constexpr std::chrono::milliseconds kReceivingLimit = std::chrono::seconds(90);

// The deliveries into KELTO in the peer's order: a text by its text, a file by
// "file:" and its name.
std::vector<std::string> DeliveryOrder(const peer::kelto::KeltoPeer& kelto) {
    std::vector<std::string> order;
    for (const auto& delivery : kelto.Deliveries()) {
        if ((delivery.operation == "SendMessage" || delivery.operation == "SendGroupMessage") &&
            delivery.arguments.size() > 3) {
            order.push_back(delivery.arguments[3].text);
        } else if ((delivery.operation == "SendFile" || delivery.operation == "SendGroupFile") &&
                   delivery.arguments.size() > 3) {
            // The path the file was sent from (SendFile) or its name.
            const std::string& path = delivery.arguments[3].text;
            order.push_back("file:" + path.substr(path.find_last_of('/') + 1));
        }
    }
    return order;
}

std::ptrdiff_t PositionOf(const std::vector<std::string>& order, const std::string& entry) {
    const auto it = std::find(order.begin(), order.end(), entry);
    return it == order.end() ? -1 : it - order.begin();
}

TEST(ReceivingE2eTest, ASlowAttachmentHoldsOnlyItsOwnConversation) {
    BridgeOptions options;
    options.program = KELTO_TALIQ_SERVICE_PROGRAM;
    BridgeHarness bridge(options);
    bridge.Start();
    ASSERT_EQ(bridge.WaitUntilReady(), "");

    // The document comes at 4 KiB a second: about 30 s for the whole of it
    // (the 60 s, shortened: the same is shown, and the download's
    // own total time-out stays far off).
    peer::BrelDownloadFault slow;
    slow.kind = peer::BrelDownloadFault::Kind::kSlow;
    slow.chunk_bytes = 4096;
    slow.chunk_delay = std::chrono::milliseconds(1000);
    slow.times = 1;
    bridge.brel().SetDownloadFault(slow);
    const std::string document(30 * 4096, 'd');
    bridge.TaliqWrites(
        bridge.TaliqFile("bob", {"alice"}, ConversationId(1), false, "slow.bin", document));
    ASSERT_TRUE(test::WaitUntil([&] { return !bridge.brel().Downloads().empty(); }, kReceivingLimit));

    bridge.TaliqWrites(
        BridgeHarness::TaliqText("bob", {"alice"}, ConversationId(1), "after the file"));
    for (int conversation = 2; conversation <= 4; ++conversation) {
        bridge.TaliqWrites(BridgeHarness::TaliqText("carol", {"dave"}, ConversationId(conversation),
                                                    "text " + std::to_string(conversation)));
    }
    // The three other conversations go in while the file still downloads.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            const auto order = DeliveryOrder(bridge.kelto());
            return PositionOf(order, "text 2") >= 0 && PositionOf(order, "text 3") >= 0 &&
                   PositionOf(order, "text 4") >= 0;
        },
        kReceivingLimit));
    auto order = DeliveryOrder(bridge.kelto());
    EXPECT_EQ(PositionOf(order, "file:slow.bin"), -1);
    EXPECT_EQ(PositionOf(order, "after the file"), -1);

    // Then the file, and only after it its conversation's next text.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return PositionOf(DeliveryOrder(bridge.kelto()), "after the file") >= 0; }, kReceivingLimit));
    order = DeliveryOrder(bridge.kelto());
    const auto file = PositionOf(order, "file:slow.bin");
    ASSERT_GE(file, 0);
    EXPECT_LT(file, PositionOf(order, "after the file"));
    EXPECT_EQ(order.size(), 5u);
    const auto files = bridge.KeltoFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].content, document);
    EXPECT_EQ(bridge.Stop(), 0);
}

}  // namespace
}  // namespace taliq::e2e
