/*
 * Checks that the wizard's ConfigManager keeps its values as text in two files: AuthorConfig.cfg
 * for its own state and Config.cfg, which it shares with the service. Values go in through the
 * setters and are checked in the files through a separate ConfigStorage, or are planted there and
 * read through the getters. The later tests cover the shared file: a setter must keep keys another
 * process has written, and a deletion must clear both the file and what the manager still holds in
 * memory.
 */
#include "plugin/config/config_manager.h"

#include <gtest/gtest.h>

#include "common/base/config/config_storage.h"
#include "common/base/system/test_child_process.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

class WizardConfigTest : public ::testing::Test {
protected:
    // What the file holds under `key`, read by a store of its own.
    std::string Stored(const char* file, const char* key) {
        // A new store is opened on each call, so the answer reflects the file at that moment and
        // not what a ConfigManager remembers. A key that is absent reads as empty text.
        base::ConfigStorage store(dir_.path() / file);
        return store.Get(key);
    }

    test::TempDir dir_{"wizcfg"};
};

TEST_F(WizardConfigTest, NothingStoredReadsAsFalseZeroAndEmpty) {
    ConfigManager config(dir_.path());
    EXPECT_FALSE(config.IsCropBound());
    EXPECT_FALSE(config.HasBindOthers());
    EXPECT_FALSE(config.IsCropDissolved());
    EXPECT_FALSE(config.HasPromptRcaCrop());
    EXPECT_FALSE(config.NeedInviteAllMembers());
    EXPECT_FALSE(config.ShowMainMenuWithRedDot());
    EXPECT_FALSE(config.ShowCheckUpdateMenuItemWithRedDot());
    EXPECT_FALSE(config.HasUpgradedToTaliq());
    EXPECT_EQ(config.GetUploadUsersTotal(), 0);
    EXPECT_EQ(config.GetUploadUsersProcessedCount(), 0);
    EXPECT_EQ(config.GetActiveTaliqUserCount(), 0);
    EXPECT_EQ(config.GetVid(), 0u);
    EXPECT_EQ(config.GetSessionKey(), "");
    EXPECT_EQ(config.GetRefreshToken(), "");
    EXPECT_EQ(config.GetAutoCheckVersion(), "");
    // Asking for defaults must not create the file; only a setter may do that.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "AuthorConfig.cfg"));
}

TEST_F(WizardConfigTest, ValuesAreWrittenAsTheirTextAndReadBack) {
    {
        // The inner scope ends this manager before the checks, so the second one below can take
        // its values only from the files.
        ConfigManager config(dir_.path());
        config.SetCropBound();
        config.SetUploadUsersTotal(40);
        // A negative count is kept with its sign, not clamped to zero.
        config.SetUploadUsersProcessedCount(-3);
        config.SetUploadUsersProcessedFailedCount(2);
        config.SetStartTaliqService();
        config.SetActiveTaliqUserCount(7);
        config.SetSyncOrganizationFinish();
        config.SetHasBindOthers(false);
        config.SetCropDissolved(true);
        config.SetHasPromptRcaCrop();
        config.SetNeedInviteAllMembers(true);
        config.SetAutoCheckVersion("2.0.1.3");
        config.SetShowMainMenuWithRedDot(true);
        config.SetShowCheckUpdateMenuItemWithRedDot(false);
        // This is 2^64 - 1, the largest unsigned 64-bit value; a detour through a signed type
        // would not bring it back intact.
        config.SetVid(18446744073709551615ull);
        config.SetSessionKey("sk");
        config.SetRefreshToken("rt");
        config.SetHasUpgradedToTaliq(true);
    }
    struct Case {
        const char* file;
        const char* key;
        const char* text;
    };
    // Setters without an argument store "1", and false is stored as "0", not left out. The keys
    // are the on-disk format and must match letter for letter, "UploadUsersProcessedCountlKey"
    // included: after a renaming, values already stored would no longer be found.
    const Case cases[] = {
        {"AuthorConfig.cfg", "BindCropKey", "1"},
        {"AuthorConfig.cfg", "UploadUsersTotalKey", "40"},
        {"AuthorConfig.cfg", "UploadUsersProcessedCountlKey", "-3"},
        {"AuthorConfig.cfg", "UploadUsersProcessedFailedCountKey", "2"},
        {"AuthorConfig.cfg", "StartTaliqServiceKey", "1"},
        {"AuthorConfig.cfg", "ActiveTaliqUserCountKey", "7"},
        {"AuthorConfig.cfg", "SyncOrganizationFinishKey", "1"},
        {"AuthorConfig.cfg", "HasBindOthersKey", "0"},
        {"AuthorConfig.cfg", "CropDissolvedKey", "1"},
        {"AuthorConfig.cfg", "HasPromptRcaCropKey", "1"},
        {"AuthorConfig.cfg", "NeedInviteAllMembersKey", "1"},
        {"AuthorConfig.cfg", "AutoCheckVersionKey", "2.0.1.3"},
        {"AuthorConfig.cfg", "ShowMainMenuWithRedDotKey", "1"},
        {"AuthorConfig.cfg", "ShowCheckUpdateMenuItemWithRedDotKey", "0"},
        {"Config.cfg", "Vid", "18446744073709551615"},
        {"Config.cfg", "SessionKey", "sk"},
        {"Config.cfg", "RefreshToken", "rt"},
        {"Config.cfg", "HasUpgradedToTaliqKey", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Stored(c.file, c.key), c.text) << c.key;
    }
    // A new wizard reads them back.
    ConfigManager config(dir_.path());
    EXPECT_TRUE(config.IsCropBound());
    EXPECT_EQ(config.GetUploadUsersTotal(), 40);
    EXPECT_EQ(config.GetUploadUsersProcessedCount(), -3);
    EXPECT_TRUE(config.IsCropDissolved());
    EXPECT_FALSE(config.HasBindOthers());
    EXPECT_EQ(config.GetVid(), 18446744073709551615ull);
    EXPECT_TRUE(config.HasUpgradedToTaliq());
    EXPECT_EQ(config.GetAutoCheckVersion(), "2.0.1.3");
}

