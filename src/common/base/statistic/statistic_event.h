#pragma once

// Usage-statistic event codes shared by the service and the wizard, the table
// that gives each its report number and key, and the process-wide counters
// through which any component counts an event cheaply from any thread.
// Needs nothing beyond the standard library, so every program can link it.

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace taliq::logic {

// Event codes; a call site passes one of these.
namespace statistic_event {
inline constexpr std::int32_t kWizardStartup = 1;
inline constexpr std::int32_t kServiceStartup = 2;
inline constexpr std::int32_t kKeltoPluginVersion = 3;
inline constexpr std::int32_t kAlertNoKeltoServer = 4;
inline constexpr std::int32_t kAlertKeltoServerVersionLow = 5;
inline constexpr std::int32_t kAlertNetworkPortBlocked = 6;
inline constexpr std::int32_t kManageTaliqCorp = 7;
inline constexpr std::int32_t kGetInvitationClick = 8;
inline constexpr std::int32_t kUpdateToTaliqClickCorp = 9;
inline constexpr std::int32_t kUpdateToTaliqConfirmCorp = 10;
inline constexpr std::int32_t kUpdateToTaliqSuccessCorp = 11;
inline constexpr std::int32_t kConnectedEnterprise = 12;
inline constexpr std::int32_t kPluginConflict = 13;
inline constexpr std::int32_t kKeltoAvatarReplace = 14;
inline constexpr std::int32_t kCreateCsvSucceeded = 15;
inline constexpr std::int32_t kCreateCsvFailed = 16;
inline constexpr std::int32_t kUploadCsvSucceeded = 17;
inline constexpr std::int32_t kUploadCsvFailed = 18;
inline constexpr std::int32_t kRequestOrganizationSucceeded = 19;
inline constexpr std::int32_t kRequestOrganizationFailed = 20;
inline constexpr std::int32_t kCreateOrganizationSucceeded = 21;
inline constexpr std::int32_t kCreateOrganizationFailed = 22;
inline constexpr std::int32_t kMsgSendKeltoReceive = 23;
inline constexpr std::int32_t kMsgSendKeltoSend = 24;
inline constexpr std::int32_t kMsgSendTaliqBack = 25;
inline constexpr std::int32_t kMsgSendKeltoReceivePicture = 26;
inline constexpr std::int32_t kMsgSendKeltoSendPicture = 27;
inline constexpr std::int32_t kMsgSendTaliqBackPicture = 28;
inline constexpr std::int32_t kMsgSendKeltoReceiveFile = 29;
inline constexpr std::int32_t kMsgSendKeltoSendFile = 30;
inline constexpr std::int32_t kMsgSendTaliqBackFile = 31;
inline constexpr std::int32_t kMsgReceiveKeltoReceive = 32;
inline constexpr std::int32_t kMsgReceiveKeltoSend = 33;
inline constexpr std::int32_t kMsgReceiveSdkBack = 34;
inline constexpr std::int32_t kMsgReceiveKeltoReceivePicture = 35;
inline constexpr std::int32_t kMsgReceiveKeltoSendPicture = 36;
inline constexpr std::int32_t kMsgReceiveSdkBackPicture = 37;
inline constexpr std::int32_t kMsgReceiveKeltoReceiveFile = 38;
inline constexpr std::int32_t kMsgReceiveKeltoSendFile = 39;
inline constexpr std::int32_t kMsgReceiveSdkBackFile = 40;
inline constexpr std::int32_t kInvitationDialogClick = 41;
}  // namespace statistic_event

// Report numbers: set-up, alert and usage events; organisation-sync and
// message events.
inline constexpr std::int32_t kUsageReportNumber = 78502578;
inline constexpr std::int32_t kSyncReportNumber = 78502629;

struct StatisticEvent {
    std::int32_t code;
    std::int32_t report_number;
    const char* key;
};

// Every row of the event table; constant.
std::span<const StatisticEvent> StatisticEvents();

// Fills both outputs and returns true when `code` is in the table; otherwise
// returns false and leaves them as they were.
bool LookupStatisticEvent(std::int32_t code, std::int32_t& report_number, std::string& key);

// The process-wide event counters. Callable from any thread; each call holds
// the one mutex for its whole work, so an increment racing with TakeCounts
// lands in exactly one snapshot.
class StatisticCounters {
public:
    // Adds one to the code's count (an entry of 1 when it was missing). A count
    // stays at the largest 32-bit value rather than wrap.
    static void IncreaseCount(std::int32_t code);
    // Every entry, ordered by code, and an empty table, in one step.
    static std::map<std::int32_t, std::int32_t> TakeCounts();
};

}  // namespace taliq::logic
