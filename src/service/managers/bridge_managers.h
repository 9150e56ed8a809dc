#pragma once

// The managers of the message bridge, the file transfer and the organisation
// sync as the service module sees them. Each one has a null form that does
// nothing, logs nothing and succeeds, so the service runs whole while the real
// managers are built; a real manager implements the interface in its own
// library and the program's factory makes it in place of the null one.
//
// They live in the service core, not beside their subsystems: those libraries
// build on the service core (Result, the configuration manager, the login
// session), so the module cannot link them without a cycle.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/thread/thread.h"
#include "service/result/result.h"

namespace taliq::base {
class InterprocessMessageSource;
}
namespace taliq::network {
class CgiSession;
class Session;
}  // namespace taliq::network

namespace taliq::model {
struct KeltoDepartment;
struct KeltoFile;
struct KeltoMessage;
struct KeltoUser;
struct TaliqFile;
}  // namespace taliq::model

namespace taliq::logic {

class ConfigManager;
class StatisticManager;
class TaliqLoginSession;

// A delivery the session refused without calling KELTO: it was not ready (the
// application is not registered). 0 is never an SDK failure, so it cannot
// stand for one.
inline constexpr std::int32_t kKeltoSessionNotReady = 0;

// Called for every KELTO message the session passes on, on the UIThread.
using KeltoMessageListener = std::function<void(const std::shared_ptr<model::KeltoMessage>&)>;

class KeltoMessageSessionInterface {
public:
    virtual ~KeltoMessageSessionInterface() = default;
    virtual bool Initialize() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // UIThread. When the system refused the last Start the KELTO
    // connection's thread: which and why. Start does not say it: its caller
    // does (the service's start ends on it).
    virtual std::optional<base::ThreadRefusal> start_refused() const { return std::nullopt; }
    // UIThread, once, at a normal stop: ends the KELTO application; when it
    // returns, every message event KELTO wrote before is queued on the
    // UIThread ahead of anything posted later.
    virtual void EndApplication() {}

    // Any thread; listeners are added during start-up and never removed.
    virtual void AddListener(KeltoMessageListener listener) = 0;

    // Deliveries into KELTO. UIThread only. Each returns false, and sends
    // nothing, while the session is not ready.
    virtual bool SendMessage(const std::shared_ptr<model::KeltoMessage>& message) = 0;
    virtual bool SendFile(std::int32_t group_id, const std::u16string& conversation_id,
                          const std::u16string& sender, const std::u16string& receivers,
                          const std::filesystem::path& file_path, bool is_image) = 0;
    virtual bool SendNotification(const std::u16string& receivers, const std::u16string& title,
                                  const std::u16string& text, std::int32_t duration) = 0;
    virtual bool AddGroupMember(std::int32_t group_id, const std::u16string& account) = 0;
    virtual bool RemoveGroupMember(std::int32_t group_id, const std::u16string& account) = 0;

    // UIThread only. Why the last delivery call that returned false failed:
    // the SDK's error code, or kKeltoSessionNotReady when nothing was called.
    virtual std::int32_t LastDeliveryError() const { return kKeltoSessionNotReady; }
    // Any thread; added during start-up. Called on the UIThread each time the
    // application is registered (again): KELTO takes deliveries from then on.
    virtual void AddReadyListener(std::function<void()> listener) { (void)listener; }
};

// What a push announces. Only a signal: the content of a pushed message is
// always taken from the cgi fetch, never from the pushed bytes.
struct PushedMessage {
    std::uint64_t message_id = 0;
    std::uint64_t sequence = 0;
};
using PushedMessageSubscriber = std::function<void(const PushedMessage&)>;

class TaliqListenerInterface {
public:
    virtual ~TaliqListenerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<network::CgiSession>& cgi_session) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The owner's thread. When the system refused the last Start the push
    // connection's thread (or its wake-up descriptor): which and why, for the
    // owner to say (the service's start ends on it).
    virtual std::optional<base::ThreadRefusal> start_refused() const { return std::nullopt; }
    // Any thread. Subscribers are called on the push connection's thread and
    // must only post.
    virtual void AddSubscriber(PushedMessageSubscriber subscriber) = 0;
};

