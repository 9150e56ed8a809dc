#include "service/message/journal/journal_mark.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "service/message/journal/message_journal.h"
#include "support/temp_dir.h"

namespace {

// The folder syncs of this process while a test watches a mark: whether the
// mark's path held a plain file at each one. A power loss keeps a folder's
// entries as the last sync of the folder left them.
struct FolderSyncs {
    std::mutex lock;
    std::filesystem::path watched;
    std::vector<bool> mark_there;
};

FolderSyncs& Syncs() {
    static auto* syncs = new FolderSyncs;
    return *syncs;
}

}  // namespace

// Every fsync of this test program passes through here on its way to the C
// library's; only a folder's is noted, and only while a mark is watched.
extern "C" int fsync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        FolderSyncs& syncs = Syncs();
        std::lock_guard guard(syncs.lock);
        if (!syncs.watched.empty()) {
            std::error_code error;
            syncs.mark_there.push_back(
                std::filesystem::is_regular_file(std::filesystem::symlink_status(syncs.watched, error)));
        }
    }
    return next(fd);
}

namespace taliq::logic {
namespace {

namespace fs = std::filesystem;

class JournalMarkSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(file_.parent_path());
        std::lock_guard guard(Syncs().lock);
        Syncs().watched = MarkFileOf(file_);
        Syncs().mark_there.clear();
    }
    void TearDown() override {
        std::lock_guard guard(Syncs().lock);
        Syncs().watched.clear();
    }
    // The folder syncs since the last call: whether the mark was there at each.
    std::vector<bool> TakeSyncs() {
        std::lock_guard guard(Syncs().lock);
        return std::exchange(Syncs().mark_there, {});
    }

    test::TempDir dir_{"ktq-mark-sync"};
    const fs::path file_ = dir_.path() / "journal" / "MessageJournal.db";
};

// A mark written is in the folder on the disk once the write returns, and a
// mark removed is gone from it there before the open that removed it writes
// anything: a power loss never brings back a mark that says the file holds
// nothing beside a file that holds messages.
TEST_F(JournalMarkSyncTest, ItsWritingAndItsRemovalAreSyncedWithTheFolder) {
    const fs::path mark = MarkFileOf(file_);
    ASSERT_TRUE(WriteJournalMark(mark, JournalMark{true, true, 5}));
    EXPECT_EQ(TakeSyncs(), std::vector<bool>{true}) << "written, then the folder synced";

    ASSERT_TRUE(RemoveJournalMark(mark));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(TakeSyncs(), std::vector<bool>{false}) << "removed, then the folder synced";

    // Nothing to remove: nothing to sync.
    ASSERT_TRUE(RemoveJournalMark(mark));
    EXPECT_TRUE(TakeSyncs().empty());

    // The journal's own open and close, as the service uses them.
    {
        MessageJournalOptions options;
        options.file = file_;
        auto journal = MessageJournal::Open(options);
        ASSERT_TRUE(journal && journal->IsOpen());
        TakeSyncs();
    }
    EXPECT_EQ(ReadJournalMark(mark), (JournalMark{true, true, std::nullopt}));
    const auto closed = TakeSyncs();
    ASSERT_FALSE(closed.empty());
    EXPECT_TRUE(closed.back()) << "the close's mark synced with its folder";
    {
        MessageJournalOptions options;
        options.file = file_;
        auto journal = MessageJournal::Open(options);
        ASSERT_TRUE(journal && journal->IsOpen());
        EXPECT_FALSE(fs::exists(mark));
        const auto opened = TakeSyncs();
        ASSERT_FALSE(opened.empty());
        EXPECT_FALSE(opened.back()) << "the open's removal synced with its folder";
    }
}

// Only a plain file at the mark's path is a mark: anything else there says
// nothing, is left where it is, and keeps no journal shut, on a first start
// as on any other.
TEST_F(JournalMarkSyncTest, SomethingElseAtTheMarksPathIsNoMarkAndKeepsNothingShut) {
    const fs::path mark = MarkFileOf(file_);
    const fs::path elsewhere = dir_.path() / "elsewhere";
    test::WriteFile(elsewhere, "drained to-taliq\ndrained to-kelto\nend\n");
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::file_type type;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directory(mark); }, fs::file_type::directory},
        {"a link to a mark", [&] { fs::create_symlink(elsewhere, mark); }, fs::file_type::symlink},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0); }, fs::file_type::fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file_.parent_path());
        fs::create_directories(file_.parent_path());
        c.make();
        EXPECT_FALSE(ReadJournalMark(mark).says_anything());
        EXPECT_TRUE(RemoveJournalMark(mark));
        EXPECT_EQ(fs::symlink_status(mark).type(), c.type);
        MessageJournalOptions options;
        options.file = file_;
        {
            // A first start: no journal file yet.
            auto journal = MessageJournal::Open(options);
            ASSERT_TRUE(journal && journal->IsOpen());
            EXPECT_EQ(fs::symlink_status(mark).type(), c.type);
            EXPECT_NE(journal->Record(JournalDirection::kToKelto, {JournalEntry{"c", "p", "", {}}})[0], 0);
        }
        // It opens again, and gives back what the first run left (the close
        // put its mark in place of what was not a folder).
        auto journal = MessageJournal::Open(options);
        ASSERT_TRUE(journal && journal->IsOpen());
        EXPECT_EQ(journal->Pending(JournalDirection::kToKelto).size(), 1u);
    }
}

}  // namespace
}  // namespace taliq::logic
