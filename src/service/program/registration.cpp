/*
 * Carries out the registration switches and later reads back the run mode they left.
 * RunRegistration leads to RegisterAppId or UnregisterAppId, which change two registry keys, under
 * the per-user or the machine classes root, and the service record. The "LocalService" value of
 * the AppID key links the two halves: the service form writes it, and ReadRunMode takes its
 * presence as service mode. Failures are returned as HRESULT values, which ExitStatusFromCode
 * narrows to a process exit status.
 */
#include "service/program/registration.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "platform/service_control/service_manager.h"

namespace taliq::service {
namespace {

constexpr const char* kMachineClasses = "HKEY_CLASSES_ROOT";
constexpr const char* kUserClasses = "HKEY_CURRENT_USER\\Software\\Classes";

std::string ClassesRoot(bool per_user) {
    return per_user ? kUserClasses : kMachineClasses;
}

// Comparing with std::errc also matches equivalent codes of other error categories. Anything else,
// even an error left unset, maps to kErrorGenFailure, so a failed call cannot turn into a success
// code.
std::uint32_t Win32FromError(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) {
        return kErrorFileNotFound;
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return kErrorAccessDenied;
    }
    return kErrorGenFailure;
}

std::int32_t HresultFromError(const std::error_code& error) {
    // Builds an HRESULT from the failure bit, facility 7 (Win32) and the code in the low 16 bits:
    // code 5 becomes 0x80070005, which is negative as an int32.
    return static_cast<std::int32_t>(0x80070000u | (Win32FromError(error) & 0xFFFFu));
}

// A registration switch has no log: the person who ran it reads why on stderr.
void PrintFailure(std::string_view what, const std::filesystem::path& where,
                  const std::error_code& error) {
    // A string_view need not end in a null character, so its length is passed along with the
    // pointer.
    std::fprintf(stderr, "%s: %.*s %s failed: %s.\n", kServiceName,
                 static_cast<int>(what.size()), what.data(), where.c_str(),
                 error ? error.message().c_str() : "unknown error");
    std::fflush(stderr);
}

// Writes one registry value; prints why when it cannot.
bool WriteValue(const std::string& key, const char* name, const char* data,
                std::error_code& error) {
    if (platform::RegistryWriteString(key, name, data, error)) {
        return true;
    }
    PrintFailure("writing the registration", platform::RegistryKeyFile(key), error);
    return false;
}

// The exe key names the AppID, so the AppID is found from the program name.
std::string ExeKey(bool per_user) {
    return ClassesRoot(per_user) + "\\AppID\\" + kServiceName + ".exe";
}

// `with_unit`: a systemd unit the wizard wrote goes too (stopped, disabled
// and deleted); registering again keeps it, since its record is not the unit.
std::int32_t UninstallService(bool with_unit = false) {
    if (with_unit && platform::UsesSystemd()) {
        auto manager = platform::MakeSystemdServiceManager();
        // When the unit cannot be opened it is passed over, and the service record below is still
        // removed. When it can, a failed Delete ends the removal before the record is touched.
        if (manager->OpenService(kServiceName) == platform::kErrorSuccess) {
            manager->Stop(kServiceName);
            if (manager->Delete(kServiceName) != platform::kErrorSuccess) {
                return kEFail;
            }
        }
    }
    std::error_code error;
    if (!platform::UninstallService(kServiceName, error)) {
        PrintFailure("removing the service record", platform::ServiceConfigFile(kServiceName),
                     error);
        return kEFail;
    }
    return kSOk;
}

std::int32_t InstallService(const std::string& program_path) {
    platform::ServiceConfig record;
    record.name = kServiceName;
    record.display_name = kServiceName;
    // The quotes keep a path with blanks together as one program name.
    record.binary_path = "\"" + program_path + "\"";
    record.type = "own-process";
    record.start_type = "demand";
    record.error_control = "normal";
    record.dependencies = {"RPCSS"};
    record.account = "LocalSystem";
    std::error_code error;
    if (!platform::InstallService(record, error)) {
        PrintFailure("writing the service record", platform::ServiceConfigFile(kServiceName),
                     error);
        return kEFail;
    }
    return kSOk;
}

// Uninstalls an installed service, writes the AppID key without
// "LocalService", and for the service form adds "LocalService" and installs.
std::int32_t RegisterAppId(bool per_user, bool service, const std::string& program_path) {
    // Runs for the plain forms too, so "-RegServer" after "-Service" also takes the service record
    // away. A failure here returns before the registry is changed.
    if (UninstallService() != kSOk) {
        return kEFail;
    }
    std::error_code error;
    // The first failed write ends the chain, so error still belongs to that write when it is
    // converted.
    if (!WriteValue(AppIdKey(per_user), "", kServiceName, error) ||
        !WriteValue(ExeKey(per_user), "AppID", kAppId, error)) {
        return HresultFromError(error);
    }
    // A value left by an earlier service registration would make ReadRunMode report service mode
    // for a plain one.
    platform::RegistryDeleteValue(AppIdKey(per_user), kLocalServiceValue, error);
    if (!service) {
        return kSOk;
    }
    // Written before the record, so a failure here returns without installing the service.
    if (!WriteValue(AppIdKey(per_user), kLocalServiceValue, kServiceName, error)) {
        return HresultFromError(error);
    }
    return InstallService(program_path);
}

std::int32_t UnregisterAppId(bool per_user) {
    // The service goes before the keys: if its removal fails, the registry entries are still there
    // and the switch can be run again.
    if (UninstallService(true) != kSOk) {
        return kEFail;
    }
    std::error_code error;
    for (const std::string& key : {AppIdKey(per_user), ExeKey(per_user)}) {
        if (!platform::RegistryDeleteKey(key, error)) {
            PrintFailure("removing the registration", platform::RegistryKeyFile(key), error);
            return HresultFromError(error);
        }
    }
    return kSOk;
}

}  // namespace