class CdnManagerInterface {
public:
    virtual ~CdnManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<network::CgiSession>& cgi_session) = 0;
    // Any thread. Runs `task` at once on the calling thread once the CDN rules
    // are loaded; before that it is parked and run later on the manager's
    // thread. An owner has at most one parked task: a second one is dropped.
    // This plain form (the null manager's) runs it at once, to fail on its own.
    virtual void RunWhenConfigured(const void* owner, std::function<void()> task) {
        (void)owner;
        if (task) {
            task();
        }
    }
};

class FileSendingManagerInterface {
public:
    virtual ~FileSendingManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                            const std::shared_ptr<network::Session>& session,
                            const std::shared_ptr<CdnManagerInterface>& cdn_manager) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Any thread. Copies the file out of the KELTO file store and uploads it;
    // the callback gets the outcome ("FileId", "FileKey", "FileType",
    // "FileSize" on success) exactly once, on the send-file thread.
    virtual void Send(const std::shared_ptr<model::KeltoFile>& file, ResultCallback callback) = 0;
};

class FileReceivingManagerInterface {
public:
    virtual ~FileReceivingManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                            const std::shared_ptr<network::Session>& session,
                            const std::shared_ptr<CdnManagerInterface>& cdn_manager) = 0;
    // Any thread. Downloads the file into a folder of its own under
    // temp/DownloadFiles; the callback gets the outcome ("FilePath" on
    // success) exactly once, on the receive-file thread.
    virtual void Receive(const std::shared_ptr<model::TaliqFile>& file, ResultCallback callback) = 0;
    // Any thread: how many downloads run at once. The message bridge runs no
    // more deliveries side by side than this.
    virtual std::size_t concurrent_limit() const { return 101; }
};

// Snapshots of the KELTO organisation: the records are never changed after a
// load, so a holder of an old list keeps a consistent old organisation.
using KeltoUserList = std::vector<std::shared_ptr<const model::KeltoUser>>;
using KeltoDepartmentList = std::vector<std::shared_ptr<const model::KeltoDepartment>>;

class DatabaseMonitorInterface {
public:
    virtual ~DatabaseMonitorInterface() = default;
    virtual bool Initialize() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Called on the LogicThread after a reload that changed the lists. Added
    // during start-up and never removed.
    virtual void AddListener(std::function<void()> listener) = 0;
    // Any thread: copies of the current lists (users ascending by id) and
    // their versions.
    virtual KeltoUserList GetAccounts() const = 0;
    virtual KeltoDepartmentList GetDepartments() const = 0;
    virtual std::int32_t GetDepartmentVersion() const = 0;
    virtual std::int32_t GetUserVersion() const = 0;
};

class OrganizationManagerInterface {
public:
    virtual ~OrganizationManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<network::CgiSession>& cgi_session,
                            const std::shared_ptr<ConfigManager>& config_manager,
                            const std::shared_ptr<DatabaseMonitorInterface>& database_monitor,
                            const std::shared_ptr<StatisticManager>& statistic_manager,
                            const std::shared_ptr<base::InterprocessMessageSource>& message_source) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Upload() = 0;
    virtual bool IsRunning() const = 0;
};

class MessageSendingManagerInterface {
public:
    virtual ~MessageSendingManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<KeltoMessageSessionInterface>& message_session,
                            const std::shared_ptr<network::CgiSession>& cgi_session,
                            const std::shared_ptr<FileSendingManagerInterface>& file_sending_manager,
                            const std::shared_ptr<DatabaseMonitorInterface>& database_monitor) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
    // For the service's stop: no attempt starts from now on, while messages
    // are still taken and answers recorded.
    virtual void BeginStop() {}
    // For the service's stop, after BeginStop: keeps what is held in memory only.
    virtual void KeepForStop() {}
};

