// What CDN transfers leave in the process: descriptors, threads, eventfds and
// resident memory before and after N uploads and N downloads through the
// library's entry functions, one after another as the service runs them. The
// CDN test server runs in a child process, so every figure is the library's.
// With --outage K, K uploads and K downloads first meet a port that refuses
// every connect (failing at a short pack time-out), and the server is reached
// again for the N that follow. The library's periods keep their defaults.
//
//   cdn_transfer_resources_bench [--transfers N] [--outage K] [--gap-ms N] [--settle-s N]
//
// After the transfers it waits --settle-s seconds (default 5: past the
// 2-second reuse minimum and a few dispatch ticks) and prints again. Each line
// also counts the files the tasks left in the root: resume files in
// cdn/download and cdn/upload, and working files beside the downloads.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "cdn/core/cdn_core.h"
#include "cdn/net/net_config.h"
#include "cdn/net/pack_service.h"
#include "cdn/transport/rsa_crypt.h"
#include "peers/taliq/cdn/cdn_rule_bytes.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "support/process_usage.h"

namespace {

class Results : public pbc::cdn::CdnCallback {
public:
    void onUploadCompleted(const std::string& key, const pbc::cdn::CdnUploadResult& r) override {
        std::lock_guard<std::mutex> lock(mutex);
        uploads[key] = r;
        changed.notify_all();
    }
    void onDownloadCompleted(const std::string& key,
                             const pbc::cdn::CdnDownloadResult& r) override {
        std::lock_guard<std::mutex> lock(mutex);
        downloads[key] = r;
        changed.notify_all();
    }
    pbc::cdn::CdnUploadResult upload(const std::string& key) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return uploads.count(key) != 0; });
        return uploads[key];
    }
    pbc::cdn::CdnDownloadResult download(const std::string& key) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return downloads.count(key) != 0; });
        return downloads[key];
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, pbc::cdn::CdnUploadResult> uploads;
    std::map<std::string, pbc::cdn::CdnDownloadResult> downloads;
};

// Regular files under `folder` whose names end in `suffix`.
int filesIn(const std::filesystem::path& folder, const std::string& suffix) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        count += entry.is_regular_file() && name.size() >= suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return count;
}

void print(const char* when, const std::filesystem::path& root) {
    taliq::test::ProcessUsage usage = taliq::test::ReadProcessUsage();
    // Resident memory beside what the allocator has handed out and not had
    // back: a leak raises both, memory kept by the allocator only the first.
    struct mallinfo2 heap = ::mallinfo2();
    std::printf("%-26s %4d descriptors %4d sockets %4d eventfds %4d threads %7lld KiB resident "
                "%7zu KiB allocated %4zu handlers\n",
                when, usage.descriptors, usage.sockets, usage.eventfds, usage.threads,
                static_cast<long long>(usage.rss_kib), (heap.uordblks + heap.hblkhd) / 1024,
                CPackService::instance()->handlerCount());
    std::printf("%-26s %4d files in cdn/download %4d in cdn/upload %4d working files\n", "",
                filesIn(root / "cdn" / "download", ""), filesIn(root / "cdn" / "upload", ""),
                filesIn(root, ".cdncomtdl"));
    std::fflush(stdout);
}

// The CDN test server in a child process; its port comes back through a pipe,
// and it ends when the parent does.
uint16_t startServer(const std::string& privatePem) {
    int ports[2];
    if (::pipe(ports) != 0)
        std::exit(1);
    pid_t child = ::fork();
    if (child < 0)
        std::exit(1);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(ports[0]);
        taliq::peer::CdnTestServer server("127.0.0.2", 0);
        server.enableUploads(privatePem);
        uint16_t port = server.port();
        if (::write(ports[1], &port, sizeof(port)) != sizeof(port))
            std::_Exit(1);
        ::close(ports[1]);
        for (;;)
            ::pause();
    }
    ::close(ports[1]);
    uint16_t port = 0;
    if (::read(ports[0], &port, sizeof(port)) != sizeof(port))
        std::exit(1);
    ::close(ports[0]);
    return port;
}