std::string AppIdKey(bool per_user) {
    return ClassesRoot(per_user) + "\\AppID\\" + kAppId;
}

std::int32_t RunRegistration(CommandAction action, const std::string& program_path) {
    switch (action) {
        case CommandAction::kRegServer:
            return RegisterAppId(false, false, program_path);
        case CommandAction::kRegServerPerUser:
            return RegisterAppId(true, false, program_path);
        case CommandAction::kUnregServer:
            return UnregisterAppId(false);
        case CommandAction::kUnregServerPerUser:
            return UnregisterAppId(true);
        case CommandAction::kService:
            // The flags are per_user and service, in that order; the service form is registered
            // under the machine classes root and has no per-user variant.
            return RegisterAppId(false, true, program_path);
        case CommandAction::kStart:
            break;
    }
    return kSOk;
}

// Looks at the per-user key first, and the first key file that exists decides. A per-user key
// without "LocalService" therefore hides a machine key that has it, and service_mode stays false.
// With neither file the result is kErrorFileNotFound, also with service_mode false.
std::uint32_t ReadRunMode(bool& service_mode) {
    service_mode = false;
    for (const bool per_user : {true, false}) {
        const auto key_file = platform::RegistryKeyFile(AppIdKey(per_user));
        std::error_code error;
        // The overload with an error code does not throw; a file that cannot be examined counts as
        // absent.
        if (key_file.empty() || !std::filesystem::is_regular_file(key_file, error)) {
            continue;
        }
        const auto value = platform::RegistryReadString(AppIdKey(per_user), kLocalServiceValue, error);
        // The value's presence decides, whatever its text says.
        service_mode = value.has_value();
        return 0;
    }
    return kErrorFileNotFound;
}

std::int32_t HresultFromSystemError(const std::error_code& error) {
    return HresultFromError(error);
}

int ExitStatusFromCode(std::int32_t code) {
    if (code == 0) {
        return 0;
    }
    // A POSIX exit status carries 8 bits. 0x80070005 becomes 5, while 0x80070100 has a low byte of
    // 0 and would look like success, so it becomes 255.
    const int low = static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu);
    return low == 0 ? 255 : low;
}

}  // namespace taliq::service
