// The running KeltoTaliqService's resident memory while idle, measured from
// outside between the Taliq and KELTO test peers:
//   - VmRSS after start-up (once the bridge is ready and has settled), against
//     the 24 MiB target;
//   - the same split by mapping (smaps): the service's own pages (its program,
//     heap, thread stacks and other anonymous memory) against shared-library
//     pages, with the largest libraries;
//   - whether the image library (libvips, GLib, the image decoders) is mapped,
//     before and after one picture crossed to Taliq with its thumbnail.
//
//   idle_memory_bench [--settle-seconds N] [--libraries N] [--hold-seconds N]
//                     [--program PATH]
//
// --program measures another build's KeltoTaliqService (before and after a
// change, in turns).
// --hold-seconds keeps the service running that long after each reading (its
// pid printed), to look at it with other tools.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bridge_harness.h"

namespace {

using namespace taliq;

constexpr double kTargetKib = 24 * 1024;

// Libraries only a thumbnail needs: libvips, GLib and the decoders behind it.
const std::vector<std::string> kImageLibraries = {
    "libvips", "libglib-2.0", "libgobject-2.0", "libgio-2.0", "libgmodule-2.0", "libjpeg",
    "libpng",  "libwebp",     "libtiff",        "libgif",     "libcgif",        "libexif",
};

struct Mapping {
    std::string path;
    std::uint64_t rss_kib = 0;
    std::uint64_t anonymous_kib = 0;
};

struct Picture {
    std::uint64_t vm_rss_kib = 0;
    std::uint64_t own_kib = 0;  // everything that is not a shared library
    std::uint64_t own_anonymous_kib = 0;
    std::uint64_t libraries_kib = 0;
    std::size_t library_count = 0;
    std::map<std::string, std::uint64_t> by_library;  // Rss per library file
    std::vector<std::string> image_libraries;         // those of kImageLibraries mapped
};

bool IsSharedLibrary(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.find(".so") != std::string::npos;
}

std::uint64_t KibField(const std::string& line) {
    std::istringstream in(line.substr(line.find(':') + 1));
    std::uint64_t value = 0;
    in >> value;
    return value;
}

std::vector<Mapping> ReadSmaps(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> mappings;
    std::string line;
    while (std::getline(smaps, line)) {
        if (line.empty()) {
            continue;
        }
        // A mapping's header: address range, permissions, offset, device,
        // inode, then the path (none for anonymous memory).
        const bool header =
            std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ');
        if (header) {
            std::istringstream in(line);
            std::string field;
            Mapping mapping;
            for (int i = 0; i < 5; ++i) {
                in >> field;
            }
            std::getline(in >> std::ws, mapping.path);
            mappings.push_back(mapping);
        } else if (!mappings.empty() && line.rfind("Rss:", 0) == 0) {
            mappings.back().rss_kib = KibField(line);
        } else if (!mappings.empty() && line.rfind("Anonymous:", 0) == 0) {
            mappings.back().anonymous_kib = KibField(line);
        }
    }
    return mappings;
}

std::uint64_t VmRssKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return KibField(line);
        }
    }
    return 0;
}

Picture Take(pid_t pid) {
    Picture picture;
    picture.vm_rss_kib = VmRssKib(pid);
    for (const Mapping& mapping : ReadSmaps(pid)) {
        if (IsSharedLibrary(mapping.path)) {
            picture.libraries_kib += mapping.rss_kib;
            picture.by_library[mapping.path] += mapping.rss_kib;
        } else {
            picture.own_kib += mapping.rss_kib;
            picture.own_anonymous_kib += mapping.anonymous_kib;
        }
    }
    picture.library_count = picture.by_library.size();
    for (const auto& [path, rss] : picture.by_library) {
        const std::string name = path.substr(path.rfind('/') + 1);
        for (const std::string& image : kImageLibraries) {
            if (name.rfind(image + ".so", 0) == 0 || name.rfind(image + "-", 0) == 0) {
                picture.image_libraries.push_back(name);
            }
        }
    }
    return picture;
}

