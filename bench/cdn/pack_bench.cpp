// Packs of 57344 bytes echoed over one long connection by the CDN transport
// (pack service, net handler, framing, seq matching) against the CDN test
// server, beside a plain TCP echo of the same bytes over one connection in
// the same run. Both keep the same number of messages in flight.
//
//   cdn_pack_bench [--packs N] [--in-flight N] [--rounds N]
//
// Also a TCP echo whose client takes each message's MD5 (the work each pack
// requires). Prints MiB/s of each, the transport's client CPU time per MiB,
// and the ratios transport / plain and transport / echo with MD5 (higher is
// better).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/net/net_config.h"
#include "cdn/net/pack_service.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "peers/taliq/thread_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
// One pack's payload, and also the message size of the plain echo, so both sides move the same
// bytes per round trip.
constexpr size_t kPackBytes = 57344;

// Builds a fresh request for every pack, because sendPackWith takes ownership of the one it is
// given. The file length equals the pack's data, so each pack carries a whole file by itself.
std::unique_ptr<CUploadRequest> echoRequest(const std::string& data) {
    auto request = std::make_unique<CUploadRequest>();
    UploadRequestSource source;
    source.credentials.version = 1;
    source.credentials.uin = 42;
    source.credentials.authKey = "key";
    source.fileType = 1;
    source.fileKey = "bench";
    source.toUser = "user";
    source.fileLength = static_cast<int64_t>(data.size());
    source.rsaValue = std::string(128, 'r');
    source.fileMd5 = "0123456789abcdef0123456789abcdef";
    UploadPackContent content;
    content.data = data;
    request->fill(source, content);
    request->addFrontIp("127.0.0.1");
    request->mContextId = 1;
    return request;
}

// Keeps `inFlight` packs going until `total` have been answered; each answer
// sends the next pack from the handler's thread, as scenes do.
class EchoScene : public IPackCompleted {
public:
    EchoScene(const std::string& data, int total, int inFlight)
        : mData(data), mTotal(total), mInFlight(inFlight) {}

    // Fills the window from the calling thread, then sleeps until every pack is answered. Answers
    // may arrive while the loop still runs and send packs of their own, so the loop's bound alone
    // does not limit the total; sendOne does. The service holds a raw pointer to this scene, so it
    // must not be destroyed before this returns.
    double run() {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < mInFlight && i < mTotal; ++i)
            sendOne();
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [&] { return mFinished == mTotal; });
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    int failures() const { return mFailures.load(); }

    // The length is compared before the bytes, so memcmp never reads past a short field. A missing
    // response or field counts as a failure, and a failed pack still goes through finishOne,
    // otherwise run() would wait forever.
    void onPackSuccess(CBaseRequest*, CBaseResponse* response) override {
        CField* field = response ? response->findField("filedata") : nullptr;
        if (field == nullptr || field->length() != mData.size() ||
            std::memcmp(field->value(), mData.data(), mData.size()) != 0) {
            ++mFailures;
        }
        finishOne();
    }
    void onPackError(CBaseRequest*, PackResult*) override {
        ++mFailures;
        finishOne();
    }

private:
    void sendOne() {
        // Claims a number before sending, so two threads cannot send the same one. With 16 packs
        // and 8 in flight, the claims 0 to 15 send; the last eight answers draw 16 to 23 and send
        // nothing.
        if (mSent.fetch_add(1) >= mTotal)
            return;
        CPackService::instance()->sendPackWith(echoRequest(mData),
                                               std::make_unique<CDownloadResponse>(), this);
    }
    void finishOne() {
        // The next pack goes out before this one is counted. Once the last count is made and the
        // lock released, run() may return and the scene be destroyed, so no member may be used
        // after that.
        sendOne();
        // Notifying under the lock keeps run() from waking and destroying mDone while notify_all
        // is still using it.
        std::lock_guard<std::mutex> lock(mMutex);
        if (++mFinished == mTotal)
            mDone.notify_all();
    }

    // Held by reference: the caller's string must outlive the scene.
    const std::string& mData;
    int mTotal;
    int mInFlight;
    std::atomic<int> mSent{0};
    std::atomic<int> mFailures{0};
    std::mutex mMutex;
    std::condition_variable mDone;
    // Answers of either kind, successes and failures; guarded by mMutex.
    int mFinished = 0;
};

// Keeps the reference's digests from being optimised away.
volatile unsigned char digestSink = 0;

// send may take only part of the buffer, so this loops over the rest. MSG_NOSIGNAL turns a write
// to a closed peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t ret = ::send(fd, data, length, MSG_NOSIGNAL);
        if (ret <= 0)
            return false;
        data += ret;
        length -= static_cast<size_t>(ret);
    }
    return true;
}

// TCP keeps no message boundaries, so this collects pieces until a full message is there. A peer
// that closes early gives 0 and so false.
bool readAll(int fd, char* data, size_t length) {
    while (length > 0) {
        ssize_t ret = ::recv(fd, data, length, 0);
        if (ret <= 0)
            return false;
        data += ret;
        length -= static_cast<size_t>(ret);
    }
    return true;
}

