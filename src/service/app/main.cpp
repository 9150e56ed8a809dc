// KeltoTaliqService: the bridge daemon.
//
//   KeltoTaliqService                run as registered (service or local server)
//   KeltoTaliqService -RegServer     register the AppID (local server)
//   KeltoTaliqService -Service       register and install the service record
//   KeltoTaliqService -UnregServer   remove both
#include <sys/stat.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/system/memory_trimmer.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread_manager.h"
#include "common/kelto_sdk/kelto_sdk.h"
#include "platform/service_control/control_signals.h"
#include "common/base/system/folders.h"
#include "service/app/bridge_journal.h"
#include "service/app/bridge_periods.h"
#include "service/file/cdn/cdn_manager.h"
#include "service/file/receiving/file_receiving_manager.h"
#include "service/file/sending/file_sending_manager.h"
#include "service/message/listener/taliq_listener.h"
#include "service/message/receiver/message_receiving_manager.h"
#include "service/message/sdk/kelto_sdk_objects.h"
#include "service/message/sender/message_sending_manager.h"
#include "service/message/session/kelto_message_session.h"
#include "service/organization/fixup/file_store_config.h"
#include "service/organization/monitor/database_monitor.h"
#include "service/organization/orgsync/organization_manager.h"
#include "service/organization/presence/activated_account_monitor.h"
#include "service/organization/presence/online_status_manager.h"
#include "service/organization/presence/online_status_monitor.h"
#include "service/program/registration.h"
#include "service/program/service_module.h"

namespace {

// The version of the KELTO server the SDK talks to; nothing when no root object
// can be made or the SDK fails while reading it (`refused` when the system
// refused its connection a thread).
std::optional<std::string> KeltoServerVersion(
    std::optional<taliq::base::ThreadRefusal>& refused) {
    auto root = taliq::logic::CreateKeltoSdkRootObject(taliq::logic::UiThreadDispatcher(),
                                                       nullptr, &refused);
    if (!root) {
        return std::nullopt;
    }
    try {
        return taliq::base::WideToUtf8(root.GetVersion());
    } catch (const taliq::platform::kelto::SdkError&) {
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing the service makes is open to other accounts; what carries
    // messages, attachments or secrets is made 0600 in 0700 folders where it
    // is written.
    ::umask(0027);
    // Before any thread starts, so every thread inherits the mask and the
    // controls reach only the thread that waits for them.
    taliq::platform::BlockControlSignals();
    // Not a static: it must go before the process-wide tables its members'
    // locks use are destroyed at exit.
    std::int32_t code = 0;
    {
        // Opened by the first manager that takes it, inside the module's
        // start-up: after the log and the static configuration, before any
        // manager starts. Both managers hold it; it closes after them.
        std::once_flag journal_once;
        std::shared_ptr<taliq::logic::MessageJournal> journal;
        const auto message_journal = [&] {
            std::call_once(journal_once, [&] {
                journal = taliq::service::OpenMessageJournal(taliq::base::GetRootDir());
            });
            return journal;
        };
        // One for the process (the allocator's arenas are the process's), made
        // by the first manager that takes it, when the LogicThread runs.
        std::once_flag trimmer_once;
        std::shared_ptr<taliq::base::MemoryTrimmer> trimmer;
        const auto memory_trimmer = [&] {
            std::call_once(trimmer_once, [&] {
                trimmer = std::make_shared<taliq::base::MemoryTrimmer>(
                    taliq::base::ThreadManager::Instance()->logic_thread);
            });
            return trimmer;
        };
        // The bridge managers not built yet run as their null forms.
        taliq::service::ServiceModuleHooks hooks;
        hooks.kelto_server_version = KeltoServerVersion;
        auto& managers = hooks.managers;
        // KELTO message session:
        managers.make_kelto_message_session = [] {
            return std::make_shared<taliq::logic::KeltoMessageSession>(
                taliq::service::KeltoMessageSessionOptionsFromConfig());
        };
        // Taliq listener:
        managers.make_taliq_listener = [] {
            return std::make_shared<taliq::logic::TaliqListener>(
                taliq::service::TaliqListenerOptionsFromConfig());
        };
        // Message sending manager:
        managers.make_message_sending_manager = [&] {
            auto options = taliq::service::MessageSendingOptionsFromConfig();
            options.journal = message_journal();
            options.memory_trimmer = memory_trimmer();
            return std::make_shared<taliq::logic::MessageSendingManager>(std::move(options));
        };
        // Message receiving manager:
        managers.make_message_receiving_manager = [&] {
            auto options = taliq::service::MessageReceivingOptionsFromConfig();
            options.journal = message_journal();
            options.memory_trimmer = memory_trimmer();
            return std::make_shared<taliq::logic::MessageReceivingManager>(std::move(options));
        };
        // File sending and receiving managers, CDN manager:
        managers.make_cdn_manager = [] { return std::make_shared<taliq::logic::CdnManager>(); };
        managers.uninitialize_cdn = [] { taliq::logic::CdnManager::Uninitialize(); };
        managers.make_file_sending_manager = [] {
            return std::make_shared<taliq::logic::FileSendingManager>();
        };
        managers.make_file_receiving_manager = [] {
            return std::make_shared<taliq::logic::FileReceivingManager>();
        };
        // Database monitor and file-server fix-up:
        managers.make_database_monitor = [] {
            return std::make_shared<taliq::logic::DatabaseMonitor>();
        };
        managers.fix_file_server_config = [] { taliq::logic::CheckFileStoreConfig(); };
        // Organisation manager:
        managers.make_organization_manager = [] {
            taliq::logic::OrganizationManagerOptions options;
            options.presence.make_activated_account_monitor = [](const auto& cgi_session) {
                return std::make_shared<taliq::logic::ActivatedAccountMonitor>(cgi_session);
            };
            options.presence.make_online_status_monitor = [](const auto& cgi_session) {
                return std::make_shared<taliq::logic::OnlineStatusMonitor>(cgi_session);
            };
            options.presence.make_online_status_manager = [] {
                return std::make_shared<taliq::logic::OnlineStatusManager>();
            };
            return std::make_shared<taliq::logic::OrganizationManager>(std::move(options));
        };
        (void)managers;
        // Destroyed here, at the end of main, after its Uninitialize joined
        // every thread: the managers go in reverse order of their making.
        taliq::service::CTaliqServiceModule module(std::move(hooks));
        code = module.WinMain(argc, argv);
    }
    if (code != 0) {
        std::cerr << taliq::service::kServiceName << ": exit code 0x" << std::hex
                  << static_cast<std::uint32_t>(code) << std::endl;
    }
    return taliq::service::ExitStatusFromCode(code);
}
