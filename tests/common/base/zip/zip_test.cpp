/*
 * Checks the zip helpers by writing real archives into a temporary folder and reading them back
 * with separate programs, so that a fault shared by a writer and its own reader could not hide.
 * The tests run unzip and python3 by their full paths and need both installed. Listings and flag
 * bits come back as lines of a tool's output, while an entry's content is read as raw bytes.
 * Failure cases cover a missing input and an archive path whose folder does not exist.
 */
#include "common/base/zip/zip_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/peer_process.h"
#include "support/temp_dir.h"

namespace taliq::base {
namespace {

namespace fs = std::filesystem;

// Reads the output to its end before waiting for the exit. A caller that passes no `code` does not
// learn that the tool failed, except through lines that differ from what it expects.
std::vector<std::string> Output(const std::vector<std::string>& args, int* code = nullptr) {
    test::PeerProcess process(args);
    std::istringstream all(process.ReadAll());
    std::vector<std::string> lines;
    for (std::string line; std::getline(all, line);) {
        lines.push_back(line);
    }
    int exit_code = process.Wait();
    if (code)
        *code = exit_code;
    return lines;
}

// The entry names as `unzip -l` lists them (length, date, time, name).
std::vector<std::string> ListEntries(const fs::path& archive) {
    std::vector<std::string> names;
    int dashes = 0;
    for (const auto& line : Output({"/usr/bin/unzip", "-l", archive.string()})) {
        // The listing has one dashed rule above the entries and one below. The count is 0 in the
        // header, 1 among the entries and 2 at the totals, so only entry lines are parsed.
        if (line.rfind("---------", 0) == 0) {
            ++dashes;
            continue;
        }
        if (dashes == 1) {
            std::istringstream fields(line);
            std::string length, date, time, name;
            fields >> length >> date >> time;
            // Skips the padding, then takes the rest of the line, so a name with spaces in it
            // stays whole.
            std::getline(fields >> std::ws, name);
            names.push_back(name);
        }
    }
    return names;
}

// Does not go through Output, which splits at newlines and drops them: the content must compare
// byte for byte.
std::string EntryContent(const fs::path& archive, const std::string& name) {
    test::PeerProcess unzip({"/usr/bin/unzip", "-p", archive.string(), name});
    auto content = unzip.ReadAll();
    EXPECT_EQ(unzip.Wait(), 0);
    return content;
}

// Names outside ASCII carry the UTF-8 flag, so other tools read them as written.
TEST(CompressPath, NonAsciiNamesAreMarkedUtf8) {
    test::TempDir dir;
    const std::string file = "\xE6\x97\xA5\xE5\xBF\x97.txt";  // two CJK characters
    const std::string folder = "caf\xC3\xA9";
    test::WriteFile(dir / "src" / file, "one");
    test::WriteFile(dir / "src" / folder / "plain.txt", "two");
    CompressPath((dir / "src").string(), (dir / "out.zip").string());

    auto listed = ListEntries(dir / "out.zip");
    // std::string compares bytes as unsigned, so the name starting with 0xE6 sorts after the one
    // starting with 'c'.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{folder + "/", folder + "/plain.txt", file}));

    // Python says which entries carry the flag (bit 11).
    auto flags = Output({"/usr/bin/python3", "-c",
                         "import sys, zipfile\n"
                         "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                         "    sys.stdout.buffer.write(i.filename.encode() + b' %d\\n' % "
                         "(i.flag_bits >> 11 & 1))",
                         (dir / "out.zip").string()});
    std::sort(flags.begin(), flags.end());
    EXPECT_EQ(flags, (std::vector<std::string>{folder + "/ 1", folder + "/plain.txt 1", file + " 1"}));

    // The same file had the flag above, where its entry name included the folder. Alone, its entry
    // is just plain.txt, all ASCII, and the bit stays clear.
    CompressPath((dir / "src" / folder / "plain.txt").string(), (dir / "ascii.zip").string());
    EXPECT_EQ(Output({"/usr/bin/python3", "-c",
                      "import sys, zipfile\n"
                      "print(zipfile.ZipFile(sys.argv[1]).infolist()[0].flag_bits >> 11 & 1)",
                      (dir / "ascii.zip").string()}),
              std::vector<std::string>{"0"});
}

TEST(CompressPath, FolderContentLiesAtTheTopOfTheArchive) {
    test::TempDir dir;
    const auto source = dir / "logs";
    test::WriteFile(source / "A", "first file");
    test::WriteFile(source / "S" / "B", "second file");
    // Links are not followed out of the folder, nor stored; a FIFO is not read.
    test::WriteFile(dir / "outside" / "secret", "outside");
    fs::create_symlink(dir / "outside", source / "S" / "linked_folder");
    fs::create_symlink(dir / "outside" / "secret", source / "linked_file");
    // Opening a FIFO to read blocks until a writer comes, and none does here: code that tried
    // would hang the test.
    ASSERT_EQ(::mkfifo((source / "S" / "pipe").c_str(), 0600), 0);

    const auto archive = dir / "bundle.zip";
    EXPECT_TRUE(CompressPath(source.string(), archive.string()));

    auto names = ListEntries(archive);
    // Listing order decides whether A or S/ comes first; a folder's entry
    // always comes before its content.
    auto s = std::find(names.begin(), names.end(), "S/");
    auto b = std::find(names.begin(), names.end(), "S/B");
    // Must come before the sort, which would put S/ first whatever the archive's order. If S/B
    // were missing this would still pass, but the full list below would not.
    EXPECT_LT(s, b);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "S/", "S/B"}));
    EXPECT_EQ(EntryContent(archive, "A"), "first file");
    EXPECT_EQ(EntryContent(archive, "S/B"), "second file");
}

