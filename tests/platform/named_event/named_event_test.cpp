/*
 * Checks the named event, a signal kept in a FIFO file that separate opens of one name share, and
 * the waiter that turns it into an asynchronous completion. Setting marks the event; Reset()
 * reports whether it was set and clears it in the same step. The waiter does its work inside the
 * io_context, so a test must turn that loop before results appear.
 */
#include "platform/named_event/named_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "platform/named_event/object_path.h"

namespace taliq::platform {
namespace {

TEST(NamedEvent, TwoOpensShareOneAutoResetSignal) {
    std::error_code error;
    auto first = NamedEvent::Create("Global\\Test.Queue.Event", error);
    ASSERT_TRUE(first) << error.message();
    auto second = NamedEvent::Create("Global\\Test.Queue.Event", error);
    ASSERT_TRUE(second) << error.message();

    EXPECT_FALSE(second->Reset());
    EXPECT_TRUE(first->Set(error));
    EXPECT_TRUE(first->Set(error));
    EXPECT_TRUE(second->Reset()) << "two sets make one signal";
    EXPECT_FALSE(second->Reset());
    // Opened separately, yet it sees the signal already taken through second.
    EXPECT_FALSE(first->Reset());

    struct stat info {};
    auto path = RunObjectPath("ev.", "Global\\Test.Queue.Event", error);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST(NamedEvent, NamesBecomeSafeFileNamesUnderRun) {
    struct Case {
        std::string name;
        std::string file;  // empty: refused
    };
    // The "Global\" prefix is dropped in either case, and spaces and slashes become "_":
    // "Global\../../etc/passwd" leaves ".._.._etc_passwd" behind "ev.", a plain name that cannot
    // climb out of the folder. Nothing left after the prefix, or 200 characters, is refused.
    const Case cases[] = {
        {"Global\\Corvane.KeltoTaliqPlugin.Primary.Event",
         "ev.Corvane.KeltoTaliqPlugin.Primary.Event"},
        {"global\\a b", "ev.a_b"},
        {"Global\\../../etc/passwd", "ev..._.._etc_passwd"},
        {"Global\\", ""},
        {"Global\\" + std::string(200, 'x'), ""},
    };
    for (const auto& c : cases) {
        std::error_code error;
        auto path = RunObjectPath("ev.", c.name, error);
        if (c.file.empty()) {
            EXPECT_TRUE(error) << c.name;
        } else {
            EXPECT_EQ(path.filename(), c.file);
            EXPECT_EQ(path.parent_path().filename(), "run");
        }
    }
}

TEST(EventWaiter, CompletesOnceSignalledResetsAndCancelsOnClose) {
    auto io = std::make_shared<boost::asio::io_context>();
    std::error_code error;
    auto setter = NamedEvent::Create("Global\\Test.Wait.Event", error);
    ASSERT_TRUE(setter);
    // The waiter has its own open of the event, so the signal must cross from setter to it.
    EventWaiter waiter(NamedEvent::Create("Global\\Test.Wait.Event", error), io);

    std::vector<std::error_code> results;
    auto record = [&](const std::error_code& result) { results.push_back(result); };
    waiter.AsyncWait(record);
    // poll() runs what is ready and returns without blocking, which shows the wait is still
    // pending.
    io->poll();
    EXPECT_TRUE(results.empty()) << "not signalled yet";

    setter->Set(error);
    io->restart();
    io->run_one();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(setter->Reset()) << "the satisfied wait consumed the signal";

    waiter.AsyncWait(record);
    // Closing completes the pending wait with an error rather than dropping its handler.
    waiter.Close();
    io->restart();
    io->run_one();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], std::errc::operation_canceled);

    waiter.AsyncWait(record);  // a closed waiter cancels at once
    io->restart();
    io->run_one();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2], std::errc::operation_canceled);
}

}  // namespace
}  // namespace taliq::platform
