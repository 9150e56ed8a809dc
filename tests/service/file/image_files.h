#pragma once

// Images made at test time with libvips: a plain colour of any size, bands and
// format (the name's suffix decides: ".jpg", ".png"), and a PNG that only
// declares its size (a header without pixel data).

#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "service/file/cdn/thumbnail.h"
#include "support/temp_dir.h"

namespace taliq::test {

// The service's own start: one guarded start for the process, whichever
// thread uses the library first.
inline bool StartTestVips() {
    return logic::StartImageLibrary();
}

// `colour` has one value per band (the last one is alpha for 2 and 4 bands).
inline bool WriteImage(const std::filesystem::path& path, int width, int height,
                       std::vector<double> colour) {
    if (!StartTestVips()) {
        return false;
    }
    VipsImage* black = nullptr;
    if (vips_black(&black, width, height, "bands", static_cast<int>(colour.size()), nullptr) != 0) {
        return false;
    }
    std::vector<double> ones(colour.size(), 1.0);
    VipsImage* filled = nullptr;
    int failed = vips_linear(black, &filled, ones.data(), colour.data(),
                             static_cast<int>(colour.size()), "uchar", TRUE, nullptr);
    g_object_unref(black);
    if (failed != 0) {
        return false;
    }
    if (colour.size() == 4 || colour.size() == 3) {
        filled->Type = VIPS_INTERPRETATION_sRGB;
    }
    failed = vips_image_write_to_file(filled, path.string().c_str(), nullptr);
    g_object_unref(filled);
    return failed == 0;
}

struct ImageInfo {
    int width = 0;
    int height = 0;
    std::string loader;
    std::vector<double> centre;  // the centre pixel's bands
};

inline ImageInfo ReadImageInfo(const std::filesystem::path& path) {
    ImageInfo info;
    if (!StartTestVips()) {
        return info;
    }
    VipsImage* image = vips_image_new_from_file(path.string().c_str(), nullptr);
    if (image == nullptr) {
        vips_error_clear();
        return info;
    }
    info.width = vips_image_get_width(image);
    info.height = vips_image_get_height(image);
    const char* loader = vips_foreign_find_load(path.string().c_str());
    info.loader = loader ? loader : "";
    double* values = nullptr;
    int count = 0;
    if (vips_getpoint(image, &values, &count, info.width / 2, info.height / 2, nullptr) == 0) {
        info.centre.assign(values, values + count);
        g_free(values);
    }
    g_object_unref(image);
    return info;
}

// A PNG signature and header chunk declaring width x height, then a data
// chunk far too short for it.
inline std::string PngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    auto be32 = [](std::uint32_t v) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        }
        return bytes;
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string body = type + data;
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
    };
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) + chunk("IEND", "");
}

}  // namespace taliq::test
