/*
 * Exercises the mailslot, a named queue of messages with one reader and a writer, carried by a
 * Unix datagram socket file. The tests cover message boundaries, who may open the name and when,
 * and what a writer does when the queue is full. They reuse one name, so each reader must be gone
 * before the next test creates its own; the local readers see to that by going out of scope.
 */
#include "platform/mailslot/mailslot.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event/object_path.h"

namespace taliq::platform {
namespace {

const std::string kName = "\\\\.\\mailslot\\Test.Queue.MessageQueue";

TEST(Mailslot, KeepsMessageBoundariesAndReportsFullLengthAndSender) {
    std::error_code error;
    auto reader = MailslotReader::Create(kName, error);
    ASSERT_TRUE(reader) << error.message();
    auto writer = MailslotWriter::Open(kName, error);
    ASSERT_TRUE(writer) << error.message();

    // Sizes around the 8-byte buffer below: 8 fits exactly, 16 is cut, and the empty message must
    // still arrive as a message of its own.
    const std::vector<std::string> messages = {"12345678", "abcd", "", "0123456789ABCDEF", "xy"};
    for (const auto& message : messages) {
        ASSERT_TRUE(writer->Write(message.data(), message.size(), error)) << error.message();
    }
    for (const auto& message : messages) {
        char buffer[8] = {};
        std::size_t size = 0;
        // Starts as unknown, so a Read() that left it unset would not pass for the current user.
        std::uint32_t uid = kUnknownUserId;
        ASSERT_TRUE(reader->Read(buffer, sizeof(buffer), size, uid, error)) << message;
        EXPECT_EQ(size, message.size());
        // size is the full length even when the text was cut: for the 16-byte message it is 16,
        // while the buffer holds "01234567".
        EXPECT_EQ(std::string(buffer, std::min(size, sizeof(buffer))),
                  message.substr(0, sizeof(buffer)));
        EXPECT_EQ(uid, CurrentUserId());
    }
    char buffer[8];
    std::size_t size = 0;
    std::uint32_t uid = 0;
    // Both results matter: false says nothing was read, and the cleared error tells an empty queue
    // from a failed read.
    EXPECT_FALSE(reader->Read(buffer, sizeof(buffer), size, uid, error));
    EXPECT_FALSE(error) << "an empty mailslot is no error";
}

TEST(Mailslot, OnlyOneReaderAtATimeAndNoReaderIsItsOwnOutcome) {
    std::error_code error;
    EXPECT_FALSE(MailslotWriter::Open(kName, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    {
        auto reader = MailslotReader::Create(kName, error);
        ASSERT_TRUE(reader);
        struct stat info {};
        auto path = RunObjectPath("ms.", kName, error);
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0660u);

        // The first reader is still in scope, so the name is taken; after the block it is free
        // again.
        EXPECT_FALSE(MailslotReader::Create(kName, error));
        EXPECT_EQ(error, std::errc::address_in_use);
    }
    EXPECT_FALSE(MailslotWriter::Open(kName, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);

    // A socket file nobody reads (its reader died) is no mailslot either, and
    // a new reader takes the name over.
    auto path = RunObjectPath("ms.", kName, error);
    int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // bind() creates the socket file and closing the descriptor does not remove it, which leaves
    // the path behind with nobody receiving.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    EXPECT_FALSE(MailslotWriter::Open(kName, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    auto reader = MailslotReader::Create(kName, error);
    ASSERT_TRUE(reader) << error.message();
    EXPECT_TRUE(MailslotWriter::Open(kName, error));
}

TEST(Mailslot, AWriterWaitsForRoomInAFullQueueWithinItsBound) {
    std::error_code error;
    auto reader = MailslotReader::Create(kName, error);
    ASSERT_TRUE(reader);
    auto writer = MailslotWriter::Open(kName, error);
    ASSERT_TRUE(writer);

    // Nobody reads: the queue fills and a write with no wait fails at once.
    int written = 0;
    // The empty last argument is a wait of zero. The cap ends the loop if the queue never fills,
    // and the error check below then fails.
    while (written < 100000 && writer->Write(&written, sizeof(written), error, {})) {
        ++written;
    }
    EXPECT_EQ(error, std::errc::resource_unavailable_try_again);
    std::size_t size = 0;
    std::uint32_t uid = 0;
    // Empties the queue, so that the numbers written above do not mix with the burst.
    while (reader->Read(&written, sizeof(written), size, uid, error)) {
    }

    // Somebody reads: every message of a long burst arrives, in order.
    constexpr int kCount = 500;
    std::vector<int> received;
    // The drain thread alone touches received until join(), so the checks afterwards need no lock.
    std::thread drain([&] {
        while (received.size() < kCount) {
            int value = 0;
            std::size_t size = 0;
            std::uint32_t uid = 0;
            // A separate error object, because the writing thread uses error at the same time.
            std::error_code read_error;
            if (reader->Read(&value, sizeof(value), size, uid, read_error)) {
                received.push_back(value);
            } else {
                // An empty queue makes Read() return at once, so the thread lets the writer run
                // before it tries again.
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(writer->Write(&i, sizeof(i), error)) << i << " " << error.message();
    }
    drain.join();
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(received[i], i);
    }
}

}  // namespace
}  // namespace taliq::platform