class MessageReceivingManagerInterface {
public:
    virtual ~MessageReceivingManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<TaliqListenerInterface>& taliq_listener,
                            const std::shared_ptr<network::CgiSession>& cgi_session,
                            const std::shared_ptr<ConfigManager>& config_manager,
                            const std::shared_ptr<KeltoMessageSessionInterface>& message_session,
                            const std::shared_ptr<FileReceivingManagerInterface>& file_receiving_manager,
                            const std::shared_ptr<StatisticManager>& statistic_manager,
                            std::shared_ptr<base::InterprocessMessageSource> message_source) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // For the service's stop, after Stop and before KELTO's application
    // ends: hands on what memory holds that no journal can keep.
    virtual void HandOnForStop() {}
    // For the service's stop, after Stop: keeps what is held in memory only.
    virtual void KeepForStop() {}
};

// The null forms. Start and Stop only set the running flag that IsRunning
// reads, so whoever restarts a manager sees what a real one would report.
class NullKeltoMessageSession : public KeltoMessageSessionInterface {
public:
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
    void AddListener(KeltoMessageListener) override {}
    // Never ready: nothing can be delivered.
    bool SendMessage(const std::shared_ptr<model::KeltoMessage>&) override { return false; }
    bool SendFile(std::int32_t, const std::u16string&, const std::u16string&, const std::u16string&,
                  const std::filesystem::path&, bool) override {
        return false;
    }
    bool SendNotification(const std::u16string&, const std::u16string&, const std::u16string&,
                          std::int32_t) override {
        return false;
    }
    bool AddGroupMember(std::int32_t, const std::u16string&) override { return false; }
    bool RemoveGroupMember(std::int32_t, const std::u16string&) override { return false; }
};

class NullTaliqListener : public TaliqListenerInterface {
public:
    bool Initialize(const std::shared_ptr<TaliqLoginSession>&,
                    const std::shared_ptr<network::CgiSession>&) override {
        return true;
    }
    void Start() override {}
    void Stop() override {}
    void AddSubscriber(PushedMessageSubscriber) override {}
};

class NullCdnManager : public CdnManagerInterface {
public:
    bool Initialize(const std::shared_ptr<TaliqLoginSession>&,
                    const std::shared_ptr<network::CgiSession>&) override {
        return true;
    }
};

class NullFileSendingManager : public FileSendingManagerInterface {
public:
    bool Initialize(const std::shared_ptr<network::CgiSession>&,
                    const std::shared_ptr<network::Session>&,
                    const std::shared_ptr<CdnManagerInterface>&) override {
        return true;
    }
    void Start() override {}
    void Stop() override {}
    // Fails at once, as a copy out of the file store that failed would.
    void Send(const std::shared_ptr<model::KeltoFile>&, ResultCallback callback) override;
};

class NullFileReceivingManager : public FileReceivingManagerInterface {
public:
    bool Initialize(const std::shared_ptr<network::CgiSession>&,
                    const std::shared_ptr<network::Session>&,
                    const std::shared_ptr<CdnManagerInterface>&) override {
        return true;
    }
    // Fails at once, as a download whose target could not be opened would.
    void Receive(const std::shared_ptr<model::TaliqFile>&, ResultCallback callback) override;
};

class NullDatabaseMonitor : public DatabaseMonitorInterface {
public:
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
    void AddListener(std::function<void()>) override {}
    KeltoUserList GetAccounts() const override { return {}; }
    KeltoDepartmentList GetDepartments() const override { return {}; }
    std::int32_t GetDepartmentVersion() const override { return 0; }
    std::int32_t GetUserVersion() const override { return 0; }
};

