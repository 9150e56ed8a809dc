// A 64 MiB upload (or, built as cdn_download_bench, download) through the
// library's entry functions against the CDN test server, beside two references
// measured in the same run: AES-128-ECB encryption (decryption) plus the
// required MD5s of the same bytes in memory on one core, and a plain TCP copy
// of the same bytes over loopback. The client's CPU time per MiB (the process
// less the server's threads) is set beside the in-memory reference's.
//
//   cdn_upload_bench [--mib N] [--timer-pass-ms N] [--zero-cost-server [--probe-delay-ms N]]
//   cdn_download_bench [--mib N] [--timer-pass-ms N]
//
// Diagnosis: --timer-pass-ms replaces the library's 200 ms timer pass (which
// decides when a queued task starts); --zero-cost-server answers each upload
// pack at once without checking or keeping it (the bytes are then not
// compared), and --probe-delay-ms holds its answer to the first block pack, whose
// round trip sets how many ranges go in parallel (0 ms counts as unmeasured:
// two). CDN_BENCH_LOG=level writes the library's lines with a clock to stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdn/comm/aes_crypt.h"
#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_core.h"
#include "cdn/net/net_config.h"
#include "cdn/net/pack_service.h"
#include "cdn/transport/rsa_crypt.h"
#include "peers/taliq/cdn/cdn_rule_bytes.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "peers/taliq/thread_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Waiter : public pbc::cdn::CdnCallback {
public:
    void onDownloadCompleted(const std::string&, const pbc::cdn::CdnDownloadResult& r) override {
        std::lock_guard<std::mutex> lock(mutex);
        downloadCode = r.errCode;
        done = true;
        changed.notify_all();
    }
    int32_t downloadCode = -1;
    void onUploadCompleted(const std::string&, const pbc::cdn::CdnUploadResult& r) override {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    pbc::cdn::CdnUploadResult result;
};

// The work the transfer cannot do without, on one core: AES-128-ECB of the
// file, and the MD5s required (upload: the plain file's and every pack's, i.e.
// the whole cipher's; download: every range's, i.e. the whole cipher's).
// CPU seconds of this thread.
double inMemory(const std::string& data, bool decrypt) {
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> cipher;
    if (decrypt) {
        pbc::cdn::aesEcbEncrypt(key, 16, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), true, &cipher);
    }
    double start = taliq::peer::CurrentThreadCpuSeconds();
    std::vector<uint8_t> out;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int used = 0;
    if (decrypt) {
        EVP_Digest(cipher.data(), cipher.size(), digest, &used, EVP_md5(), nullptr);
        pbc::cdn::aesEcbDecrypt(key, 16, cipher.data(), cipher.size(), true, &out);
    } else {
        EVP_Digest(data.data(), data.size(), digest, &used, EVP_md5(), nullptr);
        pbc::cdn::aesEcbEncrypt(key, 16, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), true, &out);
        EVP_Digest(out.data(), out.size(), digest, &used, EVP_md5(), nullptr);
    }
    return taliq::peer::CurrentThreadCpuSeconds() - start;
}

