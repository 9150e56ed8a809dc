/*
 * Checks that a folder watch completes a wait when the folder changes, is removed or is closed,
 * and that opening a bad path reports why. The fixture owns the temporary folder and the
 * io_context, and each wait completes through a handler that a test runs by turning that loop by
 * hand.
 */
#include "platform/folder_watch/folder_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "support/temp_dir.h"

namespace taliq::platform {
namespace {

class FolderWatchTest : public ::testing::Test {
protected:
    // Runs the loop until the wait completed; its outcome.
    std::optional<std::error_code> WaitOnce(FolderWatch& watch) {
        // Stays empty if the handler never ran, which no expected error code equals, so a missed
        // wake-up fails the comparison.
        std::optional<std::error_code> outcome;
        watch.AsyncWait([&](const std::error_code& error) { outcome = error; });
        // An io_context that ran out of work stays stopped, and the next run would return at once
        // without this.
        io_->restart();
        io_->run_one_for(std::chrono::seconds(20));
        return outcome;
    }

    test::TempDir dir_{"ktq-watch"};
    std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
};

TEST_F(FolderWatchTest, WritesMovesAndTheFoldersRemovalWakeTheWaiter) {
    std::error_code error;
    const auto folder = dir_ / "watched";
    std::filesystem::create_directories(folder);
    auto watch = FolderWatch::Open(folder, io_, error);
    ASSERT_TRUE(watch) << error.message();

    // The write comes before the wait is started, so the watch must remember changes made since
    // Open().
    test::WriteFile(folder / "a.db", "x");
    EXPECT_EQ(WaitOnce(*watch), std::error_code());
    // Written outside and then renamed in, so the watched folder sees a move and not a write.
    test::WriteFile(dir_ / "elsewhere", "y");
    std::filesystem::rename(dir_ / "elsewhere", folder / "b.db");
    EXPECT_EQ(WaitOnce(*watch), std::error_code());
    std::filesystem::remove_all(folder);
    EXPECT_EQ(WaitOnce(*watch), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(FolderWatchTest, CloseCancelsThePendingWait) {
    std::error_code error;
    auto watch = FolderWatch::Open(dir_.path(), io_, error);
    ASSERT_TRUE(watch);
    std::optional<std::error_code> outcome;
    watch->AsyncWait([&](const std::error_code& result) { outcome = result; });
    watch->Close();
    // The time limit turns a cancellation that never arrives into a failed check instead of a
    // hang.
    io_->run_one_for(std::chrono::seconds(20));
    EXPECT_EQ(outcome, std::make_error_code(std::errc::operation_canceled));
}

TEST_F(FolderWatchTest, WhatCannotBeWatchedIsAnError) {
    test::WriteFile(dir_ / "file", "x");
    const std::vector<std::pair<std::filesystem::path, std::errc>> cases = {
        {"", std::errc::no_such_file_or_directory},
        {dir_ / "missing", std::errc::no_such_file_or_directory},
        {dir_ / "file", std::errc::not_a_directory},
    };
    for (const auto& [folder, expected] : cases) {
        std::error_code error;
        EXPECT_FALSE(FolderWatch::Open(folder, io_, error)) << folder;
        EXPECT_EQ(error, std::make_error_code(expected)) << folder;
    }
}

}  // namespace
}  // namespace taliq::platform
