/*
 * Makes a scratch folder under /tmp and hands out paths in its "files" part, which FreshFuzzFile
 * empties for each input so that leftovers of one do not reach the next. The lock's root lies
 * beside it in "machine" and survives that. Call FreshFuzzFile before WriteFuzzFile, which creates
 * no folders.
 */
#include "fuzz_file.h"

#include <fstream>
#include <stdlib.h>

namespace taliq::fuzz {

namespace {

// Removed when the process ends normally.
struct ScratchFolder {
    std::filesystem::path top;
    ~ScratchFolder() {
        // The error_code overload keeps the destructor from throwing.
        std::error_code error;
        std::filesystem::remove_all(top, error);
    }
};

const std::filesystem::path& Folder() {
    // Runs once, on first use. The final 0 of setenv leaves a root that is already set alone.
    static const ScratchFolder scratch = [] {
        char pattern[] = "/tmp/taliq-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        const std::filesystem::path root = std::filesystem::path(made) / "machine";
        std::filesystem::create_directories(root);
        ::setenv("KELTO_TALIQ_MACHINE_ROOT", root.c_str(), 0);
        return ScratchFolder{made};
    }();
    static const std::filesystem::path folder = scratch.top / "files";
    return folder;
}

}  // namespace

std::filesystem::path FreshFuzzFile(const char* name) {
    std::error_code error;
    std::filesystem::remove_all(Folder(), error);
    std::filesystem::create_directories(Folder(), error);
    return Folder() / name;
}

void WriteFuzzFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace taliq::fuzz
