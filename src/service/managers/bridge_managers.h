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
#include <functional>
#include <memory>

namespace taliq::base {
class InterprocessMessageSource;
}
namespace taliq::network {
class CgiSession;
class Session;
}  // namespace taliq::network

namespace taliq::logic {

class ConfigManager;
class StatisticManager;
class TaliqLoginSession;

class KeltoMessageSessionInterface {
public:
    virtual ~KeltoMessageSessionInterface() = default;
    virtual bool Initialize() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

class TaliqListenerInterface {
public:
    virtual ~TaliqListenerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<network::CgiSession>& cgi_session) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

class CdnManagerInterface {
public:
    virtual ~CdnManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<network::CgiSession>& cgi_session) = 0;
};

class FileSendingManagerInterface {
public:
    virtual ~FileSendingManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                            const std::shared_ptr<network::Session>& session,
                            const std::shared_ptr<CdnManagerInterface>& cdn_manager) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

class FileReceivingManagerInterface {
public:
    virtual ~FileReceivingManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                            const std::shared_ptr<network::Session>& session,
                            const std::shared_ptr<CdnManagerInterface>& cdn_manager) = 0;
};

class DatabaseMonitorInterface {
public:
    virtual ~DatabaseMonitorInterface() = default;
    virtual bool Initialize() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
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
};

// The null forms. Start and Stop only set the running flag that IsRunning
// reads, so whoever restarts a manager sees what a real one would report.
class NullKeltoMessageSession : public KeltoMessageSessionInterface {
public:
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
};

class NullTaliqListener : public TaliqListenerInterface {
public:
    bool Initialize(const std::shared_ptr<TaliqLoginSession>&,
                    const std::shared_ptr<network::CgiSession>&) override {
        return true;
    }
    void Start() override {}
    void Stop() override {}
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
};

class NullFileReceivingManager : public FileReceivingManagerInterface {
public:
    bool Initialize(const std::shared_ptr<network::CgiSession>&,
                    const std::shared_ptr<network::Session>&,
                    const std::shared_ptr<CdnManagerInterface>&) override {
        return true;
    }
};

class NullDatabaseMonitor : public DatabaseMonitorInterface {
public:
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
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
