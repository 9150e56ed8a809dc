/*
 * Checks thumbnails in two steps: first the plan, which is pure arithmetic on a width and height,
 * then real files made with libvips and read back. The plan gives the thumbnail's size and the
 * region of the source it is taken from; the file tests expect the same sizes for the same inputs.
 * Failures must come back as an outcome with a status, and where the target is checked, no file
 * may be left there.
 */
#include "service/file/cdn/thumbnail.h"

#include <gtest/gtest.h>

#include "service/file/image_files.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

using logic::PlanThumbnail;
using logic::ThumbnailPlan;

TEST(ThumbnailPlanTest, SizesAndSourceRegions) {
    struct Case {
        std::int64_t w;
        std::int64_t h;
        ThumbnailPlan plan;
    };
    // A plan lists width, height, then the region's left, top, width and height. The long side
    // becomes 290 and the other is rounded down: 3000 * 290 / 4000 = 217.5 gives 217. If that
    // gives 0, as 2 * 290 / 1000 does, the image keeps its own size. A long side over 4096 is cut
    // to a centred region: for 6000 x 4000 it is 4096 wide and 4096 * 4000 / 6000 = 2731 high,
    // starting at (6000 - 4096) / 2 = 952 and (4000 - 2731) / 2 = 634.
    const std::vector<Case> cases = {
        {4000, 3000, {290, 217, 0, 0, 4000, 3000}},
        {3000, 4000, {217, 290, 0, 0, 3000, 4000}},
        {500, 500, {290, 290, 0, 0, 500, 500}},
        {100, 50, {290, 145, 0, 0, 100, 50}},   // small ones are enlarged
        {1, 1000, {1, 1000, 0, 0, 1, 1000}},    // under 1/290: own size
        {1000, 2, {1000, 2, 0, 0, 1000, 2}},
        {6000, 4000, {290, 193, 952, 634, 4096, 2731}},
        {4000, 6000, {193, 290, 634, 952, 2731, 4096}},
        {5000, 5000, {290, 290, 452, 452, 4096, 4096}},
        {0, 0, {290, 290, 0, 0, 0, 0}},  // not an image
        // 64-bit: these products overflow 32 bits.
        {100000, 100000, {290, 290, 47952, 47952, 4096, 4096}},
        {3000000, 2000, {3000000, 2000, 1497952, 998, 4096, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlanThumbnail(c.w, c.h), c.plan) << c.w << " x " << c.h;
    }
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder.
class ThumbnailTest : public ::testing::Test {
protected:
    test::TempDir dir_{"ktq-thumb"};
};

TEST_F(ThumbnailTest, ThumbnailsHaveTheirGoldenSizesAndAreJpegsOnWhite) {
    struct Case {
        const char* name;
        int w;
        int h;
        std::vector<double> colour;
        int tw;
        int th;
    };
    // The number of colour values sets the bands: one for grey, three for RGB, four with alpha.
    // All must end up as three-band JPEGs.
    const std::vector<Case> cases = {
        {"wide.jpg", 4000, 3000, {200, 30, 30}, 290, 217},
        {"tall.png", 3000, 4000, {30, 200, 30}, 217, 290},
        {"tiny-side.png", 1, 1000, {30, 30, 200}, 1, 1000},
        {"flat.jpg", 1000, 2, {30, 30, 200}, 1000, 2},
        {"square.jpg", 5000, 5000, {90, 90, 90}, 290, 290},
        {"small.png", 100, 50, {10, 10, 10}, 290, 145},
        {"grey.png", 600, 300, {128}, 290, 145},
        // Fully transparent red comes out white.
        {"transparent.png", 400, 200, {255, 0, 0, 0}, 290, 145},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = dir_ / c.name;
        ASSERT_TRUE(test::WriteImage(source, c.w, c.h, c.colour));
        auto target = dir_ / (std::string(c.name) + "_thumb");
        logic::ThumbnailOutcome outcome = logic::CreateThumbnail(source, target);
        ASSERT_TRUE(outcome.ok) << outcome.status;
        test::ImageInfo info = test::ReadImageInfo(target);
        EXPECT_EQ(info.width, c.tw);
        EXPECT_EQ(info.height, c.th);
        // The target's name ends in _thumb, so the format cannot follow from its suffix and has to
        // be chosen explicitly. libvips finds the loader by looking at the content.
        EXPECT_NE(info.loader.find("Jpeg"), std::string::npos) << info.loader;
        ASSERT_EQ(info.centre.size(), 3u);
        // Only the transparent row has four values. The limit is 245 and not 255 because JPEG is
        // lossy.
        if (c.colour.size() == 4) {
            for (double value : info.centre) {
                EXPECT_GE(value, 245.0);
            }
        }
    }
}

TEST_F(ThumbnailTest, AHugeDeclaredImageIsRefusedBeforeDecoding) {
    auto source = dir_ / "huge.png";
    // The header claims 900 million pixels but hardly any data follows. Getting "image too large"
    // and not a decoding error shows that the declared size alone decides.
    test::WriteFile(source, test::PngHeaderOnly(30000, 30000));
    auto target = dir_ / "huge_thumb";
    logic::ThumbnailOutcome outcome = logic::CreateThumbnail(source, target);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.status, "image too large");
    // The planned size is reported even when the image is refused.
    EXPECT_EQ(outcome.width, 290);
    EXPECT_EQ(outcome.height, 290);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ThumbnailTest, WhatIsNoWholeImageFails) {
    auto good = dir_ / "good.jpg";
    ASSERT_TRUE(test::WriteImage(good, 800, 600, {1, 2, 3}));
    std::string bytes = test::ReadFile(good);
    struct Case {
        const char* name;
        std::string content;
    };
    // The garbage row starts with JPEG's marker bytes, so it is taken for a JPEG and fails later
    // than the text and empty rows, which match no format.
    const std::vector<Case> cases = {
        {"truncated.jpg", bytes.substr(0, bytes.size() / 2)},
        {"garbage.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(500, 'x')},
        {"text.jpg", "not an image at all"},
        {"empty.jpg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = dir_ / c.name;
        test::WriteFile(source, c.content);
        logic::ThumbnailOutcome outcome =
            logic::CreateThumbnail(source, dir_ / (std::string(c.name) + "_thumb"));
        EXPECT_FALSE(outcome.ok);
        EXPECT_FALSE(outcome.status.empty());
    }
    // A folder is no image either.
    std::filesystem::create_directories(dir_ / "folder.jpg");
    EXPECT_FALSE(logic::CreateThumbnail(dir_ / "folder.jpg", dir_ / "folder_thumb").ok);
}

TEST_F(ThumbnailTest, WithoutTheImageLibraryEveryThumbnailFailsWithTheReason) {
    auto source = dir_ / "good.jpg";
    // This starts the real library before the bad names are tried, so the last check shows that
    // their failures leave it usable.
    ASSERT_TRUE(test::WriteImage(source, 640, 480, {1, 2, 3}));
    struct Case {
        const char* library;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"libtaliq-no-such-image-library.so.0", "cannot open libtaliq-no-such-image-library.so.0"},
        // A library that opens but is not libvips.
        {"libz.so.1", "libz.so.1 lacks vips_version, vips_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        logic::ThumbnailOptions options;
        options.library = c.library;
        // Asked twice: the second call gets the first one's outcome.
        for (int i = 0; i < 2; ++i) {
            // Each try has its own target, so a file left by one cannot be mistaken for the
            // other's.
            auto target = dir_ / ("thumb-" + std::to_string(i));
            logic::ThumbnailOutcome outcome = logic::CreateThumbnail(source, target, options);
            EXPECT_FALSE(outcome.ok);
            // Only part of the status is compared, since the system loader's own wording may
            // follow it.
            EXPECT_NE(outcome.status.find(c.reason), std::string::npos) << outcome.status;
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
    // The library the service ships with still works in the same process.
    EXPECT_TRUE(logic::CreateThumbnail(source, dir_ / "thumb").ok);
}

}  // namespace
}  // namespace taliq
