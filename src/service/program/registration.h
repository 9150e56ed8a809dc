#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "service/program/command_line.h"

namespace taliq::service {

inline constexpr const char* kServiceName = "KeltoTaliqService";
// The program's AppID; its registration decides how the program runs.
inline constexpr const char* kAppId = "{6C1D9E52-7B3A-4F08-A4D2-58E0B71C9F36}";
inline constexpr const char* kLocalServiceValue = "LocalService";

inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorGenFailure = 31;

// "HKEY_CLASSES_ROOT\AppID\{...}", or its per-user form under
// "HKEY_CURRENT_USER\Software\Classes".
std::string AppIdKey(bool per_user);

// Carries out a registration switch (not kStart); returns its HRESULT. What
// cannot be written (no access, a read-only machine folder) is printed on
// stderr with its file and reason, and fails the switch.
// `program_path` is the running program, quoted into the service record.
std::int32_t RunRegistration(CommandAction action, const std::string& program_path);

// Reads the AppID registration (per-user first, as the merged classes view
// does). Returns 0 and sets `service_mode` when the key is there ("LocalService"
// present: service), otherwise the registry error (2, file not found).
std::uint32_t ReadRunMode(bool& service_mode);

// 0x8007xxxx for a system error: 2 file not found, 5 access denied, 31 other.
std::int32_t HresultFromSystemError(const std::error_code& error);

// The program's exit status for a 32-bit result: its low byte, 255 for a
// failure whose low byte is 0.
int ExitStatusFromCode(std::int32_t code);

}  // namespace taliq::service