// The reference: one TCP connection, a thread that echoes fixed-size
// messages, and a client with the same messages in flight; with `withMd5` the
// client also takes each message's MD5 before sending it, as each pack's is
// required.
double plainEcho(const std::string& data, int total, int inFlight, bool withMd5, int& failures) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname writes it back into this same
    // address, which the client then connects to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread server([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(data.size());
        for (int i = 0; i < total; ++i) {
            if (!readAll(peer, buffer.data(), buffer.size()) ||
                !writeAll(peer, buffer.data(), buffer.size())) {
                break;
            }
        }
        ::close(peer);
    });
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Started after the connect, as the transport's connection is made in the warm-up and not
    // timed either.
    Clock::time_point start = Clock::now();
    // The writer keeps `inFlight` messages ahead of the reader.
    std::atomic<int> answered{0};
    std::thread writer([&] {
        for (int i = 0; i < total; ++i) {
            // With 8 in flight, message 8 waits while answered is 0 and goes once the first echo
            // is checked.
            while (i - answered.load() >= inFlight)
                std::this_thread::yield();
            if (withMd5) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int used = 0;
                EVP_Digest(data.data(), data.size(), digest, &used, EVP_md5(), nullptr);
                digestSink = static_cast<unsigned char>(digestSink ^ digest[0]);
            }
            if (!writeAll(client, data.data(), data.size()))
                break;
        }
    });
    std::vector<char> buffer(data.size());
    for (int i = 0; i < total; ++i) {
        if (!readAll(client, buffer.data(), buffer.size()) ||
            std::memcmp(buffer.data(), data.data(), data.size()) != 0) {
            ++failures;
            break;
        }
        // Counted only after the comparison, so checking the bytes holds back the writer's window
        // just as the scene's check delays its next pack.
        answered.fetch_add(1);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    server.join();
    ::close(client);
    ::close(listener);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int packs = 2000;
    int inFlight = 8;
    int rounds = 3;
    // Options are read in pairs, so a last option without a value is ignored. Text that is not a
    // number reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (arg == "--packs")
            packs = std::max(1, value);
        else if (arg == "--in-flight")
            inFlight = std::max(1, value);
        else if (arg == "--rounds")
            rounds = std::max(1, value);
    }
    XLogSetLevel(kLevelNone);
    pbc::cdn::setStopping(false);
    taliq::peer::CdnTestServer server("127.0.0.1", 0);
    server.setResponder([](const taliq::peer::CdnPackRecord&) {
        taliq::peer::CdnAnswerPlan plan;
        plan.echoFileData = true;
        return plan;
    });
    CdnNetConfig config;
    // The same port fills each slot, so whichever one is chosen leads to the test server.
    config.ports = {server.port(), server.port(), server.port()};
    setCdnNetConfig(config);

    std::string data(kPackBytes, '\0');
    // 131 is odd, so the bytes run through all 256 values before repeating (0, 131, 6, ...), and
    // an echo shifted by a few bytes fails the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) & 0xFF);
    // With the default 2000 packs this is 109.375 MiB, counted in one direction only.
    double mib = static_cast<double>(packs) * kPackBytes / (1024.0 * 1024.0);

    // Warm-up: connection made and kept.
    {
        EchoScene warm(data, std::min(packs, 16), inFlight);
        warm.run();
    }
    double bestTransport = 0;
    double bestPlain = 0;
    double bestMd5 = 0;
    double bestCpu = 1e9;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        EchoScene scene(data, packs, inFlight);
        double serverBefore = server.cpuSeconds();
        double processBefore = taliq::peer::ProcessCpuSeconds();
        double seconds = scene.run();
        double serverCpu = server.cpuSeconds() - serverBefore;
        // The server's threads run in this process, so their share is taken off: 3.0 s for the
        // process less 1.2 s for the server leaves 1.8 s. The remainder includes the scene's own
        // building and comparing.
        double clientCpu = taliq::peer::ProcessCpuSeconds() - processBefore - serverCpu;
        failures += scene.failures();
        // Each best is kept separately, so the final ratios may combine figures from different
        // rounds.
        bestTransport = std::max(bestTransport, mib / seconds);
        bestCpu = std::min(bestCpu, clientCpu);
        int plainFailures = 0;
        double plainSeconds = plainEcho(data, packs, inFlight, false, plainFailures);
        double md5Seconds = plainEcho(data, packs, inFlight, true, plainFailures);
        failures += plainFailures;
        bestPlain = std::max(bestPlain, mib / plainSeconds);
        bestMd5 = std::max(bestMd5, mib / md5Seconds);
        // The size cancels out of the ratio: 0.4 s for the echo with MD5 against 0.5 s for the
        // transport gives 0.8.
        std::printf("round %d: transport %.1f MiB/s (client CPU %.2f ms/MiB), plain echo %.1f "
                    "MiB/s, echo with MD5 %.1f MiB/s, ratio transport / echo with MD5 %.3f\n",
                    round + 1, mib / seconds, 1000 * clientCpu / mib, mib / plainSeconds,
                    mib / md5Seconds, md5Seconds / seconds);
    }
    std::printf("packs=%d bytes=%zu in_flight=%d connections=%d\n", packs, kPackBytes, inFlight,
                server.connectionCount());
    std::printf("best: transport %.1f MiB/s (client CPU %.2f ms/MiB), plain echo %.1f MiB/s, "
                "echo with MD5 %.1f MiB/s; ratio transport / plain %.3f, transport / echo with "
                "MD5 %.3f\n",
                bestTransport, 1000 * bestCpu / mib, bestPlain, bestMd5, bestTransport / bestPlain,
                bestTransport / bestMd5);
    std::fflush(stdout);
    // The handlers stop while the test server, a local of main, still exists.
    CPackService::instance()->stopAllHandlers();
    if (failures != 0) {
        std::fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    return 0;
}
