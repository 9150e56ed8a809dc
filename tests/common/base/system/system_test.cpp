/*
 * Checks the helpers that report on the installation and the machine: folders, version, channel,
 * test domain, install folder, temp files, disks and services. What depends on where the program
 * lies is checked by running staged probes and reading the values they print; the rest is called
 * directly in the test process. Those direct calls meet state that outlives a single test, such as
 * environment variables, registry values, the cached install folder and the service records, so
 * the order of steps inside a test matters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "common/base/system/folders.h"
#include "common/base/system/staged_install.h"
#include "common/base/system/system_info.h"
#include "common/base/system/version.h"
#include "platform/registry/registry.h"
#include "support/temp_dir.h"

namespace taliq::base {
namespace {

constexpr const char* kKeltoServerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KELTOServer";

TEST(Folders, StagedInstallFindsItsFoldersBesideTheProgramFolder) {
    test::StagedInstall install(SYSTEM_PROBE);
    // The blanks, the carriage return and the second line are all there to be dropped: only "beta"
    // may reach the channel value.
    test::WriteFile(install.root() / "bin" / "Channel", "  beta \r\nsecond line\n");
    const auto values = install.RunForValues("folders");
    const auto root = install.root();
    EXPECT_EQ(values.at("module"), (root / "bin").string());
    EXPECT_EQ(values.at("root"), root.string());
    EXPECT_EQ(values.at("config"), (root / "config").string());
    EXPECT_EQ(values.at("dump"), (root / "dump").string());
    EXPECT_EQ(values.at("temp"), (root / "temp").string());
    EXPECT_EQ(values.at("channel"), "beta");
    // Finding the folders makes none of them.
    EXPECT_FALSE(std::filesystem::exists(root / "config"));
    EXPECT_FALSE(std::filesystem::exists(root / "dump"));
}

TEST(Version, ComesFromTheRecordBuiltIntoTheProgram) {
    test::StagedInstall versioned(SYSTEM_PROBE);
    test::StagedInstall unversioned(SYSTEM_PROBE_UNVERSIONED);
    EXPECT_EQ(versioned.RunForValues("folders").at("version"), "1.0.2.55");
    EXPECT_EQ(unversioned.RunForValues("folders").at("version"), "0.0.0.0");

    // Start values that differ from the expected 1, 0, 2 and 55, so an output that was not written
    // shows up, the expected 0 included.
    std::uint16_t major = 9, minor = 9, build = 9, revision = 9;
    ASSERT_TRUE(GetFileVersion(versioned.program(), &major, &minor, &build, &revision));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(build, 2);
    EXPECT_EQ(revision, 55);
    std::uint16_t only_build = 0;
    // Each output is optional: a null pointer skips that part and the others are still filled in.
    EXPECT_TRUE(GetFileVersion(versioned.program(), nullptr, nullptr, &only_build));
    EXPECT_EQ(only_build, 2);

    // No record, or no executable at all: the outputs stay as they were.
    test::TempDir dir;
    // The text must not pass for a program with a record merely because of the word it starts
    // with.
    test::WriteFile(dir / "text", "KTQVERS not an executable");
    for (const auto& path : {unversioned.program(), dir / "text", dir / "missing"}) {
        // Set again for each path, so a 7 afterwards proves that this very call left it alone.
        major = 7;
        EXPECT_FALSE(GetFileVersion(path, &major)) << path;
        EXPECT_EQ(major, 7);
    }
}

TEST(Version, TheTestProgramCarriesTheProjectVersion) {
    const auto version = GetModuleVersion();
    EXPECT_NE(version, "0.0.0.0");
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3);
}

TEST(Version, OsVersionIsTheKernelMajorAndMinor) {
    const auto version = GetOsVersion();
    ASSERT_FALSE(version.empty());
    // One dot and otherwise digits: "6.1" passes, while "6.1.0" or a suffix such as "6.1-rc1"
    // fails.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 1);
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

TEST(Channel, FirstLineTrimmed) {
    struct Case {
        const char* content;
        const char* expected;
    };
    // The text is cut at the first newline and then trimmed at both ends, so blanks inside stay.
    // When the first line is empty or blank the result is empty; the second line is never used in
    // its place.
    const Case cases[] = {
        {"  stable \r\nnext line\n", "stable"},
        {"\tbeta\t", "beta"},
        {"two words \n", "two words"},
        {"", ""},
        {"   \r\nsecond\n", ""},
        {"\nsecond\n", ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        test::WriteFile(dir / "Channel", c.content);
        EXPECT_EQ(ReadChannelFile(dir / "Channel"), c.expected) << c.content;
    }
    // A missing file reads the same as an empty one, so callers cannot tell the two apart.
    EXPECT_EQ(ReadChannelFile(dir / "missing"), "");
}

TEST(TestDomain, FollowsTheEnvironmentVariable) {
    struct Case {
        const char* name;
        const char* value;  // null: unset
        bool expected;
    };
    // Both the name and the value match by their beginning and with exact case. "TrueAndMore" and
    // the name with an added X therefore enable the domain, while "true", "1" and the lower-case
    // name do not.
    const Case cases[] = {
        {"EnableKeltoTaliqPluginTestDomain", "True", true},
        {"EnableKeltoTaliqPluginTestDomain", "TrueAndMore", true},
        {"EnableKeltoTaliqPluginTestDomainX", "True", true},
        {"EnableKeltoTaliqPluginTestDomain", "true", false},
        {"EnableKeltoTaliqPluginTestDomain", "1", false},
        {"EnableKeltoTaliqPluginTestDomain", "", false},
        {"enablekeltotaliqplugintestdomain", "True", false},
        {"EnableKeltoTaliqPluginTestDomain", nullptr, false},
    };
    // Each row removes its variable again. A leftover would match the later rows that expect
    // false, the unset one included.
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            ::setenv(c.name, c.value, 1);
        }
        EXPECT_EQ(IsTestDomainEnabled(), c.expected) << c.name << "=" << (c.value ? c.value : "");
        ::unsetenv(c.name);
    }
}

TEST(InstallDir, ReadAgainWhileMissingThenCachedOnceFound) {
    // Holds only while nothing earlier in this process has found a folder, because a found one is
    // kept. An empty result is not kept, which is why the value written later is still seen.
    EXPECT_EQ(GetInstallDir(), "");
    std::error_code error;
    // Another value of the key is not the one.
    ASSERT_TRUE(platform::RegistryWriteString(kKeltoServerKey, "Other", "/elsewhere", error));
    EXPECT_EQ(GetInstallDir(), "");
    ASSERT_TRUE(platform::RegistryWriteString(kKeltoServerKey, "INSTALLDIR", "/opt/kelto", error));
    EXPECT_EQ(GetInstallDir(), "/opt/kelto");
    ASSERT_TRUE(platform::RegistryWriteString(kKeltoServerKey, "INSTALLDIR", "/changed", error));
    // From the first find on, the registry no longer counts: neither the changed value nor the
    // deleted key alters the answer.
    EXPECT_EQ(GetInstallDir(), "/opt/kelto");
    ASSERT_TRUE(platform::RegistryDeleteKey(kKeltoServerKey, error));
    EXPECT_EQ(GetInstallDir(), "/opt/kelto");
}

TEST(TempFiles, CreatedEmptyAndUniqueInAFolderMadeOnDemand) {
    test::TempDir dir;
    const auto folder = dir / "a" / "b";
    // Neither "a" nor "b" exists yet, so the first call has to make both levels.
    const auto first = CreateTempFileName(folder);
    const auto second = CreateTempFileName(folder);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), folder);
    // The file itself is created, not just its name chosen: file_size throws when there is no
    // file.
    EXPECT_EQ(std::filesystem::file_size(first), 0u);

    EXPECT_TRUE(RemoveFile(first));
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(RemoveFile(first));  // no such file is no error
    // A folder that cannot be made gives no name.
    test::WriteFile(dir / "file", "x");
    // "file" is a regular file, so no folder can be made below it. The failure comes back as an
    // empty path, not as an exception.
    EXPECT_TRUE(CreateTempFileName(dir / "file" / "sub").empty());
    // A non-empty folder cannot be removed as a file.
    EXPECT_FALSE(RemoveFile(folder.parent_path()));
}

TEST(DiskText, SizesSwitchToGigabytesAboveOneGibibyte) {
    struct Case {
        std::uint64_t bytes;
        const char* expected;
    };
    // The switch comes above 1073741824 bytes, not at it: exactly that many is still "1024.000000
    // MB", and one byte more is "1.000000 GB". Units are powers of 1024, so 500000000000 /
    // 1073741824 gives 465.661287.
    const Case cases[] = {
        {0, "0.000000 MB"},
        {1048576, "1.000000 MB"},
        {1073741823, "1023.999999 MB"},
        {1073741824, "1024.000000 MB"},
        {1073741825, "1.000000 GB"},
        {500000000000ull, "465.661287 GB"},
        {0x100000000ull, "4.000000 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDiskSize(c.bytes), c.expected) << c.bytes;
    }
}

TEST(DiskText, ListsTheMachinesDisks) {
    const auto text = GetDiskInfoText();
    // An assertion, because back() below needs a text that is not empty.
    ASSERT_EQ(text.rfind("Logical Disk Number:", 0), 0u) << text;
    EXPECT_NE(text.find("/ total space:"), std::string::npos) << text;
    EXPECT_NE(text.find(", free space:"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(ServiceText, ListsServiceRecordsWithTheirStateWords) {
    EXPECT_EQ(GetServiceStatusText(), "");  // nothing installed
    const auto services = test::MachineRoot() / "services";
    // This record has no State; its Pid is the running test process, and that makes it RUNNING.
    test::WriteFile(services / "b-service.service",
                    "DisplayName=Bridge Service\nPid=" + std::to_string(::getpid()) + "\n");
    test::WriteFile(services / "a-paused.service", "DisplayName=Paused One\nState=7\n");
    // Without a DisplayName the file's name less its extension is shown, and Pid=0 counts as
    // STOPPED.
    test::WriteFile(services / "c-stopped.service", "Pid=0\n");
    test::WriteFile(services / "d-odd.service", "DisplayName=Odd\nState=3\n");
    test::WriteFile(services / "notes.txt", "not a record");
    // Records come in the order of their file names, not their display names: "Paused One" from
    // a-paused precedes "Bridge Service" from b-service. Each is the name, a blank, the state word
    // with its own padding, then a blank, a newline and a blank. The .txt file is left out.
    EXPECT_EQ(GetServiceStatusText(),
              "Paused One PAUSED  \n Bridge Service RUNNING   \n c-stopped STOPPED   \n "
              "Odd UNKNOWN   \n ");

    // The padding is part of each word and differs between them, so the list above depends on it.
    // 3 and 8 both give the unknown word.
    const std::pair<std::uint32_t, const char*> words[] = {
        {1, "STOPPED  "}, {2, "START  "},  {3, "UNKNOWN  "}, {4, "RUNNING  "},
        {5, "SUSPEND"},   {6, "PAUSING "}, {7, "PAUSED "},   {8, "UNKNOWN  "},
    };
    for (const auto& [state, word] : words) {
        EXPECT_EQ(ServiceStateWord(state), word) << state;
    }
}

TEST(ServiceText, AnUnreadableServicesFolderIsReported) {
    const auto services = test::MachineRoot() / "services";
    // Clears the records an earlier test may have left, so that a plain file can take the folder's
    // path.
    std::filesystem::remove_all(services);
    test::WriteFile(services, "a file where the folder should be");
    EXPECT_EQ(GetServiceStatusText(), "OpenSCManager Eorror/n");
    // Removes the file again, or later tests could not make their services folder here.
    std::filesystem::remove(services);
}

}  // namespace
}  // namespace taliq::base
