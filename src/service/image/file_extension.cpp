#include "service/image/file_extension.h"

#include <array>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

namespace taliq::logic {
namespace {

struct Signature {
    std::string_view bytes;
    const char* extension;
};

// Searched in order; the first whose bytes all match wins.
constexpr std::array<Signature, 5> kSignatures{{
    {std::string_view("\xFF\xD8", 2), ".jpg"},
    {std::string_view("\x89PNG\r\n\x1A\n", 8), ".png"},
    {std::string_view("GIF87a", 6), ".gif"},
    {std::string_view("GIF89a", 6), ".gif"},
    {std::string_view("BM", 2), ".bmp"},
}};

constexpr std::size_t kHeadSize = 8;

}  // namespace

std::string DetectFileExtension(const std::filesystem::path& path) {
    // Only regular files: opening a FIFO for reading would wait for a writer.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return "";
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    // Zero-filled, so a short file compares its missing bytes as zeros.
    std::array<char, kHeadSize> head{};
    in.read(head.data(), head.size());
    in.close();
    for (const Signature& signature : kSignatures) {
        if (std::memcmp(head.data(), signature.bytes.data(), signature.bytes.size()) == 0) {
            return signature.extension;
        }
    }
    return "";
}

}  // namespace taliq::logic
