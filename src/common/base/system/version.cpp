/*
 * Gathers the texts that identify the program and its surroundings: its version, the kernel's, the
 * distribution channel and the test-domain switch. GetModuleVersion builds on GetFileVersion, and
 * ReadChannel on ReadChannelFile. Nothing is cached, so each call reads its source again, and a
 * source that cannot be read yields a default instead of an error.
 */
#include "common/base/system/version.h"

#include <array>
#include <fstream>

#include "common/base/system/folders.h"
#include "common/base/system/text.h"
#include "platform/system_info/system_info.h"
#include "platform/system_info/version_record.h"

namespace taliq::base {

namespace {

constexpr std::string_view kTestDomainVariable = "EnableKeltoTaliqPluginTestDomain";
constexpr std::string_view kTestDomainValue = "True";
constexpr const char* kWhiteSpace = " \t\r\n\v\f";

}  // namespace

bool GetFileVersion(const std::filesystem::path& path, std::uint16_t* major, std::uint16_t* minor,
                    std::uint16_t* build, std::uint16_t* revision) {
    // Read into a local array first, so a failed read cannot leave the caller's outputs half
    // written.
    std::array<std::uint16_t, 4> parts{};
    if (!platform::ReadVersionRecord(path, parts)) {
        return false;
    }
    std::uint16_t* outputs[] = {major, minor, build, revision};
    for (std::size_t i = 0; i < 4; ++i) {
        if (outputs[i] != nullptr) {
            *outputs[i] = parts[i];
        }
    }
    return true;
}

std::string GetModuleVersion() {
    std::uint16_t parts[4] = {0, 0, 0, 0};
    // The result may be ignored: on failure nothing is stored and the zeros above remain.
    GetFileVersion(platform::ExecutablePath(), &parts[0], &parts[1], &parts[2], &parts[3]);
    return IntToString(parts[0]) + "." + IntToString(parts[1]) + "." + IntToString(parts[2]) + "." +
           IntToString(parts[3]);
}

std::string GetOsVersion() {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (!platform::KernelVersion(major, minor)) {
        return {};
    }
    return ULongToString(major) + "." + ULongToString(minor);
}

std::string ReadChannel() {
    return ReadChannelFile(GetModuleDir() / "Channel");
}

std::string ReadChannelFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return {};
    }
    const auto first = line.find_first_not_of(kWhiteSpace);
    // Only the first line counts: when it is blank the channel is empty, whatever follows it.
    if (first == std::string::npos) {
        return {};
    }
    // Also trims the carriage return that getline leaves from a CR LF ending: " beta \r" has first
    // 1 and last 4, giving "beta".
    const auto last = line.find_last_not_of(kWhiteSpace);
    return line.substr(first, last - first + 1);
}

bool IsTestDomainEnabled() {
    bool enabled = false;
    platform::ForEachEnvironmentEntry([&](std::string_view entry) {
        // Once a match is found the remaining entries are passed over, so a later entry with
        // another value cannot undo it.
        if (enabled || entry.substr(0, kTestDomainVariable.size()) != kTestDomainVariable) {
            return;
        }
        const auto equals = entry.find('=');
        if (equals != std::string_view::npos &&
            entry.substr(equals + 1, kTestDomainValue.size()) == kTestDomainValue) {
            enabled = true;
        }
    });
    return enabled;
}

}  // namespace taliq::base