class NullOrganizationManager : public OrganizationManagerInterface {
public:
    bool Initialize(const std::shared_ptr<TaliqLoginSession>&,
                    const std::shared_ptr<network::CgiSession>&,
                    const std::shared_ptr<ConfigManager>&,
                    const std::shared_ptr<DatabaseMonitorInterface>&,
                    const std::shared_ptr<StatisticManager>&,
                    const std::shared_ptr<base::InterprocessMessageSource>&) override {
        return true;
    }
    void Start() override { running_.store(true); }
    void Stop() override { running_.store(false); }
    void Upload() override {}
    bool IsRunning() const override { return running_.load(); }

private:
    std::atomic<bool> running_{false};
};

class NullMessageSendingManager : public MessageSendingManagerInterface {
public:
    bool Initialize(const std::shared_ptr<TaliqLoginSession>&,
                    const std::shared_ptr<KeltoMessageSessionInterface>&,
                    const std::shared_ptr<network::CgiSession>&,
                    const std::shared_ptr<FileSendingManagerInterface>&,
                    const std::shared_ptr<DatabaseMonitorInterface>&) override {
        return true;
    }
    void Start() override { running_.store(true); }
    void Stop() override { running_.store(false); }
    bool IsRunning() const override { return running_.load(); }

private:
    std::atomic<bool> running_{false};
};

class NullMessageReceivingManager : public MessageReceivingManagerInterface {
public:
    bool Initialize(const std::shared_ptr<TaliqLoginSession>&,
                    const std::shared_ptr<TaliqListenerInterface>&,
                    const std::shared_ptr<network::CgiSession>&,
                    const std::shared_ptr<ConfigManager>&,
                    const std::shared_ptr<KeltoMessageSessionInterface>&,
                    const std::shared_ptr<FileReceivingManagerInterface>&,
                    const std::shared_ptr<StatisticManager>&,
                    std::shared_ptr<base::InterprocessMessageSource>) override {
        return true;
    }
    void Start() override {}
    void Stop() override {}
};

// How the module makes each manager; every maker left empty makes the null
// form. `uninitialize_cdn` is the CDN library's shut-down, which needs no CDN
// manager object and runs also when none was made.
struct BridgeManagerFactory {
    std::function<std::shared_ptr<KeltoMessageSessionInterface>()> make_kelto_message_session;
    std::function<std::shared_ptr<TaliqListenerInterface>()> make_taliq_listener;
    std::function<std::shared_ptr<MessageSendingManagerInterface>()> make_message_sending_manager;
    std::function<std::shared_ptr<FileSendingManagerInterface>()> make_file_sending_manager;
    std::function<std::shared_ptr<FileReceivingManagerInterface>()> make_file_receiving_manager;
    std::function<std::shared_ptr<MessageReceivingManagerInterface>()> make_message_receiving_manager;
    std::function<std::shared_ptr<DatabaseMonitorInterface>()> make_database_monitor;
    std::function<std::shared_ptr<OrganizationManagerInterface>()> make_organization_manager;
    std::function<std::shared_ptr<CdnManagerInterface>()> make_cdn_manager;
    std::function<void()> uninitialize_cdn;
    // The file-server configuration fix-up of the KELTO server installation;
    // its failure does not stop the start-up.
    std::function<void()> fix_file_server_config;

    std::shared_ptr<KeltoMessageSessionInterface> MakeKeltoMessageSession() const;
    std::shared_ptr<TaliqListenerInterface> MakeTaliqListener() const;
    std::shared_ptr<MessageSendingManagerInterface> MakeMessageSendingManager() const;
    std::shared_ptr<FileSendingManagerInterface> MakeFileSendingManager() const;
    std::shared_ptr<FileReceivingManagerInterface> MakeFileReceivingManager() const;
    std::shared_ptr<MessageReceivingManagerInterface> MakeMessageReceivingManager() const;
    std::shared_ptr<DatabaseMonitorInterface> MakeDatabaseMonitor() const;
    std::shared_ptr<OrganizationManagerInterface> MakeOrganizationManager() const;
    std::shared_ptr<CdnManagerInterface> MakeCdnManager() const;
};

}  // namespace taliq::logic