TEST(CompressPath, OneFileOrAMissingOne) {
    test::TempDir dir;
    test::WriteFile(dir / "dump.bin", std::string(300000, 'd'));
    EXPECT_TRUE(CompressPath((dir / "dump.bin").string(), (dir / "one.zip").string()));
    EXPECT_EQ(ListEntries(dir / "one.zip"), (std::vector<std::string>{"dump.bin"}));
    EXPECT_EQ(EntryContent(dir / "one.zip", "dump.bin"), std::string(300000, 'd'));

    // The archive still gets the (empty) entry, but the caller learns it.
    EXPECT_FALSE(CompressPath((dir / "gone.bin").string(), (dir / "gone.zip").string()));
    EXPECT_EQ(ListEntries(dir / "gone.zip"), (std::vector<std::string>{"gone.bin"}));

    EXPECT_FALSE(CompressPath((dir / "dump.bin").string(), (dir / "no" / "such.zip").string()));
}

TEST(CompressFile, WritesOneDeflatedEntryAndReplacesAnOldArchive) {
    test::TempDir dir;
    // Several chunks of compressible text.
    std::string content;
    while (content.size() < 3 * kZipChunkSize + 17) {
        content += "line " + std::to_string(content.size()) + "\n";
    }
    test::WriteFile(dir / "in" / "crash.dmp", content);
    test::WriteFile(dir / "out.zip", "an old archive that is replaced");

    ::chmod((dir / "out.zip").c_str(), 0644);
    // The old archive was just made 0644, so the 0600 expected below cannot be a mode left over
    // from it.
    EXPECT_TRUE(CompressFile(dir / "in" / "crash.dmp", dir / "out.zip"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "out.zip").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a dump's archive is no more open than the dump";
    EXPECT_EQ(ListEntries(dir / "out.zip"), (std::vector<std::string>{"crash.dmp"}));
    auto verbose = Output({"/usr/bin/unzip", "-v", (dir / "out.zip").string()});
    // Both texts must be on one line, which ties the method to this entry.
    EXPECT_TRUE(std::any_of(verbose.begin(), verbose.end(), [](const std::string& line) {
        return line.find("Defl:N") != std::string::npos &&
               line.find("crash.dmp") != std::string::npos;
    })) << "deflate at the default level";

    int code = 0;
    // With -t unzip unpacks each entry and checks its CRC without writing files. Only the exit
    // code matters here, so the lines are dropped.
    Output({"/usr/bin/unzip", "-tq", (dir / "out.zip").string()}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(EntryContent(dir / "out.zip", "crash.dmp"), content);
}

TEST(CompressFile, FailuresAreFalse) {
    test::TempDir dir;
    // The input is missing but the archive's folder exists; the last case below is the reverse.
    EXPECT_FALSE(CompressFile(dir / "missing.dmp", dir / "empty.zip"));
    EXPECT_TRUE(fs::exists(dir / "empty.zip")) << "an empty archive remains";

    test::WriteFile(dir / "a.dmp", "a");
    EXPECT_FALSE(CompressFile(dir / "a.dmp", dir / "no" / "such.zip"));
}

TEST(ZipHelpers, ZeroedBufferAndPathTests) {
    auto buffer = AllocateZeroedBuffer(kZipChunkSize);
    EXPECT_TRUE(std::all_of(buffer.get(), buffer.get() + kZipChunkSize,
                            [](std::uint8_t b) { return b == 0; }));
    test::TempDir dir;
    EXPECT_TRUE(PathExists(dir.path()));
    EXPECT_TRUE(IsDirectory(dir.path()));
    EXPECT_FALSE(PathExists(dir / "none"));
    // A missing path gives a plain false, not an exception, which would fail the test.
    EXPECT_FALSE(IsDirectory(dir / "none"));
}

}  // namespace
}  // namespace taliq::base
