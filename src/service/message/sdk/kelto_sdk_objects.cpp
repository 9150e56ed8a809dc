#include "service/message/sdk/kelto_sdk_objects.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/base/log/log.h"
#include "common/base/thread/thread_manager.h"
#include "platform/service_control/service_control.h"
#include "service/message/journal/message_journal.h"
#include "platform/system_info/system_info.h"

namespace taliq::logic {

std::string FormatHResult(HResult code) {
    std::ostringstream text;
    text << std::hex << static_cast<std::uint32_t>(code);
    return text.str();
}

sdk::Dispatcher UiThreadDispatcher() {
    return [](sdk::Task task) {
        if (auto ui_thread = base::ThreadManager::Instance()->ui_thread) {
            ui_thread->Post(std::move(task));
        }
    };
}

void EndProcessForSdk(int code, const std::string& line, const ProcessEnd& end) {
    base::LogRecord() << line;
    if (end) {
        end(code);
        return;
    }
    // The exit happens whatever the flushes below meet: a lock held by a
    // thread that never lets go must not keep the service from ending.
    std::thread([code] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        ::_exit(code);
    }).detach();
    // `_exit` closes no journal: what its open batch holds is committed, with
    // no checkpoint and no wait for the disk, which may be why nothing
    // answers. After failed deliveries the item that failed goes behind the
    // others, so the next start does not begin with it.
    MessageJournal::EndForExit(code == kExitSdkCallFailures);
    // Under the program's own name, as the service's other system log entries.
    platform::WriteEventLogEntry(platform::ExecutablePath().filename().string(), line);
    // `_exit` runs no destructor: the log thread would never write the line.
    base::FlushLogging();
    ::_exit(code);
}

sdk::KeltoSdkRootObject CreateKeltoSdkRootObject(sdk::Dispatcher dispatcher, HResult* failure,
                                                 std::optional<base::ThreadRefusal>* refused) {
    sdk::KeltoSdkRootObject root;
    try {
        root = sdk::KeltoSdkRootObject::Create(std::move(dispatcher));
        // Callers expect a usable root object or none.
        root.PutServerAddress(u"127.0.0.1");
        root.PutServerPort(sdk::kDefaultServerPort);
    } catch (const sdk::SdkThreadRefused& error) {
        if (refused != nullptr) {
            *refused = base::ThreadRefusal{error.thread(), error.reason()};
        } else {
            base::LogRecord() << "Create kelto sdk root object failed: " << error.what() << ".";
        }
        if (failure != nullptr) {
            *failure = error.code();
        }
        return {};
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << (root ? "Set kelto sdk root object server failed. Error: "
                                   : "Create kelto sdk root object failed. Error: ")
                          << FormatHResult(error.code()) << ".";
        if (failure != nullptr) {
            *failure = error.code();
        }
        return {};
    }
    return root;
}

SdkFailureCounters::SdkFailureCounters(Terminate terminate) : terminate_(std::move(terminate)) {}

void SdkFailureCounters::End(int code, const std::string& line) {
    EndProcessForSdk(code, line, terminate_);
}

void SdkFailureCounters::ApplyStartFailure(HResult code) {
    if (code != kSdkStartFailureCode) {
        return;
    }
    if (start_failures_ >= kMaxCountedFailures) {
        End(kExitSdkStartFailures,
            "[KeltoMessageSession] Sdk keeps failing, exiting with 1: create or start api object "
            "failed with " + FormatHResult(code) + " " + std::to_string(start_failures_ + 1) +
                " times since the last start.");
        return;
    }
    ++start_failures_;
}

void SdkFailureCounters::ApplyCallFailure(HResult code) {
    if (code != kSdkCallFailureCodeA && code != kSdkCallFailureCodeB) {
        return;
    }
    if (call_failures_ >= kMaxCountedFailures) {
        End(kExitSdkCallFailures,
            "[KeltoMessageSession] Sdk keeps failing, exiting with 2: deliveries into kelto "
            "failed " + std::to_string(call_failures_ + 1) + " times since the last start, the "
            "last with " + FormatHResult(code) + ".");
        return;
    }
    ++call_failures_;
}

void SdkFailureCounters::Reset() {
    start_failures_ = 0;
    call_failures_ = 0;
}

bool CreateAndStartApiObject(const sdk::KeltoSdkRootObject& root, sdk::KeltoSdkApiObject& api,
                             SdkFailureCounters& counters, HResult* failure) {
    try {
        api = root.GetApiObject();
        api.PutApplicationId(kMessageApplicationId);
        api.PutApplicationName(kMessageApplicationName);
        api.PutServerAddress(u"127.0.0.1");
        api.PutServerPort(sdk::kDefaultServerPort);
        api.PutMessageTypeFilter(kMessageTypeFilter);
        api.PutDepartmentFilter(u"none");
        api.PutSenderFilter(u"anyone");
        api.PutReceiverFilter(u"anyone");
        api.PutStateFilter(u"anystate");
        api.PutDeliveryMode(1);
        api.PutDeliveryScope(u"ALL");
        api.Start();
        api.PutClientInfo(u"", 4);
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] Create or start api object failed. Error: "
                          << FormatHResult(error.code()) << ".";
        if (failure != nullptr) {
            *failure = error.code();
        }
        counters.ApplyStartFailure(error.code());
        return false;
    }
    counters.Reset();
    return true;
}

}  // namespace taliq::logic
