/*
 * Maps event codes to a report number and key through a constant table, and counts events by code
 * for the whole process. The table and the counters are independent: counting does not consult the
 * table, so a code without a row is counted too. Increments gather in one mutex-guarded map until
 * TakeCounts hands them over and starts again from nothing.
 */
#include "common/base/statistic/statistic_event.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

namespace taliq::logic {
namespace {

constexpr std::int32_t U = kUsageReportNumber;
constexpr std::int32_t S = kSyncReportNumber;

// Codes must stay unique, as a lookup stops at the first match, and must agree with the header's
// constants. Change the array size together with the rows: one too large leaves a zeroed row whose
// null key a lookup of code 0 would copy into a string.
constexpr std::array<StatisticEvent, 41> kEvents{{
    {1, U, "wizard_startup"},
    {2, U, "service_startup"},
    {3, U, "kelto_plugin_version"},
    {4, U, "alert_no_kelto_server"},
    {5, U, "alert_kelto_server_version_low"},
    {6, U, "alert_network_port_blocked"},
    {7, U, "manage_taliq_corp"},
    {8, U, "get_invitation_click"},
    {9, U, "update_to_taliq_click_corp"},
    {10, U, "update_to_taliq_confirm_corp"},
    {11, U, "update_to_taliq_success_corp"},
    {12, U, "connected_enterprise"},
    {13, U, "plugin_conflict"},
    {14, U, "kelto_avatar_replace"},
    {15, S, "createCSVsuc"},
    {16, S, "createCSVfail"},
    {17, S, "uploadCSVsuc"},
    {18, S, "uploadCSVfail"},
    {19, S, "reqORGsuc"},
    {20, S, "reqORGfail"},
    {21, S, "createORGsuc"},
    {22, S, "createORGfail"},
    {23, S, "msgsend_KELTOreceive"},
    {24, S, "msgsend_KELTOsend"},
    {25, S, "msgsend_TQback"},
    {26, S, "msgsend_KELTOreceive_pic"},
    {27, S, "msgsend_KELTOsend_pic"},
    {28, S, "msgsend_TQback_pic"},
    {29, S, "msgsend_KELTOreceive_file"},
    {30, S, "msgsend_KELTOsend_file"},
    {31, S, "msgsend_TQback_file"},
    {32, S, "msgrcv_KELTOreceive"},
    {33, S, "msgrcv_KELTOsend"},
    {34, S, "msgrcv_SDKback"},
    {35, S, "msgrcv_KELTOreceive_pic"},
    {36, S, "msgrcv_KELTOsend_pic"},
    {37, S, "msgrcv_SDKback_pic"},
    {38, S, "msgrcv_KELTOreceive_file"},
    {39, S, "msgrcv_KELTOsend_file"},
    {40, S, "msgrcv_SDKback_file"},
    {41, U, "invitation_dialog_click"},
}};

// The mutex guards every access to counts.
struct Counters {
    std::mutex mutex;
    std::map<std::int32_t, std::int32_t> counts;
};

// Never destroyed: a worker thread may still count while the process exits.
Counters& ProcessCounters() {
    static Counters* counters = new Counters;
    return *counters;
}

}  // namespace

std::span<const StatisticEvent> StatisticEvents() {
    return kEvents;
}

bool LookupStatisticEvent(std::int32_t code, std::int32_t& report_number, std::string& key) {
    // Searches by the code field, so a row's position carries no meaning.
    auto found = std::find_if(kEvents.begin(), kEvents.end(),
                              [code](const StatisticEvent& event) { return event.code == code; });
    if (found == kEvents.end()) {
        return false;
    }
    report_number = found->report_number;
    key = found->key;
    return true;
}

void StatisticCounters::IncreaseCount(std::int32_t code) {
    Counters& counters = ProcessCounters();
    std::lock_guard lock(counters.mutex);
    // A missing code is inserted with 0, so its first increment leaves 1.
    std::int32_t& count = counters.counts[code];
    // Signed overflow is undefined behaviour, so a full count is left alone.
    if (count < std::numeric_limits<std::int32_t>::max()) {
        ++count;
    }
}

std::map<std::int32_t, std::int32_t> StatisticCounters::TakeCounts() {
    Counters& counters = ProcessCounters();
    std::map<std::int32_t, std::int32_t> taken;
    std::lock_guard lock(counters.mutex);
    // Swapping with an empty map moves no entries, which keeps the lock short. With counts {2: 1,
    // 15: 3}, the caller gets both entries and the next increase of 15 starts again at 1.
    taken.swap(counters.counts);
    return taken;
}

}  // namespace taliq::logic
