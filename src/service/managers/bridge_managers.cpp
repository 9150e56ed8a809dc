/*
 * Picks a real manager or its null form for the service, and fails file transfers when the null
 * form is in place. Each Make method hands its own maker to one shared template. Nothing is kept
 * between calls, so two calls without a maker give two separate null objects, and the caller has
 * to hold and share the one it got.
 */
#include "service/managers/bridge_managers.h"

namespace taliq::logic {
namespace {

// Only an empty maker selects the null form; a maker that is set and returns a null pointer has
// that pointer passed on.
template <typename Null, typename Maker>
auto MakeOrNull(const Maker& maker) -> decltype(maker()) {
    if (maker) {
        return maker();
    }
    return std::make_shared<Null>();
}

}  // namespace

void NullFileSendingManager::Send(const std::shared_ptr<model::KeltoFile>&, ResultCallback callback) {
    if (callback) {
        // Runs on the caller's thread, before Send returns, since the null form has no thread of
        // its own.
        callback(MakeErrorResult(kResultFileNotFound));
    }
}

void NullFileReceivingManager::Receive(const std::shared_ptr<model::TaliqFile>&, ResultCallback callback) {
    if (callback) {
        callback(MakeErrorResult(kResultFileNotFound));
    }
}

std::shared_ptr<KeltoMessageSessionInterface> BridgeManagerFactory::MakeKeltoMessageSession() const {
    return MakeOrNull<NullKeltoMessageSession>(make_kelto_message_session);
}
std::shared_ptr<TaliqListenerInterface> BridgeManagerFactory::MakeTaliqListener() const {
    return MakeOrNull<NullTaliqListener>(make_taliq_listener);
}
std::shared_ptr<MessageSendingManagerInterface> BridgeManagerFactory::MakeMessageSendingManager() const {
    return MakeOrNull<NullMessageSendingManager>(make_message_sending_manager);
}
std::shared_ptr<FileSendingManagerInterface> BridgeManagerFactory::MakeFileSendingManager() const {
    return MakeOrNull<NullFileSendingManager>(make_file_sending_manager);
}
std::shared_ptr<FileReceivingManagerInterface> BridgeManagerFactory::MakeFileReceivingManager() const {
    return MakeOrNull<NullFileReceivingManager>(make_file_receiving_manager);
}
std::shared_ptr<MessageReceivingManagerInterface>
BridgeManagerFactory::MakeMessageReceivingManager() const {
    return MakeOrNull<NullMessageReceivingManager>(make_message_receiving_manager);
}
std::shared_ptr<DatabaseMonitorInterface> BridgeManagerFactory::MakeDatabaseMonitor() const {
    return MakeOrNull<NullDatabaseMonitor>(make_database_monitor);
}
std::shared_ptr<OrganizationManagerInterface> BridgeManagerFactory::MakeOrganizationManager() const {
    return MakeOrNull<NullOrganizationManager>(make_organization_manager);
}
std::shared_ptr<CdnManagerInterface> BridgeManagerFactory::MakeCdnManager() const {
    return MakeOrNull<NullCdnManager>(make_cdn_manager);
}

}  // namespace taliq::logic
