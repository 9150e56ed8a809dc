/*
 * Turns an image file into a small JPEG through the libvips functions that LoadImageLibrary
 * resolved. CreateThumbnail fetches that function table and calls Draw, which reads the source's
 * size, lets PlanThumbnail work out the output size and the part of the source to show, then
 * crops, converts, scales and saves. Each drawing step writes into a second Image that then
 * replaces the first, so one reference is carried down the chain and released on every return.
 * Failures come back as a status text that starts with the failed step or gives the reason.
 */
#include "service/file/cdn/thumbnail.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "common/base/log/log_text.h"
#include "service/file/cdn/image_library.h"

namespace taliq::logic {

namespace {

// Owns one image reference.
class Image {
public:
    // Takes over the caller's reference without adding one; null is allowed and means no image.
    explicit Image(const ImageLibrary& library, VipsImage* image = nullptr)
        : library_(library), image_(image) {}
    ~Image() { Reset(nullptr); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    VipsImage* get() const { return image_; }
    // The old image is released first, because the libvips call overwrites the pointer without
    // looking at it.
    VipsImage** out() {
        Reset(nullptr);
        return &image_;
    }
    void Reset(VipsImage* image) {
        if (image_) {
            library_.g_object_unref(image_);
        }
        image_ = image;
    }
    // Replaces this image by `next` (the result of an operation on it).
    void Take(Image& next) {
        // The old image may go at once: libvips results hold their own references to their inputs.
        // Emptying next keeps the new reference from being released twice.
        Reset(next.image_);
        next.image_ = nullptr;
    }

private:
    const ImageLibrary& library_;
    VipsImage* image_ = nullptr;
};

// The error buffer is one for the process: it is read and cleared under the
// library's own lock, so a failure on another thread cannot be read half
// written.
std::string VipsFailure(const ImageLibrary& library, const char* step) {
    std::string text = step;
    char* detail = library.vips_error_buffer_copy();
    if (detail && *detail) {
        text += ": ";
        text += base::ServerTextForLog(detail);
    }
    library.g_free(detail);
    return text;
}

// The loader is named by its class, such as VipsForeignLoadJpegFile; null means that no loader
// fits the file.
bool IsJpegLoader(const char* loader) {
    return loader && std::string(loader).find("Jpeg") != std::string::npos;
}

}  // namespace

bool StartImageLibrary() {
    return LoadImageLibrary().library != nullptr;
}

ThumbnailPlan PlanThumbnail(std::int64_t w, std::int64_t h, const ThumbnailOptions& options) {
    const std::int64_t box = options.box;
    ThumbnailPlan plan;
    enum class Mode { kFitWidth, kFitHeight, kFill } mode;
    // Both quotients being nonzero means that the shorter side keeps at least one pixel when
    // scaled to the box. With a box of 290, 3000x10 gives 2900 / 3000 = 0 and keeps its size. The
    // tests for zero come first to avoid dividing by it; 0x0 gets a full box and an empty region.
    if ((h <= 0 || w * box / h != 0) && (w <= 0 || h * box / w != 0)) {
        plan.width = box;
        plan.height = box;
        mode = h < w ? Mode::kFitWidth : Mode::kFitHeight;
    } else {
        // One side is under 1/290 of the other: the image keeps its size.
        plan.width = w;
        plan.height = h;
        mode = Mode::kFill;
    }
    plan.region_width = w;
    plan.region_height = h;
    if (mode == Mode::kFitWidth) {
        // Small images grow to the box too: with a box of 290, 100x50 becomes 290x145.
        if (w > 0) {
            plan.height = h * plan.width / w;
        }
    } else if (mode == Mode::kFitHeight) {
        if (h > 0) {
            plan.width = w * plan.height / h;
        }
    } else if (h > 0 && plan.height > 0 && plan.width > 0) {
        if (static_cast<double>(w) / static_cast<double>(h) >
            static_cast<double>(plan.width) / static_cast<double>(plan.height)) {
            plan.region_width = h * plan.width / plan.height;
            plan.x = (w - plan.region_width) / 2;
        } else {
            plan.region_height = w * plan.height / plan.width;
            plan.y = (h - plan.region_height) / 2;
        }
    }
    const std::int64_t side = options.region_side;
    const std::int64_t sw = plan.region_width;
    const std::int64_t sh = plan.region_height;
    // Only a centred part of a large image is shown, in the same proportions. With a side of 1024,
    // 4096x2048 gives sh2 = 2048 / 4 = 512, so the region is 1024x512 at 1536,768. An area above
    // side * side implies that the longer side exceeds side, so its offset is not negative; ceil
    // keeps the shorter one at 1 or more.
    if (sw * sh > side * side) {
        const float step = 1.0f / static_cast<float>(side);
        if (sw >= sh) {
            auto sh2 = static_cast<std::int64_t>(
                std::ceil(static_cast<float>(sh) / (static_cast<float>(sw) * step)));
            plan.x += (sw - side) / 2;
            plan.y += (sh - sh2) / 2;
            plan.region_width = side;
            plan.region_height = sh2;
        } else {
            auto sw2 = static_cast<std::int64_t>(
                std::ceil(static_cast<float>(sw) / (static_cast<float>(sh) * step)));
            plan.x += (sw - sw2) / 2;
            plan.y += (sh - side) / 2;
            plan.region_width = sw2;
            plan.region_height = side;
        }
    }
    return plan;
}

namespace {

ThumbnailOutcome Draw(const ImageLibrary& vips, const std::filesystem::path& source,
                      const std::filesystem::path& target, const ThumbnailOptions& options) {
    ThumbnailOutcome outcome;
    const std::string source_name = source.string();
    // Header only: no pixel is decoded before the size is checked.
    Image image(vips, vips.vips_image_new_from_file(source_name.c_str(), "fail_on",
                                                    VIPS_FAIL_ON_TRUNCATED, nullptr));
    std::int64_t w = 0;
    std::int64_t h = 0;
    if (image.get()) {
        w = vips.vips_image_get_width(image.get());
        h = vips.vips_image_get_height(image.get());
    }
    // Planned before the checks, so the failures below still report a size; w and h are 0 if the
    // load failed.
    const ThumbnailPlan plan = PlanThumbnail(w, h, options);
    outcome.width = plan.width;
    outcome.height = plan.height;
    if (!image.get()) {
        outcome.status = VipsFailure(vips, "load");
        return outcome;
    }
    if (w * h > options.max_source_pixels) {
        outcome.status = "image too large";
        return outcome;
    }
    if (plan.width <= 0 || plan.height <= 0 || plan.region_width <= 0 || plan.region_height <= 0) {
        outcome.status = "empty image";
        return outcome;
    }

    // A JPEG decodes at 1/2, 1/4 or 1/8 of its size directly, while the
    // region stays larger than the thumbnail.
    std::int64_t shrink = 1;
    // A 1024x512 region for a 290x145 thumbnail stops at 2: 512x256 is still large enough, 256x128
    // is not.
    if (IsJpegLoader(vips.vips_foreign_find_load(source_name.c_str()))) {
        while (shrink < 8 && plan.region_width / (shrink * 2) >= plan.width &&
               plan.region_height / (shrink * 2) >= plan.height) {
            shrink *= 2;
        }
    }
    if (shrink > 1) {
        image.Reset(vips.vips_image_new_from_file(source_name.c_str(), "fail_on",
                                                  VIPS_FAIL_ON_TRUNCATED, "shrink",
                                                  static_cast<int>(shrink), nullptr));
        if (!image.get()) {
            outcome.status = VipsFailure(vips, "load");
            return outcome;
        }
    }
    const std::int64_t loaded_w = vips.vips_image_get_width(image.get());
    const std::int64_t loaded_h = vips.vips_image_get_height(image.get());
    // Plan coordinates are for the full size and must be divided like the image. Limiting x and y
    // to the last pixel first leaves at least 1 as the upper bound of each clamp, even where the
    // divisions round differently.
    std::int64_t x = std::min(plan.x / shrink, loaded_w - 1);
    std::int64_t y = std::min(plan.y / shrink, loaded_h - 1);
    std::int64_t rw = std::clamp<std::int64_t>(plan.region_width / shrink, 1, loaded_w - x);
    std::int64_t rh = std::clamp<std::int64_t>(plan.region_height / shrink, 1, loaded_h - y);

    Image next(vips);
    if (vips.vips_extract_area(image.get(), next.out(), static_cast<int>(x), static_cast<int>(y),
                               static_cast<int>(rw), static_cast<int>(rh), nullptr) != 0) {
        outcome.status = VipsFailure(vips, "extract");
        return outcome;
    }
    image.Take(next);
    // Has to precede the flattening, whose background has three values, one for each sRGB band.
    if (vips.vips_colourspace(image.get(), next.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        outcome.status = VipsFailure(vips, "colourspace");
        return outcome;
    }
    image.Take(next);
    if (vips.vips_image_hasalpha(image.get())) {
        // JPEG has no transparency; without a white background, see-through areas would be saved
        // as black.
        VipsArrayDouble* white = vips.vips_array_double_newv(3, 255.0, 255.0, 255.0);
        int failed = vips.vips_flatten(image.get(), next.out(), "background", white, nullptr);
        vips.vips_area_unref(VIPS_AREA(white));
        if (failed != 0) {
            outcome.status = VipsFailure(vips, "flatten");
            return outcome;
        }
        image.Take(next);
    }
    if (vips.vips_cast_uchar(image.get(), next.out(), nullptr) != 0) {
        outcome.status = VipsFailure(vips, "cast");
        return outcome;
    }
    image.Take(next);
    // Each axis has its own scale because rw and rh were rounded separately.
    const double hscale = static_cast<double>(plan.width) / static_cast<double>(rw);
    const double vscale = static_cast<double>(plan.height) / static_cast<double>(rh);
    if (vips.vips_resize(image.get(), next.out(), hscale, "vscale", vscale, nullptr) != 0) {
        outcome.status = VipsFailure(vips, "resize");
        return outcome;
    }
    image.Take(next);
    // Rounding inside the resize may leave a pixel more or less.
    const int out_w = vips.vips_image_get_width(image.get());
    const int out_h = vips.vips_image_get_height(image.get());
    if (out_w != plan.width || out_h != plan.height) {
        // Cuts a surplus pixel at the right or bottom, or repeats the edge pixel where one is
        // short, so no border appears.
        if (vips.vips_gravity(image.get(), next.out(), VIPS_COMPASS_DIRECTION_NORTH_WEST,
                              static_cast<int>(plan.width), static_cast<int>(plan.height), "extend",
                              VIPS_EXTEND_COPY, nullptr) != 0) {
            outcome.status = VipsFailure(vips, "size");
            return outcome;
        }
        image.Take(next);
    }
    const std::string target_name = target.string();
    // libvips computes pixels on demand, so a damaged source may fail only here, and a partly
    // written target can remain for the caller to remove.
    if (vips.vips_jpegsave(image.get(), target_name.c_str(), "Q", options.quality, "strip", TRUE,
                           nullptr) != 0) {
        outcome.status = VipsFailure(vips, "save");
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

}  // namespace

ThumbnailOutcome CreateThumbnail(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 const ThumbnailOptions& options) {
    const ImageLibraryLoad& load = LoadImageLibrary(options.library);
    if (!load.library) {
        ThumbnailOutcome outcome;
        outcome.status = "no image library: " + load.failure;
        return outcome;
    }
    // Draw has released its images by the time it returns, so the trim below can give their memory
    // back.
    ThumbnailOutcome outcome = Draw(*load.library, source, target, options);
    // The decoders' buffers were freed into the arenas of the library's
    // worker threads; an idle service should not keep them (about 2 MiB after
    // one picture).
    malloc_trim(0);
    return outcome;
}

}  // namespace taliq::logic
