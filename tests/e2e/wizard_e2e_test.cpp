// The installed wizard beside the bridge: it logs in to the Taliq peer,
// starts the service itself through the service manager and follows the
// organisation's sync to the finished page, with a picture of each page.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/wizard_harness.h"
#include "e2e/wizard_install.h"
#include "support/temp_dir.h"

// GTK's libraries are built without frame pointers: leak reports need the slow
// unwinder to see that an allocation came from them (scripts/lsan.supp).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace taliq::e2e {
namespace {

namespace fs = std::filesystem;

TEST(WizardE2eTest, TheWizardStartsTheServiceAndFollowsTheSyncToTheFinishedPage) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the wizard installs the service, which only root may do";
    }
    BridgeOptions options;
    options.program = KELTO_TALIQ_SERVICE_PROGRAM;
    BridgeHarness bridge(options);
    // Installed as the service is: beside it.
    const fs::path bin = bridge.root() / "bin";
    InstallWizardBeside(bin);

    const fs::path pictures = SCREENSHOT_DIR;
    fs::remove_all(pictures);
    WizardOptions wizard_options;
    wizard_options.program = bin / "KeltoTaliqPlugin";
    wizard_options.screenshots = pictures;
    wizard_options.import_step = std::chrono::milliseconds(300);
    WizardHarness wizard(bridge, wizard_options);

    std::vector<std::string> failed;
    std::vector<std::string> steps;
    WizardTour tour;
    RunWizardTour(bridge, wizard, tour, [&](bool ok, const std::string& what) {
        steps.push_back(what);
        if (!ok) failed.push_back(what);
    });
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_EQ(steps.size(), 11u);

    // The service ran under the runner the wizard started, against the peers.
    EXPECT_GE(bridge.taliq().cgi().Uploads().size(), 2u);
    EXPECT_FALSE(WizardHarness::ServiceRunning());
    EXPECT_FALSE(wizard.running());
    for (const char* page : {"wizard_registration", "wizard_syncing", "wizard_finished", "wizard_error"}) {
        SCOPED_TRACE(page);
        const fs::path file = pictures / (std::string(page) + ".png");
        std::error_code error;
        ASSERT_TRUE(fs::is_regular_file(file, error));
        const std::string head = test::ReadFile(file).substr(0, 8);
        EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_GT(fs::file_size(file), 1000u);
    }
}

}  // namespace
}  // namespace taliq::e2e