// A port on 127.0.0.2 that refuses every connect: bound, never listened on.
int refusingSocket(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    int transfers = 20;
    int outage = 0;
    int gapMs = 0;
    int settleSeconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (arg == "--transfers")
            transfers = value;
        else if (arg == "--outage")
            outage = value;
        else if (arg == "--gap-ms")
            gapMs = value;
        else if (arg == "--settle-s")
            settleSeconds = value;
    }
    taliq::peer::CdnTestKeyPair keys = taliq::peer::makeCdnTestKeyPair();
    // Before any thread of this process starts.
    uint16_t port = startServer(keys.privatePem);

    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("cdn-resources-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    pbc::cdn::setCdnRsaPublicKey({keys.modulusHex, keys.exponentHex});
    CdnNetConfig config;
    config.ports = {port, port, port};
    setCdnNetConfig(config);
    std::string rootText = root.string() + "/";
    std::string rules = taliq::peer::MakeLoopbackCdnRuleBytes();
    if (pbc::cdn::CdnCoreInit(rootText.c_str()) != 0 ||
        pbc::cdn::CdnCoreSetDnsInfo(reinterpret_cast<const uint8_t*>(rules.data()),
                                    static_cast<uint32_t>(rules.size())) != 0) {
        std::fprintf(stderr, "the library did not start\n");
        return 1;
    }
    Results results;
    auto upload = [&](const std::string& key) {
        std::string path = (root / key).string();
        std::string bytes(200000 + key.size(), static_cast<char>(key.size()));
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        pbc::cdn::C2CUploadRequest request;
        request.fileKey = key;
        request.filePath = path;
        request.fileType = 5;
        request.toUser = "Taliq";
        if (pbc::cdn::CdnCoreStartC2CUpload(request, &results) != 0)
            return pbc::cdn::CdnUploadResult();
        return results.upload(key);
    };
    auto download = [&](const std::string& key, const pbc::cdn::CdnUploadResult& uploaded) {
        pbc::cdn::C2CDownloadRequest request;
        request.fileKey = key;
        request.fileId = uploaded.fileId.empty() ? "no-such-file" : uploaded.fileId;
        request.aesKey = uploaded.aesKey.empty() ? "00112233445566778899aabbccddeeff" : uploaded.aesKey;
        request.fileLength = uploaded.fileLength > 0 ? uploaded.fileLength : 200000;
        request.fileType = 5;
        request.savePath = (root / (key + ".got")).string();
        if (pbc::cdn::CdnCoreStartC2CDownload(request, &results) != 0)
            return -1;
        return results.download(key).errCode;
    };
    auto pause = [&] {
        if (gapMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    };

    print("start", root);
    int failures = 0;
    if (outage > 0) {
        uint16_t refused = 0;
        int refusing = refusingSocket(&refused);
        CdnNetConfig down = config;
        down.ports = {refused, refused, refused};
        down.totalTimeoutMs = 3000;
        setCdnNetConfig(down);
        for (int i = 0; i < outage; ++i) {
            failures += upload("lost-up" + std::to_string(i)).errCode == 0;
            pause();
            failures += download("lost-down" + std::to_string(i), {}) == 0;
            pause();
        }
        setCdnNetConfig(config);
        ::close(refusing);
        std::printf("(%d transfers failed as they should, %d did not)\n", 2 * outage - failures,
                    failures);
        print("after the outage", root);
        failures = 0;
    }
    std::vector<pbc::cdn::CdnUploadResult> uploaded;
    for (int i = 0; i < transfers; ++i) {
        uploaded.push_back(upload("up" + std::to_string(i)));
        failures += uploaded.back().errCode != 0;
        pause();
    }
    print(("after " + std::to_string(transfers) + " uploads").c_str(), root);
    for (int i = 0; i < transfers; ++i) {
        failures += download("down" + std::to_string(i), uploaded[static_cast<size_t>(i)]) != 0;
        pause();
    }
    print(("after " + std::to_string(transfers) + " downloads").c_str(), root);
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
    print(("and " + std::to_string(settleSeconds) + " s later").c_str(), root);
    if (failures != 0)
        std::printf("%d transfers failed\n", failures);

    pbc::cdn::CdnCoreUninit();
    CPackService::instance()->stopAllHandlers();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return failures == 0 ? 0 : 1;
}
