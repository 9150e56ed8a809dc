#include "peers/taliq/cdn/cdn_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "cdn/transport/cdn_field.h"
#include "cdn/transport/native_buffer.h"

namespace taliq::peer {
namespace {

// A pack body larger than this is refused (the client never sends one).
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr size_t kMaxHeader = 8192;

bool sendAll(int socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t ret = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (ret < 0 && errno == EINTR)
            continue;
        if (ret <= 0)
            return false;
        sent += static_cast<size_t>(ret);
    }
    return true;
}

int32_t parseSeq(const std::string& text, bool& ok) {
    ok = false;
    if (text.empty() || text.size() > 11)
        return 0;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return 0;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-')
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return 0;
    ok = true;
    return static_cast<int32_t>(value);
}

}  // namespace

struct CdnTestServer::Connection {
    int socket = -1;
    int number = 0;
    std::mutex writeMutex;
};

std::string encodeCdnAnswer(int status,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            bool badContentLength) {
    CNativeBuffer body;
    for (const auto& [name, value] : fields) {
        CField field(name.c_str());
        field.setValue(value);
        field.encodeToBuffer(body);
    }
    std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                       "\r\nContent-Length: " +
                       (badContentLength ? std::string("x") : std::to_string(body.length())) +
                       "\r\nConnection: keep-alive\r\n\r\n";
    text += body.toString();
    return text;
}

uint16_t CdnTestServer::pickFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0)
        ::close(fd);
    return port;
}

CdnTestServer::CdnTestServer(const std::string& address, uint16_t port, Mode mode)
    : mAddress(address), mMode(mode) {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        ::bind(mListen, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        ::listen(mListen, mode == Mode::kSilent ? 0 : 64) != 0) {
        int error = errno;
        ::close(mListen);
        throw std::runtime_error("cdn test server cannot listen on " + address + ":" +
                                 std::to_string(port) + ": " + std::strerror(error));
    }
    socklen_t length = sizeof(bound);
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&bound), &length);
    mPort = ntohs(bound.sin_port);
    if (mode == Mode::kSilent) {
        // The accept queue is never drained: one connection fills it, and
        // every later connect waits for a SYN answer that never comes.
        for (int i = 0; i < 2; ++i) {
            int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
            mFillers.push_back(filler);
        }
        pollfd entry{mFillers[0], POLLOUT, 0};
        ::poll(&entry, 1, 1000);
        return;
    }
    mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

CdnTestServer::~CdnTestServer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        for (auto& connection : mConnections)
            ::shutdown(connection->socket, SHUT_RDWR);
    }
    mChanged.notify_all();
    if (mWake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(mWake, &one, sizeof(one));
    }
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        threads.swap(mThreads);
    }
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    for (auto& connection : mConnections)
        ::close(connection->socket);
    for (int filler : mFillers)
        ::close(filler);
    if (mWake >= 0)
        ::close(mWake);
    ::close(mListen);
}

void CdnTestServer::acceptLoop() {
    for (;;) {
        pollfd entries[2] = {{mListen, POLLIN, 0}, {mWake, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR)
            return;
        if (entries[1].revents != 0)
            return;
        if (!(entries[0].revents & POLLIN))
            continue;
        int socket = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            ::close(socket);
            return;
        }
        connection->number = ++mAccepted;
        mConnections.push_back(connection);
        mThreads.emplace_back([this, connection] { serve(connection); });
        mChanged.notify_all();
    }
}