void Print(const char* when, const Picture& picture, int top) {
    std::printf("%s:\n", when);
    std::printf("  VmRSS:                %6.1f MiB (ratio to the 24 MiB target %.2f)\n",
                picture.vm_rss_kib / 1024.0, picture.vm_rss_kib / kTargetKib);
    std::printf("  own pages:            %6.1f MiB (anonymous %.1f MiB)\n",
                picture.own_kib / 1024.0, picture.own_anonymous_kib / 1024.0);
    std::printf("  shared libraries:     %6.1f MiB in %zu libraries\n",
                picture.libraries_kib / 1024.0, picture.library_count);
    std::string mapped;
    for (const std::string& name : picture.image_libraries) {
        mapped += (mapped.empty() ? "" : " ") + name;
    }
    std::printf("  image library mapped: %s%s%s\n",
                picture.image_libraries.empty() ? "no" : "yes (", mapped.c_str(),
                picture.image_libraries.empty() ? "" : ")");
    std::vector<std::pair<std::uint64_t, std::string>> largest;
    for (const auto& [path, rss] : picture.by_library) {
        largest.emplace_back(rss, path.substr(path.rfind('/') + 1));
    }
    std::sort(largest.rbegin(), largest.rend());
    largest.resize(std::min<std::size_t>(largest.size(), static_cast<std::size_t>(top)));
    for (const auto& [rss, name] : largest) {
        std::printf("    %6llu KiB  %s\n", static_cast<unsigned long long>(rss), name.c_str());
    }
}

void Hold(const e2e::BridgeHarness& bridge, int seconds) {
    if (seconds > 0) {
        std::printf("holding the service (pid %d) for %d s\n", static_cast<int>(bridge.pid()),
                    seconds);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int settle_seconds = 5;
    int top = 12;
    int hold_seconds = 0;
    std::string program = KELTO_TALIQ_SERVICE_PROGRAM;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (arg == "--settle-seconds") {
            settle_seconds = value;
        } else if (arg == "--libraries") {
            top = value;
        } else if (arg == "--hold-seconds") {
            hold_seconds = value;
        } else if (arg == "--program") {
            program = argv[i + 1];
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        e2e::BridgeOptions options;
        options.program = program;
        if (const char* keep = std::getenv("IDLE_BENCH_WORK_DIR")) {
            options.work_dir = keep;
        }
        e2e::BridgeHarness bridge(options);
        bridge.Start();
        const std::string missing = bridge.WaitUntilReady();
        if (!missing.empty()) {
            std::cerr << "idle_memory_bench: the bridge did not get ready:" << missing << "\n";
            return 1;
        }
        // Start-up's last steps (the first fetches, the organisation's upload
        // answer) end within a few of the service's periods.
        std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
        const Picture idle = Take(bridge.pid());
        Print("idle after start-up", idle, top);
        Hold(bridge, hold_seconds);

        const std::string image = e2e::BridgeHarness::MakeImage(1024, 768);
        if (image.empty()) {
            throw std::runtime_error("no test image");
        }
        bridge.KeltoSendsFile("alice", "bob", e2e::ConversationId(1),
                              {true, "IMG-1", "picture.jpg", image});
        if (!bridge.sent().WaitForMessages(1, std::chrono::seconds(60))) {
            throw std::runtime_error("the picture did not reach Taliq");
        }
        for (const std::string& line : bridge.LogTexts()) {
            if (line.find("MakeThumbnail failed") != std::string::npos) {
                throw std::runtime_error("the picture went without a thumbnail: " + line);
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
        const Picture after = Take(bridge.pid());
        Print("after one picture with its thumbnail", after, top);
        Hold(bridge, hold_seconds);
        std::printf(
            "picture's cost: %+.1f MiB VmRSS, %+zd libraries\n",
            (static_cast<double>(after.vm_rss_kib) - static_cast<double>(idle.vm_rss_kib)) / 1024.0,
            static_cast<std::ptrdiff_t>(after.library_count) -
                static_cast<std::ptrdiff_t>(idle.library_count));
        const int status = bridge.Stop();
        std::printf("service stopped with SIGTERM, exit status %d\n", status);
    } catch (const std::exception& error) {
        std::cerr << "idle_memory_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
