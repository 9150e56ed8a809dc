/*
 * Checks a registry kept in text files: a key is a file under the machine root, and a value is a
 * line of name, type and data with tabs between them. Values are written, read, replaced and
 * deleted through the Registry functions, and once read from a file written directly. The round
 * trip expects the key to hold no INSTALLDIR when it starts, and its later steps build on the
 * values written before.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace taliq::platform {
namespace {

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KELTOServer";

TEST(Registry, KeyIsOneTextFileUnderTheMachineRoot) {
    EXPECT_EQ(RegistryKeyFile(kKey), test::MachineRoot() / "registry" / "HKEY_LOCAL_MACHINE" /
                                         "SOFTWARE" / "Corvane" / "KELTOServer.key");
    // The parts of a key become folders and a file name, so an empty part, a dot part or a slash
    // gives an empty path. A\..\B would otherwise climb out of A again.
    for (const char* bad : {"", "A\\\\B", "A\\..\\B", "A\\.", "A/B", "\\A", "A\\"}) {
        EXPECT_TRUE(RegistryKeyFile(bad).empty()) << bad;
    }
}

TEST(Registry, ValuesRoundTripAndMissingOnesAreFileNotFound) {
    std::error_code error;
    EXPECT_FALSE(RegistryReadString(kKey, "INSTALLDIR", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);

    // Tab and newline separate fields and lines in the key file, so they must be escaped on
    // writing and restored on reading, as must the backslash that does the escaping.
    const std::string awkward = "C:\\Kelto\ttab\nline \xE4\xB8\xAD =";
    ASSERT_TRUE(RegistryWriteString(kKey, "INSTALLDIR", "/opt/kelto", error)) << error.message();
    ASSERT_TRUE(RegistryWriteString(kKey, "Odd\tName=", awkward, error));
    // 4294967295 is the largest 32-bit value; kept as a signed number it would not come back.
    ASSERT_TRUE(RegistryWriteDword(kKey, "Port", 4294967295u, error));
    // A second write under the same name replaces the first, so the read below gives /srv/kelto.
    ASSERT_TRUE(RegistryWriteString(kKey, "INSTALLDIR", "/srv/kelto", error));

    EXPECT_EQ(RegistryReadString(kKey, "INSTALLDIR", error).value_or("?"), "/srv/kelto");
    EXPECT_EQ(RegistryReadString(kKey, "Odd\tName=", error).value_or("?"), awkward);
    EXPECT_EQ(RegistryReadDword(kKey, "Port", error).value_or(0), 4294967295u);
    // A dword can be read as a string and gives its decimal digits; the other way round fails.
    EXPECT_EQ(RegistryReadString(kKey, "Port", error).value_or("?"), "4294967295");
    EXPECT_FALSE(RegistryReadDword(kKey, "INSTALLDIR", error));   // text is not a dword
    EXPECT_FALSE(RegistryReadString(kKey, "installdir", error));  // names are exact
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);

    ASSERT_TRUE(RegistryDeleteValue(kKey, "INSTALLDIR", error));
    EXPECT_FALSE(RegistryReadString(kKey, "INSTALLDIR", error));
    EXPECT_FALSE(RegistryDeleteValue(kKey, "INSTALLDIR", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    // Deleting one value leaves the others of the key in place.
    EXPECT_EQ(RegistryReadDword(kKey, "Port", error).value_or(0), 4294967295u);

    // The key goes together with the Port value still in it. Deleting an absent key succeeds,
    // unlike deleting an absent value.
    ASSERT_TRUE(RegistryDeleteKey(kKey, error));
    EXPECT_FALSE(RegistryReadDword(kKey, "Port", error));
    EXPECT_TRUE(RegistryDeleteKey(kKey, error));  // already gone
}

// In the file the real tabs separate the fields, while a backslash followed by t inside the data
// stands for a tab. The first line has no such fields and is skipped without spoiling the one
// after it.
TEST(Registry, HandWrittenKeyFileIsRead) {
    // What a test peer or an administrator writes by hand.
    test::WriteFile(RegistryKeyFile(kKey), "garbage line\nINSTALLDIR\tsz\t/opt/kelto\\tserver\n");
    std::error_code error;
    EXPECT_EQ(RegistryReadString(kKey, "INSTALLDIR", error).value_or("?"), "/opt/kelto\tserver");
}

}  // namespace
}  // namespace taliq::platform
