// MD5 and SHA-1 of a file against `openssl dgst` on the same file, in the same
// run. The figure to reach is a ratio (ours / openssl) of at least 0.9.
//
//   bench_hash [--size-mib N] [--dir FOLDER] [--runs R]
//
// The documented run is the default 256 MiB; CI may pass a small size.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/base/hash/md5.h"
#include "common/base/hash/sha1.h"

// Times MD5 and SHA-1 over one generated file, each in process and through a spawned `openssl`,
// and prints throughput and their ratio. `main` writes the file, makes one unmeasured pass, then
// runs the two sides in turn for each algorithm and keeps the shortest time of each. Both kinds of
// timing function return seconds and hand back a hex digest, which `main` compares as plain text.
// A digest mismatch makes the exit status 1; the ratio is only printed and does not affect it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The fixed seed gives the same bytes for the same size on every run.
void WriteRandomFile(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20261212);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block)
            word = random();
        // A block is 65536 words of 8 bytes, 512 KiB, so 1 MiB takes two writes; a size that is no
        // multiple of it gets a shortened last write.
        auto bytes = std::min<std::uint64_t>(size - written, block.size() * sizeof(block[0]));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
        written += bytes;
    }
}

// Runs `openssl dgst -<algorithm> -r <file>` (an argument vector, no shell);
// returns the seconds it took and its digest.
double OpensslDigest(const std::string& algorithm, const fs::path& file, std::string& digest) {
    int output[2];
    if (::pipe(output) != 0)
        std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string flag = "-" + algorithm;
    std::string name = file.string();
    char* argv[] = {const_cast<char*>("openssl"),
                    const_cast<char*>("dgst"),
                    flag.data(),
                    const_cast<char*>("-r"),
                    name.data(),
                    nullptr};
    pid_t pid = 0;
    // The clock starts before the spawn and stops after the wait, so process start and exit count
    // in openssl's time.
    auto start = Clock::now();
    if (::posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ) != 0) {
        std::cerr << "cannot run openssl\n";
        std::exit(2);
    }
    ::close(output[1]);
    std::string text;
    char buffer[256];
    // Reading ends only when no write end of the pipe is open, which is why the parent closes its
    // own copy first; otherwise this loop would never finish.
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(output[0]);
    posix_spawn_file_actions_destroy(&actions);
    // With `-r` the digest comes first, followed by a space and the file name.
    digest = text.substr(0, text.find(' '));
    return seconds;
}

double OurMd5(const fs::path& file, std::string& digest) {
    auto start = Clock::now();
    std::ifstream stream(file, std::ios::binary);
    taliq::base::MD5 md5(stream);
    digest = md5.HexDigest();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double OurSha1(const fs::path& file, std::string& digest) {
    auto start = Clock::now();
    taliq::base::SHA1 sha1;
    if (!sha1.HashFile(file))
        std::exit(2);
    sha1.Final();
    sha1.ReportHash(digest, taliq::base::SHA1::REPORT_HEX_SHORT);
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The digest is compared as text with openssl's lowercase hex, so it is lowered here, after
    // the time was taken.
    for (auto& c : digest)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 256;
    fs::path dir = fs::temp_directory_path();
    int runs = 3;
    // Options are read in pairs: a last flag without a value is ignored, as is an unknown flag
    // along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--size-mib")
            size_mib = std::stoull(argv[i + 1]);
        else if (key == "--dir")
            dir = argv[i + 1];
        else if (key == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    // The process id keeps simultaneous runs in one folder from sharing a file.
    const fs::path file = dir / ("bench_hash_" + std::to_string(::getpid()) + ".bin");
    const std::uint64_t size = size_mib << 20;
    WriteRandomFile(file, size);
    const double mib = static_cast<double>(size) / (1 << 20);

    std::string warm;
    OpensslDigest("md5", file, warm);  // page cache

    int failures = 0;
    struct Algorithm {
        const char* name;
        const char* openssl;
        double (*ours)(const fs::path&, std::string&);
    };
    for (const Algorithm& a :
         {Algorithm{"MD5", "md5", OurMd5}, Algorithm{"SHA-1", "sha1", OurSha1}}) {
        double best_ours = 1e30;
        double best_openssl = 1e30;
        std::string ours_digest;
        std::string openssl_digest;
        // Interleaved, best of each, so both see the same machine state.
        for (int run = 0; run < runs; ++run) {
            best_ours = std::min(best_ours, a.ours(file, ours_digest));
            best_openssl = std::min(best_openssl, OpensslDigest(a.openssl, file, openssl_digest));
        }
        // Throughputs are divided, so a higher ratio is better for our side: 256 MiB in 0.5 s
        // against 0.4 s gives 512 / 640 = 0.8.
        const double ours = mib / best_ours;
        const double openssl = mib / best_openssl;
        const double ratio = ours / openssl;
        std::printf(
            "%-6s %6.0f MiB file  ours %8.1f MiB/s  openssl dgst %8.1f MiB/s  ratio %.3f%s\n",
            a.name, mib, ours, openssl, ratio,
            ours_digest == openssl_digest ? "" : "  DIGESTS DIFFER");
        if (ours_digest != openssl_digest)
            ++failures;
    }
    std::printf("target: ratio >= 0.90\n");
    // With an error code, a failed removal neither throws nor changes the exit status.
    std::error_code ignored;
    fs::remove(file, ignored);
    return failures == 0 ? 0 : 1;
}
