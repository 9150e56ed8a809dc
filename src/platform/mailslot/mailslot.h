#pragma once

// Mailslot: a Unix datagram socket under the machine root's run/ folder,
// bound by its one reader. Message boundaries are kept; reads never block.
// Names may be given in the Windows form "\\.\mailslot\<name>".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

namespace taliq::platform {

// The calling process's effective user id.
std::uint32_t CurrentUserId();

inline constexpr std::uint32_t kUnknownUserId = 0xFFFFFFFFu;

// Who wrote a message, as the kernel vouches for it.
struct MailslotSender {
    std::uint32_t uid = kUnknownUserId;
    std::uint32_t gid = kUnknownUserId;
};

// The group that owns the machine root's run/ folder (the service account's
// group, open to the accounts that may talk to the service), or
// kUnknownUserId when it cannot be found.
std::uint32_t RunFolderGroup();

// True when the user is a member of `group`: its group id `gid` is that group,
// or the account database lists the user in it.
bool IsGroupMember(std::uint32_t uid, std::uint32_t gid, std::uint32_t group);

class MailslotReader {
public:
    // Creates the mailslot (0660) and receives the senders' user ids. Fails
    // with std::errc::address_in_use while another reader holds the name.
    static std::unique_ptr<MailslotReader> Create(std::string_view name, std::error_code& error);
    // Removes the mailslot.
    ~MailslotReader();

    MailslotReader(const MailslotReader&) = delete;
    MailslotReader& operator=(const MailslotReader&) = delete;

    // Takes the next message: up to `capacity` bytes into `buffer`, the rest of
    // a longer message is discarded. `size` is the message's full length and
    // `sender_uid` the writer's user id. False with no error when the mailslot
    // is empty, false with `error` set when the read failed.
    bool Read(void* buffer, std::size_t capacity, std::size_t& size, MailslotSender& sender,
              std::error_code& error);
    bool Read(void* buffer, std::size_t capacity, std::size_t& size, std::uint32_t& sender_uid,
              std::error_code& error);

    int native_handle() const { return socket_; }

private:
    MailslotReader(int socket, int lock, std::string path);
    int socket_;
    int lock_;
    std::string path_;
};

class MailslotWriter {
public:
    // How long a write waits for room while the reader's queue is full.
    static constexpr std::chrono::milliseconds kDefaultFullQueueWait{2000};

    // Fails with std::errc::no_such_file_or_directory when no reader has the
    // mailslot: the reading program is not running.
    static std::unique_ptr<MailslotWriter> Open(std::string_view name, std::error_code& error);
    ~MailslotWriter();

    MailslotWriter(const MailslotWriter&) = delete;
    MailslotWriter& operator=(const MailslotWriter&) = delete;

    // One message. A reader that has gone away gives
    // std::errc::no_such_file_or_directory.
    bool Write(const void* data, std::size_t size, std::error_code& error,
               std::chrono::milliseconds full_queue_wait = kDefaultFullQueueWait);

private:
    explicit MailslotWriter(int socket) : socket_(socket) {}
    int socket_;
};

}  // namespace taliq::platform
