#pragma once

// Thumbnails of uploaded images: the source drawn into a 290-pixel box (a wide
// image becomes 290 pixels wide, a tall or square one 290 high, small ones are
// enlarged), an extremely narrow image kept at its own size, a source region
// over 4096 x 4096 pixels reduced to its centre, drawn on opaque white and
// saved as JPEG at quality 50. All arithmetic is 64-bit.
//
// Sources are outside input: an image whose header declares more than
// `max_source_pixels` is refused before any pixel is decoded, and only the
// image loaders libvips counts as safe for untrusted files are used.
//
// libvips is opened on the first thumbnail (image_library.h); when it cannot
// be, every thumbnail fails with that reason and the caller goes on without.

#include <cstdint>
#include <filesystem>
#include <string>

namespace taliq::logic {

struct ThumbnailOptions {
    std::int64_t box = 290;
    std::int64_t region_side = 4096;
    int quality = 50;
    std::int64_t max_source_pixels = 100'000'000;
    // The image library's soname; empty: the libvips these sources were
    // built against.
    std::string library;
};

// Where the thumbnail comes from and how large it is.
struct ThumbnailPlan {
    std::int64_t width = 0;  // of the thumbnail
    std::int64_t height = 0;
    std::int64_t x = 0;  // the source region
    std::int64_t y = 0;
    std::int64_t region_width = 0;
    std::int64_t region_height = 0;

    bool operator==(const ThumbnailPlan&) const = default;
};

// Opens and starts libvips once for the whole process; later calls return the
// first call's result. Every user of libvips in a process (tests too) starts
// it here: the library must never be started from two threads at once.
bool StartImageLibrary();

// The plan for a source of w x h pixels (0 x 0 when it is no image).
ThumbnailPlan PlanThumbnail(std::int64_t w, std::int64_t h, const ThumbnailOptions& options = {});

struct ThumbnailOutcome {
    bool ok = false;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string status;  // why it failed
};

// Writes the JPEG thumbnail of `source` to `target` (created or replaced).
ThumbnailOutcome CreateThumbnail(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 const ThumbnailOptions& options = {});

}  // namespace taliq::logic