void CdnTestServer::serve(std::shared_ptr<Connection> connection) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return mReading || mStopping; });
            if (mStopping)
                return;
        }
        // Cut out every complete request in the buffer.
        for (;;) {
            size_t headerEnd = buffer.find("\r\n\r\n");
            if (headerEnd == std::string::npos) {
                if (buffer.size() > kMaxHeader) {
                    ::shutdown(connection->socket, SHUT_RDWR);
                    return;
                }
                break;
            }
            std::string header = buffer.substr(0, headerEnd);
            size_t bodyLength = 0;
            size_t at = header.find("Content-Length:");
            if (at != std::string::npos)
                bodyLength = std::strtoull(header.c_str() + at + 15, nullptr, 10);
            if (bodyLength > kMaxBody) {
                ::shutdown(connection->socket, SHUT_RDWR);
                return;
            }
            if (buffer.size() < headerEnd + 4 + bodyLength)
                break;
            std::string body = buffer.substr(headerEnd + 4, bodyLength);
            buffer.erase(0, headerEnd + 4 + bodyLength);

            CdnPackRecord record;
            record.address = mAddress;
            record.connection = connection->number;
            record.bodyLength = bodyLength;
            size_t space = header.find(' ');
            if (space != std::string::npos && header.compare(space, 2, " /") == 0) {
                size_t end = header.find(' ', space + 2);
                record.command = header.substr(space + 2, end == std::string::npos
                                                              ? std::string::npos
                                                              : end - space - 2);
            }
            std::string fileData;
            const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
            size_t offset = 0;
            CField field;
            while (offset < body.size()) {
                uint32_t used = field.decodeFromBuffer(bytes + offset, body.size() - offset);
                if (used == 0)
                    break;
                offset += used;
                std::string value(field.c_str(), field.length());
                if (field.name() == "seq" && !record.hasSeq) {
                    record.seq = parseSeq(value, record.hasSeq);
                } else if (field.name() == "filedata") {
                    fileData = value;
                    record.fields[field.name()] = std::to_string(value.size()) + " bytes";
                } else {
                    record.fields[field.name()] = value;
                }
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mPacks.push_back(record);
            }
            mChanged.notify_all();
            answer(connection, record, fileData);
        }
        pollfd entry{connection->socket, POLLIN, 0};
        int ready = ::poll(&entry, 1, 50);
        if (ready == 0)
            continue;
        ssize_t got = ::recv(connection->socket, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::shutdown(connection->socket, SHUT_RDWR);
            return;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

void CdnTestServer::answer(const std::shared_ptr<Connection>& connection,
                           const CdnPackRecord& record, const std::string& fileData) {
    CdnAnswerPlan plan;
    CdnResponder responder;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        responder = mResponder;
    }
    if (responder)
        plan = responder(record);
    if (plan.closeInsteadOfAnswer) {
        ::shutdown(connection->socket, SHUT_RDWR);
        return;
    }
    if (!plan.answer)
        return;
    std::vector<std::pair<std::string, std::string>> fields;
    if (!plan.withoutSeq && record.hasSeq)
        fields.emplace_back("seq", std::to_string(record.seq));
    for (const auto& field : plan.fields)
        fields.push_back(field);
    if (plan.echoFileData)
        fields.emplace_back("filedata", fileData);
    std::vector<std::string> answers;
    if (plan.unknownSeqFirst) {
        answers.push_back(encodeCdnAnswer(
            200, {{"seq", std::to_string(record.seq == 77777 ? 77778 : 77777)}, {"retcode", "0"}}));
    }
    answers.push_back(encodeCdnAnswer(plan.status, fields, plan.badContentLength));
    if (plan.duplicate)
        answers.push_back(answers.back());

    if (plan.delayMs > 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        int delay = plan.delayMs;
        mThreads.emplace_back([this, connection, answers, delay] {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mChanged.wait_for(lock, std::chrono::milliseconds(delay),
                                  [this] { return mStopping; })) {
                return;
            }
            lock.unlock();
            sendAnswers(connection, answers);
        });
        return;
    }
    std::vector<std::string> ready;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mReorder > 1) {
            if (mHeldFor != connection) {
                mHeld.clear();
                mHeldFor = connection;
            }
            for (auto& text : answers)
                mHeld.push_back(text);
            if (mHeld.size() < mReorder)
                return;
            ready.assign(mHeld.rbegin(), mHeld.rend());
            mHeld.clear();
        } else {
            ready = answers;
        }
    }
    sendAnswers(connection, ready);
}

void CdnTestServer::sendAnswers(const std::shared_ptr<Connection>& connection,
                                const std::vector<std::string>& answers) {
    std::lock_guard<std::mutex> lock(connection->writeMutex);
    for (const auto& text : answers) {
        if (!sendAll(connection->socket, text))
            return;
    }
}

void CdnTestServer::setResponder(CdnResponder responder) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResponder = std::move(responder);
}

void CdnTestServer::setReorder(size_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReorder = count;
    mHeld.clear();
}

void CdnTestServer::setReading(bool reading) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReading = reading;
    }
    mChanged.notify_all();
}

void CdnTestServer::closeConnections() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& connection : mConnections)
        ::shutdown(connection->socket, SHUT_RDWR);
}

std::vector<CdnPackRecord> CdnTestServer::packs() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPacks;
}

size_t CdnTestServer::packCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPacks.size();
}

int CdnTestServer::connectionCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

bool CdnTestServer::waitForPacks(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return mPacks.size() >= count; });
}

bool CdnTestServer::waitForConnections(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return mAccepted >= count; });
}

}  // namespace taliq::peer