TEST_F(WizardConfigTest, TextThatIsNotANumberReadsAsZero) {
    {
        // The store is written directly because the setters take numbers and flags and could not
        // produce such text. Its scope closes before the manager is made, so the manager finds the
        // text in place.
        base::ConfigStorage store(dir_ / "AuthorConfig.cfg");
        store.Set("UploadUsersTotalKey", "forty");
        store.Set("BindCropKey", "yes");
        store.Set("ActiveTaliqUserCountKey", "+12");
    }
    ConfigManager config(dir_.path());
    // "forty" gives 0 and "yes" does not count as true, but "+12" is a number with a sign and
    // gives 12.
    EXPECT_EQ(config.GetUploadUsersTotal(), 0);
    EXPECT_FALSE(config.IsCropBound());
    EXPECT_EQ(config.GetActiveTaliqUserCount(), 12);
}

TEST_F(WizardConfigTest, ASharedSetterKeepsWhatTheServiceWroteMeanwhile) {
    ConfigManager config(dir_.path());
    // Gives the manager a loaded copy of Config.cfg that is older than what the child writes next.
    config.SetVid(5);
    // The service, another process, writes its own keys after the wizard's load.
    auto child = test::StartChild(
        {CONFIG_WRITER, (dir_ / "Config.cfg").string(), "LastDepartmentVersion", "3"});
    // Waiting for the child to exit places its write between the two setters. If SetSessionKey
    // then saved only what the manager had loaded, the child's keys would be lost.
    ASSERT_EQ(test::FinishChild(child).status, 0);

    config.SetSessionKey("wizard-key");
    // The child builds its keys from the name it is given; this is one of them. With the two
    // checks below it shows that the child's key, the new session key and the earlier Vid of 5 all
    // survive.
    EXPECT_EQ(Stored("Config.cfg", "LastDepartmentVersion.2"), "LastDepartmentVersion-2");
    EXPECT_EQ(Stored("Config.cfg", "SessionKey"), "wizard-key");
    EXPECT_EQ(Stored("Config.cfg", "Vid"), "5");
}

TEST_F(WizardConfigTest, DeletingTheServiceConfigEmptiesItUntilTheNextWrite) {
    ConfigManager config(dir_.path());
    // One call stores all three login values, which read back below as 0 and empty text once the
    // file is gone.
    config.SetLoginCredentials(9, "sk", "rt");
    config.SetHasUpgradedToTaliq(true);
    config.SetCropBound();

    // The same manager is asked afterwards, so removing the file is not enough: the values it has
    // loaded must go too, or GetVid would still return 9.
    config.DeleteServiceConfig();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Config.cfg"));
    EXPECT_EQ(config.GetVid(), 0u);
    EXPECT_EQ(config.GetSessionKey(), "");
    EXPECT_EQ(config.GetRefreshToken(), "");
    EXPECT_FALSE(config.HasUpgradedToTaliq());
    // The wizard's own file is not touched.
    EXPECT_TRUE(config.IsCropBound());

    // The next write creates the file again with the new value alone. An empty SessionKey shows
    // that the old "sk" was not written back from memory.
    config.SetRefreshToken("again");
    EXPECT_EQ(Stored("Config.cfg", "RefreshToken"), "again");
    EXPECT_EQ(Stored("Config.cfg", "SessionKey"), "");
}

}  // namespace
}  // namespace taliq
