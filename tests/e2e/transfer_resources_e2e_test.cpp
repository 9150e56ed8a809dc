// What the installed service holds, read from /proc/<pid>, after images have
// crossed both ways through the CDN: once a first image each way has made
// what stays (the image library's threads, pooled connections, the CDN
// library's spare handlers), ten more each way leave at most the rest of the
// spare handlers behind: a thread, an eventfd and a connection each.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "cdn/net/pack_service.h"
#include "e2e/bridge_harness.h"
#include "support/process_usage.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

using test::ProcessUsage;
using test::ReadProcessUsage;

constexpr std::chrono::milliseconds kCrossingLimit = std::chrono::seconds(60);

TEST(BridgeTransferResources, TenMoreImagesEachWayLeaveAtMostTheSpareConnections) {
    BridgeOptions options;
    options.program = KELTO_TALIQ_SERVICE_PROGRAM;
    BridgeHarness bridge(options);
    bridge.Start();
    ASSERT_EQ(bridge.WaitUntilReady(), "");
    const std::string service = std::to_string(bridge.pid());
    const std::string image = BridgeHarness::MakeImage(160, 100);
    ASSERT_FALSE(image.empty());
    const std::string conversation = ConversationId(1);

    std::size_t images = 0;
    auto cross = [&](int count) {
        for (int i = 0; i < count; ++i, ++images) {
            const std::string name = "img" + std::to_string(images) + ".jpg";
            ASSERT_EQ(bridge.KeltoSendsFile("alice", "bob", conversation,
                                            {true, "IMG-" + std::to_string(images), name, image}),
                      1);
            bridge.TaliqWrites(bridge.TaliqFile("bob", {"alice"}, conversation, true, name, image));
        }
        ASSERT_TRUE(bridge.sent().WaitForMessages(images, kCrossingLimit));
        ASSERT_TRUE(test::WaitUntil([&] { return bridge.KeltoFiles().size() >= images; }, kCrossingLimit));
    };

    cross(1);
    const ProcessUsage first = ReadProcessUsage(service);
    cross(10);
    ASSERT_EQ(bridge.sent().Messages().size(), images);
    for (const auto& sent : bridge.sent().Messages()) {
        EXPECT_EQ(bridge.TaliqFileBytes(sent), image) << sent.file_name;
    }
    // The library stops a handler its task has let go of on a tick of its
    // own, a few seconds after the transfer.
    const int spares = 2 * static_cast<int>(CPackService::kMaxSpareHandlers);
    ProcessUsage now;
    const bool settled = test::WaitUntil([&] {
        now = ReadProcessUsage(service);
        return now.own_threads() <= first.own_threads() + spares &&
               now.eventfds <= first.eventfds + spares &&
               now.descriptors <= first.descriptors + 2 * spares;
    });
    EXPECT_TRUE(settled) << now << " against " << first << " after the first image each way";
    std::cout << "service after the first image each way: " << first << "\n"
              << "after ten more each way: " << now << "\n";
    EXPECT_EQ(bridge.Stop(), 0);
}

}  // namespace
}  // namespace taliq::e2e
