/*
 * Checks when a ProxyManager's timer starts, runs out or is cancelled as login notices arrive, and
 * that a login makes it send no configuration request. The notices come from a real login session
 * in one test and from direct OnLoginFinished calls in the other. Both tests wait on the sum of
 * the manager's two counters, because a wait ends either by expiry or by cancellation.
 */
#include "service/proxy/proxy_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/login/login_fixture.h"

namespace taliq::logic {
namespace {

class ProxyManagerTest : public test::LoginFixture {
protected:
    // Waits until the manager's timer has ended `count` waits in all.
    static bool WaitForEnds(const std::shared_ptr<ProxyManager>& manager, int count) {
        const auto give_up = std::chrono::steady_clock::now() + test::kGiveUpAfter;
        while (manager->expiries() + manager->cancelled_waits() < count) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(ProxyManagerTest, LoginArmsTheTimerButNeverAsksTheServer) {
    auto login = MakeLoginSession();
    auto manager = std::make_shared<ProxyManager>(std::chrono::milliseconds(10));
    EXPECT_TRUE(manager->Initialize(cgi_session_, login));
    test::ListenerLog listeners;
    login->AddListener(listeners.Listener(1));

    login->Start();
    ASSERT_TRUE(listeners.WaitForCalls(1));
    // The first wait must run out before the refresh. A second notice inside the 10 ms would
    // cancel it, leaving one expiry where the test needs two.
    ASSERT_TRUE(WaitForEnds(manager, 1));
    login->RefreshSessionKey();
    ASSERT_TRUE(listeners.WaitForCalls(2));
    ASSERT_TRUE(WaitForEnds(manager, 2));

    EXPECT_EQ(manager->expiries(), 2);
    EXPECT_EQ(Count("tq_login"), 1u);
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    EXPECT_EQ(Count("tq_get_config"), 0u);
    for (const auto& line : log_.Texts()) {
        EXPECT_EQ(line.find("[ProxyManager]"), std::string::npos) << line;
    }
}

TEST_F(ProxyManagerTest, SecondNoticeWithinTheDelayRestartsTheWait) {
    auto login = std::make_shared<TaliqLoginSession>();
    // The default delay: both notices land well within it.
    auto manager = std::make_shared<ProxyManager>();
    manager->Initialize(cgi_session_, login);
    manager->OnLoginFinished();
    manager->OnLoginFinished();
    // Two notices make two waits: the first is cancelled, the second runs out, so the sum to wait
    // for is 2.
    ASSERT_TRUE(WaitForEnds(manager, 2));
    EXPECT_EQ(manager->cancelled_waits(), 1);
    EXPECT_EQ(manager->expiries(), 1);
}

}  // namespace
}  // namespace taliq::logic
