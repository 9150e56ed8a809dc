/*
 * Takes one login and one session key refresh through to the records in the statistic file, then
 * uploads that file and compares what arrived with what was written. Each step waits for a
 * listener registered behind the saving manager and then drains, so the file is read only once the
 * recording is over. The upload comes last because the comparison needs the lines as they stood in
 * the file before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/network/session.h"
#include "peers/taliq/stats/statistic_service.h"
#include "service/login/login_fixture.h"
#include "service/statistic/statistic_manager.h"
#include "service/statistic/statistic_saving_manager.h"
#include "statistic_fixture.h"

namespace taliq::test {
namespace {

// The saving manager wired to a real login session, which logs in at the
// Taliq test peer; the records go to the same peer's statistics endpoint.
class StatisticSavingLoginTest : public LoginFixture {
protected:
    std::shared_ptr<logic::StatisticManager> MakeStatisticManager() {
        network::NetworkSettings settings;
        settings.ca_file = dir_.path() / "no-ca.pem";
        settings.expected_ca_md5 = "00000000000000000000000000000000";
        settings.connect_to = {peer::StatisticConnectTo(peer_.peer())};
        auto session = std::make_shared<network::Session>(
            Threads()->network_thread, std::shared_ptr<network::NetworkObserver>(), settings);
        logic::StatisticManagerOptions options;
        options.folder = dir_.path() / "Statistic" / "Service";
        // Both times are an hour, so no timed upload competes with the test; UploadNow starts the
        // one that is checked.
        options.first_upload_delay = std::chrono::hours(1);
        options.upload_period = std::chrono::hours(1);
        return std::make_shared<logic::StatisticManager>("Service", session, options);
    }

    // Built on the router of peer_, a member of the base fixture, which therefore exists before
    // this one and outlives it.
    peer::StatisticService stats_{peer_.peer().router()};
};

TEST_F(StatisticSavingLoginTest, LoginsAndRefreshesRecordTheVidAndEvents) {
    auto login = MakeLoginSession();
    ListenerLog later;
    auto saving = std::make_shared<logic::StatisticSavingManager>();
    saving->Initialize(config_, login, MakeStatisticManager());
    // Registered after the saving manager: called after it, on the same thread.
    login->AddListener(later.Listener(1));
    auto manager = saving->statistic_manager();

    login->Start();
    ASSERT_TRUE(later.WaitForCalls(1));
    // The listener call shows only that the login was reported, so the work it queued is drained
    // before the next step.
    Drain();
    login->RefreshSessionKey();
    ASSERT_TRUE(later.WaitForCalls(2));
    Drain();

    auto lines = FileLines(manager->statistic_file());
    ASSERT_EQ(lines.size(), 3u);
    // The commas on both sides make this match a whole field: a vid of 12 is not found in ",123,".
    const std::string vid = "," + std::to_string(peer_.cgi().account().vid) + ",";
    // The login gives the first two records. The refresh repeats kelto_plugin_version but not
    // service_startup.
    const std::vector<std::string> keys{"kelto_plugin_version", "service_startup",
                                        "kelto_plugin_version"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(vid), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].rfind(',') + 1), keys[i]);
    }

    // They reach the statistics endpoint with the vid in the form.
    auto idle = std::make_shared<std::promise<void>>();
    auto idle_future = idle->get_future();
    // A second set_value on a promise throws, so the flag lets only the first idle call through.
    // The lambda shares ownership of both objects, and it is set before UploadNow so that the
    // first idle moment cannot be missed.
    manager->SetIdleCallback([idle, fired = std::make_shared<bool>(false)] {
        if (!*fired) {
            *fired = true;
            idle->set_value();
        }
    });
    manager->UploadNow();
    ASSERT_EQ(idle_future.wait_for(kGiveUpAfter), std::future_status::ready);
    ASSERT_EQ(stats_.Pieces().size(), 1u);
    EXPECT_EQ(stats_.Pieces()[0].fields.at("vid"), std::to_string(peer_.cgi().account().vid));
    EXPECT_EQ(stats_.Lines(), lines);
    Drain();
    auto texts = log_.Texts();
    EXPECT_TRUE(Contains(texts, "[StatisticSavingManager] Login finish."));
    EXPECT_TRUE(Contains(texts, "[StatisticSavingManager] Set vid."));
}

}  // namespace
}  // namespace taliq::test
