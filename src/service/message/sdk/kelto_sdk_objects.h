#pragma once

// The service's use of the KELTO client SDK: making root objects, setting up
// the api object, and the two failure counters that end the process when the
// SDK keeps failing. The message session's objects are made and called on the
// UIThread only, so nothing here locks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/base/thread/thread.h"
#include "common/kelto_sdk/kelto_sdk.h"

namespace taliq::logic {

namespace sdk = platform::kelto;
using HResult = sdk::HResult;

// The message session's application identifier.
inline constexpr const char16_t* kMessageApplicationId = u"{6F1C3A52-8E4B-4D9A-9C27-3B5E7A1D2F40}";
inline constexpr const char16_t* kMessageApplicationName = u"TaliqPlugin";
inline constexpr const char16_t* kMessageTypeFilter =
    u"Corvane.KELTO.IM|Corvane.KELTO.SYSMSG|Corvane.KELTO.BroadCast|Corvane.KELTO.Alert";

// Counted codes of the failure counters.
inline constexpr HResult kSdkStartFailureCode = static_cast<HResult>(0xFFFFBACE);
inline constexpr HResult kSdkCallFailureCodeA = static_cast<HResult>(0xFFFFBAA0);
inline constexpr HResult kSdkCallFailureCodeB = static_cast<HResult>(0xFFFFBAC3);
// Group member codes that still count as a done change.
inline constexpr HResult kGroupCodeNoChange = static_cast<HResult>(0xFFFFBAA5);
inline constexpr HResult kAddMemberAlreadyThere = static_cast<HResult>(0xFFFFBB0D);
inline constexpr HResult kRemoveMemberNotThere = static_cast<HResult>(0xFFFFBB0E);

// Exit codes of the process when the SDK keeps failing.
inline constexpr int kExitSdkStartFailures = 1;
inline constexpr int kExitSdkCallFailures = 2;
inline constexpr std::uint32_t kMaxCountedFailures = 3;

// Ends the process; tests record the code instead.
using ProcessEnd = std::function<void(int)>;

// Ends the process because the SDK keeps failing, so that the service manager
// starts the service afresh. Writes the line "<who> <what>, exiting with
// <code>: <why>." to the log and the system log first and waits (boundedly)
// until the log has it in its file, then `_exit(code)`; with `end` given, the
// line is written and `end(code)` runs instead. Before `_exit` every message
// journal commits what it holds (MessageJournal::EndForExit). Any thread.
void EndProcessForSdk(int code, const std::string& line, const ProcessEnd& end);

// The HRESULT as the log lines write it: lower-case hexadecimal, no prefix,
// no leading zeros ("80004003").
std::string FormatHResult(HResult code);

// Posts an SDK event's task to the UIThread (dropped when there is none).
sdk::Dispatcher UiThreadDispatcher();

// A root object connected to the KELTO server at "127.0.0.1":8006, or an
// empty one after logging "Create kelto sdk root object failed. Error: ..."
// (the code in `failure` when given). When the system refused the connection
// its reader thread, the code is kServerUnavailable, as for no server, and
// the refusal goes into `refused` when given, for the caller to say (nothing
// is logged then); otherwise it is logged as the reason of the failure. Never
// throws. The object belongs to the calling thread.
sdk::KeltoSdkRootObject CreateKeltoSdkRootObject(
    sdk::Dispatcher dispatcher = UiThreadDispatcher(), HResult* failure = nullptr,
    std::optional<base::ThreadRefusal>* refused = nullptr);

// The start-failure and call-failure counters. The fourth counted failure since
// the last successful set-up ends the process (codes 1 and 2, through
// EndProcessForSdk): the service manager then starts the service afresh. Only
// codes of a KELTO that answers are counted, so an outage never ends it.
class SdkFailureCounters {
public:
    using Terminate = ProcessEnd;
    // `terminate` ends the process; the default is EndProcessForSdk's _exit.
    explicit SdkFailureCounters(Terminate terminate = {});

    // After a failed api set-up: counts 0xFFFFBACE only.
    void ApplyStartFailure(HResult code);
    // After a failed delivery call: counts 0xFFFFBAA0 and 0xFFFFBAC3 only.
    void ApplyCallFailure(HResult code);
    // After a complete successful set-up.
    void Reset();

    std::uint32_t start_failures() const { return start_failures_; }
    std::uint32_t call_failures() const { return call_failures_; }

private:
    void End(int code, const std::string& line);

    Terminate terminate_;
    std::uint32_t start_failures_ = 0;
    std::uint32_t call_failures_ = 0;
};

// The api object's set-up in its fixed order: gets a new api object from the
// root (kept in `api` in place of the previous one), registers the
// application and starts it. On the first SDK error logs "[KeltoMessageSession]
// Create or start api object failed. Error: ...", applies the start-failure
// counter (which may end the process), puts the code in `failure` when given
// and returns false; on success resets both counters.
bool CreateAndStartApiObject(const sdk::KeltoSdkRootObject& root, sdk::KeltoSdkApiObject& api,
                             SdkFailureCounters& counters, HResult* failure = nullptr);

}  // namespace taliq::logic