double tcpCopy(const std::string& data) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    Clock::time_point start = Clock::now();
    std::thread receiver([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 16);
        size_t total = 0;
        while (total < data.size()) {
            ssize_t got = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            total += static_cast<size_t>(got);
        }
        ::send(peer, "k", 1, MSG_NOSIGNAL);
        ::close(peer);
    });
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t put = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            break;
        sent += static_cast<size_t>(put);
    }
    char ack;
    ::recv(client, &ack, 1, 0);
    double elapsed = seconds(start);
    receiver.join();
    ::close(client);
    ::close(listener);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 64;
    int timerPassMs = 0;
    [[maybe_unused]] int probeDelayMs = 0;
    bool zeroCost = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--zero-cost-server")
            zeroCost = true;
        else if (option == "--mib" && i + 1 < argc)
            mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        else if (option == "--timer-pass-ms" && i + 1 < argc)
            timerPassMs = std::max(1, std::atoi(argv[++i]));
        else if (option == "--probe-delay-ms" && i + 1 < argc)
            probeDelayMs = std::max(0, std::atoi(argv[++i]));
    }
    XLogSetLevel(kLevelNone);
    if (const char* level = std::getenv("CDN_BENCH_LOG")) {
        // Diagnosis: the library's lines with a clock, on stderr.
        XLogSetLevel(std::atoi(level));
        XLogSetOutputHook([](const XLogRecord* record, const char* text) {
            static const Clock::time_point origin = Clock::now();
            std::fprintf(stderr, "%9.3f %lld %s\n",
                         1000 * std::chrono::duration<double>(Clock::now() - origin).count(),
                         static_cast<long long>(record->tid), text);
            return 0;
        });
    }
    std::string data(mib * 1024 * 1024, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    char folder[] = "/tmp/cdnbenchXXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    std::string root = std::string(folder) + "/";
    std::string path = root + "file.bin";
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    auto keys = taliq::peer::makeCdnTestKeyPair();
    pbc::cdn::setCdnRsaPublicKey({keys.modulusHex, keys.exponentHex});
    taliq::peer::CdnTestServer server("127.0.0.2", 0);
    server.enableUploads(keys.privatePem);
    CdnNetConfig config;
    config.ports = {server.port(), server.port(), server.port()};
    if (timerPassMs > 0)
        config.timerPassMs = timerPassMs;
    setCdnNetConfig(config);
    pbc::cdn::CdnCoreInit(root.c_str());
    std::string rules = taliq::peer::MakeLoopbackCdnRuleBytes("authkey");
    pbc::cdn::CdnCoreSetDnsInfo(reinterpret_cast<const uint8_t*>(rules.data()),
                                static_cast<uint32_t>(rules.size()));

    Waiter waiter;
#ifdef CDN_BENCH_DOWNLOAD
    const char* kind = "download";
    server.storeFile("fid-bench", data);
    pbc::cdn::C2CDownloadRequest request;
    request.fileKey = "bench";
    request.fileId = "fid-bench";
    request.fileLength = static_cast<int32_t>(data.size());
    request.savePath = root + "got.bin";
    request.aesKey = "00112233445566778899aabbccddeeff";
    request.fileType = 5;
    double serverBefore = server.cpuSeconds();
    double processBefore = taliq::peer::ProcessCpuSeconds();
    Clock::time_point start = Clock::now();
    int ret = pbc::cdn::CdnCoreStartC2CDownload(request, &waiter);
    if (ret == 0)
        waiter.wait();
    double transfer = seconds(start);
    double serverCpu = server.cpuSeconds() - serverBefore;
    double clientCpu = taliq::peer::ProcessCpuSeconds() - processBefore - serverCpu;
    std::string got;
    {
        std::ifstream in(request.savePath, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool intact = ret == 0 && waiter.downloadCode == 0 && got == data;
    double memory = inMemory(data, true);
#else
    const char* kind = "upload";
    if (zeroCost) {
        // Every block is sent once: the answer that completes the count names the file.
        auto held = std::make_shared<std::atomic<int64_t>>(0);
        int64_t cipher = static_cast<int64_t>(data.size() / 16 + 1) * 16;
        server.setResponder([held, cipher, probeDelayMs](const taliq::peer::CdnPackRecord& pack) {
            taliq::peer::CdnAnswerPlan plan;
            if (pack.command == "uploadcheckmd5") {
                plan.fields = {{"retcode", "0"}, {"existflag", "0"}};
                return plan;
            }
            auto number = [&](const char* name) {
                auto it = pack.fields.find(name);
                return it == pack.fields.end() ? 0 : std::atoll(it->second.c_str());
            };
            int64_t length = number("rangeend") - number("rangestart") + 1;
            if (held->load() == 0)
                plan.delayMs = probeDelayMs;
            if (held->fetch_add(length) + length >= cipher)
                plan.fields.emplace_back("fileid", "fid-zero-cost");
            return plan;
        });
    }
    pbc::cdn::C2CUploadRequest request;
    request.fileKey = "bench";
    request.filePath = path;
    request.fileType = 5;
    double serverBefore = server.cpuSeconds();
    double processBefore = taliq::peer::ProcessCpuSeconds();
    Clock::time_point start = Clock::now();
    int ret = pbc::cdn::CdnCoreStartC2CUpload(request, &waiter);
    if (ret == 0)
        waiter.wait();
    double transfer = seconds(start);
    // The server's check of the assembled file ends first; its CPU is the server's.
    double serverCpu = server.cpuSeconds() - serverBefore;
    double clientCpu = taliq::peer::ProcessCpuSeconds() - processBefore - serverCpu;
    bool intact = ret == 0 && waiter.result.errCode == 0 &&
                  (zeroCost || server.storedFile(waiter.result.fileId) == data);
    double memory = inMemory(data, false);
#endif
    // Before the first pack: the library's timer pass that starts the task
    // and, for an upload, the MD5 of the whole file.
    auto packs = server.packs();
    double firstPack = packs.empty() ? transfer
                                     : std::chrono::duration<double>(packs.front().received - start).count();
    double tcp = tcpCopy(data);
    double size = static_cast<double>(mib);
    std::printf("file %zu MiB: %s %.1f MiB/s (%.2f s, %s), AES-ECB+MD5 in memory %.1f MiB/s, "
                "plain TCP copy %.1f MiB/s\n",
                mib, kind, size / transfer, transfer,
                !intact ? "FAILED" : zeroCost ? "not compared: zero-cost server" : "intact",
                size / memory, size / tcp);
    std::printf("%s from its first pack %.1f MiB/s (first pack after %.0f ms)\n", kind,
                size / (transfer - firstPack), 1000 * firstPack);
    std::printf("CPU per MiB: %s client %.2f ms, in-memory reference %.2f ms, ratio %.2f; "
                "server %.2f ms (%.0f%% of the run's CPU)\n",
                kind, 1000 * clientCpu / size, 1000 * memory / size, clientCpu / memory,
                1000 * serverCpu / size, 100 * serverCpu / (serverCpu + clientCpu));
    std::printf("ratio %s / in-memory %.3f, %s / TCP copy %.3f\n", kind, memory / transfer, kind,
                tcp / transfer);
    std::fflush(stdout);
    pbc::cdn::CdnCoreUninit();
    CPackService::instance()->stopAllHandlers();
    std::filesystem::remove_all(folder);
    return intact ? 0 : 1;
}
