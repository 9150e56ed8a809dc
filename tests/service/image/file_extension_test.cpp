/*
 * Writes small files with chosen first bytes and checks which extension is detected from them. A
 * table covers the recognised kinds along with cut-short, unknown, empty and missing input; a
 * second test covers directories, pipes and links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "service/image/file_extension.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

struct Case {
    const char* name;
    // Absent: no file at all.
    std::optional<std::string> content;
    // Empty when the kind is not recognised or there is nothing to read.
    const char* extension;
};

// Has to stay above kCases: the table is built from it at startup, and objects in one source file
// are initialised in the order they are defined.
const std::string kPngHead("\x89PNG\r\n\x1A\n", 8);

// The lengths are explicit because many heads hold zero bytes: built without one, "\0\0\0\rIHDR"
// would be an empty string. Two bytes are enough for a JPEG or a BMP, which is why the text "BMW
// cars are fast" counts as .bmp, while a PNG needs all eight.
const Case kCases[] = {
    {"jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), ".jpg"},
    {"jpeg of two bytes", std::string("\xFF\xD8", 2), ".jpg"},
    {"png", kPngHead + std::string("\0\0\0\rIHDR", 8), ".png"},
    {"png cut short", kPngHead.substr(0, 7), ""},
    {"gif87a", std::string("GIF87a\x01\0", 8), ".gif"},
    {"gif89a", std::string("GIF89a\x01\0", 8), ".gif"},
    {"gif of another version", "GIF90a..", ""},
    {"bmp", std::string("BM\x36\x0C\0\0\0\0", 8), ".bmp"},
    {"text starting with BM", "BMW cars are fast\n", ".bmp"},
    {"one byte FF", std::string("\xFF", 1), ""},
    {"text", "hello, world", ""},
    {"empty file", std::string(), ""},
    {"missing file", std::nullopt, ""},
};

TEST(DetectFileExtension, TellsTheKindFromTheFirstBytes) {
    test::TempDir dir;
    int index = 0;
    for (const Case& c : kCases) {
        // The name says nothing: the content decides.
        auto path = dir / ("file" + std::to_string(index++) + ".txt");
        if (c.content) {
            test::WriteFile(path, *c.content);
        }
        EXPECT_EQ(DetectFileExtension(path), c.extension) << c.name;
    }
}

TEST(DetectFileExtension, AnythingButARegularFileGivesNothing) {
    test::TempDir dir;
    EXPECT_EQ(DetectFileExtension(dir.path()), "");
    auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Would wait for a writer if it were opened.
    EXPECT_EQ(DetectFileExtension(fifo), "");
    auto jpeg = dir / "picture";
    test::WriteFile(jpeg, std::string("\xFF\xD8\xFF", 3));
    // Links are followed: a link to a regular file gives the kind of the file it points to.
    std::filesystem::create_symlink(jpeg, dir / "link");
    EXPECT_EQ(DetectFileExtension(dir / "link"), ".jpg");
}

}  // namespace
}  // namespace taliq::logic
