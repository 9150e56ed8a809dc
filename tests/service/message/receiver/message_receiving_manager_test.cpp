#include "service/message/receiver/message_receiving_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <mutex>

#include "common/base/config/config_storage.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/statistic/statistic_event.h"
#include "cdn/core/cdn_core.h"
#include "common/base/thread/asio_thread.h"
#include "common/kelto_sdk/kelto_sdk.h"
#include "common/network/cgi_session.h"
#include "common/protocol/base64.h"
#include "common/protocol/cgi/pb/proxy_config.pb.h"
#include "peers/kelto/kelto_peer.h"
#include "peers/taliq/log_collection_service.h"
#include "receiver_fixture.h"
#include "service/config/config_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/journal/message_journal.h"
#include "service/message/retry/taliq_failure.h"
#include "service/message/session/kelto_message_session.h"
#include "service/statistic/statistic_manager.h"
#include "support/backoff_allowance.h"
#include "support/small_disk.h"
#include "support/journal_holder.h"
#include "support/wizard_end.h"

namespace taliq::test {
namespace {

using Kind = SessionCall::Kind;

class MessageReceivingManagerTest : public ReceiverFixture {
protected:
    void SetUp() override {
        ReceiverFixture::SetUp();
        cgi_session_ = std::make_shared<network::CgiSession>(Threads()->network_thread, nullptr,
                                                             settings_);
        std::filesystem::create_directories(config_dir());
        WriteFile(config_dir() / logic::kClientKeyFileName,
                  "client_key:" + peer_.cgi().account().client_key + "\r\n");
        config_ = std::make_shared<logic::ConfigManager>(config_dir());
        // A session the peer accepts, as a finished login leaves it.
        const std::string skey = peer_.cgi().IssueSessionKey();
        config_->SetLoginCredentials(peer_.cgi().account().vid, skey,
                                     peer_.cgi().account().refresh_token);
        cgi_session_->SetVidAndSessionKey(peer_.cgi().account().vid, skey);
        login_session_ = std::make_shared<logic::TaliqLoginSession>(std::chrono::hours(1));
        login_session_->Initialize(cgi_session_, config_, Threads()->logic_thread);
        listener_ = std::make_shared<FakeTaliqListener>();
        logs_dir_ = dir_.path() / "Logs";
        WriteFile(logs_dir_ / "Service" / "service.log", "a line\n");
        std::filesystem::create_directories(dir_.path() / "temp");
        std::filesystem::create_directories(dir_.path() / "kelto");
        logic::StatisticManager::TakeCounts();
    }

    void TearDown() override {
        if (manager_) {
            manager_->Stop();
        }
        Drain();
        manager_.reset();
        login_session_.reset();
        Drain();
        cgi_session_.reset();
        ReceiverFixture::TearDown();
    }

    // Makes and starts the manager; the timer stays out of the way unless a
    // test asks for it.
    void StartManager(std::chrono::steady_clock::duration fetch_period = std::chrono::hours(1),
                      std::shared_ptr<base::InterprocessMessageSource> source = nullptr) {
        logic::MessageReceivingManagerOptions options;
        options.fetch_period = fetch_period;
        options.download_root = download_root();
        options.log_folder = logs_dir_;
        options.log_uploader.temp_dir = dir_.path() / "temp";
        options.log_uploader.config_dir = config_dir();
        options.log_uploader.install_dir = dir_.path() / "kelto";
        options.ui_thread = ui_thread_;
        options.max_negative_retries = max_negative_retries_;
        options.journal = journal_;
        options.max_items_in_memory = max_items_in_memory_;
        options.max_conversation_items_in_memory = max_conversation_items_;
        options.max_concurrent_deliveries = max_concurrent_;
        options.unreachable_first_wait = first_wait_;
        options.unreachable_longest_wait = longest_wait_;
        options.lone_failure_spacing = lone_spacing_;
        options.journal_retry_period = journal_retry_period_;
        options.stop_delivery_wait = stop_wait_;
        manager_ = std::make_shared<logic::MessageReceivingManager>(options);
        std::shared_ptr<logic::KeltoMessageSessionInterface> session = session_;
        if (kelto_session_) {
            session = kelto_session_;
        }
        ASSERT_TRUE(manager_->Initialize(login_session_, listener_, cgi_session_, config_, session,
                                         file_receiver_, nullptr, std::move(source)));
        manager_->Start();
    }

    // For the next case of a table: a new KELTO double, the manager gone
    // with what its thread held.
    void NextCase() {
        session_ = std::make_shared<FakeKeltoSession>();
        manager_.reset();
        Drain();
    }

    // A fetch of the stored id's window, as a push of a newer id starts it;
    // waits until its answer and what it started are handled.
    void FetchNow() {
        const auto answered = manager_->fetches_answered();
        listener_->Push(config_->GetLocalMaxMessageId() + 1);
        ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() > answered; }));
    }

    // Waits until `count` deliveries ended and nothing more is queued.
    bool WaitForDeliveries(std::uint64_t count) {
        return WaitUntil([&] {
            return manager_->deliveries_ended() >= count && manager_->queued() == 0;
        });
    }

    // The [begin, end] windows the peer was asked for.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> FetchWindows() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
        for (const auto& record : peer_.cgi().RecordsFor("tq_fetchmsg")) {
            message::tq_FetchMsgReq request;
            request.ParseFromString(record.request.body);
            windows.emplace_back(request.beg_msg_id(), request.end_msg_id());
        }
        return windows;
    }

    // `count` texts in the inbox, then one push: the fetches it takes.
    void CheckFetchesFor(std::uint64_t count,
                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& windows) {
        for (std::uint64_t id = 1; id <= count; ++id) {
            AddInbox(TextItem(id, "m" + std::to_string(id)));
        }
        StartManager();
        listener_->Push(1);
        ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() == windows.size(); }));
        EXPECT_EQ(manager_->fetches_started(), windows.size());
        EXPECT_EQ(FetchWindows(), windows);
        EXPECT_EQ(config_->GetLocalMaxMessageId(), count);
        ASSERT_TRUE(WaitForDeliveries(count));
        EXPECT_EQ(session_->Delivered().size(), count);
    }

    void AddInbox(const message::tq_MsgItem& item) { peer_.cgi().AddInboxMessage(item); }
    static message::tq_MsgItem Text(std::uint64_t id, const std::string& chat,
                                    const std::string& text) {
        message::tq_MsgItem item = TextItem(id, text);
        item.set_chatid(chat);
        return item;
    }

    std::filesystem::path config_dir() const { return dir_.path() / "config"; }

    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<logic::ConfigManager> config_;
    std::shared_ptr<logic::TaliqLoginSession> login_session_;
    std::shared_ptr<FakeTaliqListener> listener_;
    std::shared_ptr<logic::MessageReceivingManager> manager_;
    std::filesystem::path logs_dir_;
    std::uint32_t max_negative_retries_ = 100;
    std::chrono::steady_clock::duration first_wait_ = std::chrono::milliseconds(20);
    std::chrono::steady_clock::duration longest_wait_ = std::chrono::milliseconds(80);
    // A message's lone failures count however close together.
    std::chrono::steady_clock::duration lone_spacing_{};
    // Set: the manager delivers through it instead of the recording double.
    std::shared_ptr<logic::KeltoMessageSessionInterface> kelto_session_;
    std::shared_ptr<logic::MessageJournal> journal_;
    std::chrono::steady_clock::duration journal_retry_period_ = std::chrono::seconds(5);
    std::chrono::milliseconds stop_wait_{5000};
    std::size_t max_items_in_memory_ = 10000;
    // 0: the file receiving manager's limit.
    std::size_t max_concurrent_ = 0;
    std::size_t max_conversation_items_ = 2000;
};

// Holds a thread in a task of its own from its making until Release (or its
// end): what is posted to the thread meanwhile runs afterwards, in its order.
class HeldThread {
public:
    explicit HeldThread(const std::shared_ptr<base::Thread>& thread) {
        std::promise<void> holding;
        thread->Post([&holding, released = release_.get_future().share()] {
            holding.set_value();
            released.wait();
        });
        holding.get_future().wait();
    }
    ~HeldThread() { Release(); }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    void Release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

// Runs what was posted to `thread` before this call.
void RunPosted(const std::shared_ptr<base::Thread>& thread) {
    std::promise<void> done;
    thread->Post([&] { done.set_value(); });
    done.get_future().wait();
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

bool AnyLineContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// ---- Fetching ----------------------------------------------------------------

TEST_F(MessageReceivingManagerTest, TheFetchWindowFollowsTheStoredId) {
    struct Case {
        std::uint64_t stored;
        std::pair<std::uint64_t, std::uint64_t> window;
    };
    StartManager();
    for (const Case& c : {Case{0, {0, 500}}, Case{1000, {1001, 1500}}}) {
        SCOPED_TRACE(c.stored);
        peer_.cgi().ClearRecords();
        config_->SetLocalMaxMessageId(c.stored);
        FetchNow();
        EXPECT_EQ(FetchWindows(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{c.window}));
    }
}

TEST_F(MessageReceivingManagerTest, AFullListFetchesAgainAtOnce) {
    CheckFetchesFor(500, {{0, 500}, {501, 1000}});
}

TEST_F(MessageReceivingManagerTest, AShortListDoesNotFetchAgain) {
    CheckFetchesFor(499, {{0, 500}});
}

TEST_F(MessageReceivingManagerTest, TheGreatestIdOfAListIsStoredOnce) {
    message::tq_FetchMsgRsp data;
    for (std::uint64_t id : {7, 9, 8}) {
        *data.add_msglist() = TextItem(id, "m" + std::to_string(id));
    }
    peer_.cgi().Script("tq_fetchmsg", peer::CgiAnswer::Data(data));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(3));
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 9u);
    // A second manager on the same file reads what was stored.
    EXPECT_EQ(logic::ConfigManager(config_dir()).GetLocalMaxMessageId(), 9u);
    const auto delivered = session_->Delivered();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].text, "m7");
    EXPECT_EQ(delivered[1].text, "m9");
    EXPECT_EQ(delivered[2].text, "m8");
    manager_->Stop();
    Drain();
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Update local max message id to 9."), 1u);
    EXPECT_FALSE(AnyLineContains(lines, "Update local max message id to 7"));
}

TEST_F(MessageReceivingManagerTest, TheStoredIdKeepsTheWizardsKeys) {
    // The wizard writes its own key between two saves of the id.
    AddInbox(TextItem(3, "x"));
    StartManager();
    base::ConfigStorage(config_dir() / logic::kConfigFileName).Set("WizardKey", "kept");
    FetchNow();
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 3u);
    base::ConfigStorage storage(config_dir() / logic::kConfigFileName);
    EXPECT_EQ(storage.Get("WizardKey"), "kept");
}

TEST_F(MessageReceivingManagerTest, LoginFinishedAndTheTimerFetch) {
    AddInbox(TextItem(1, "first"));
    StartManager(std::chrono::milliseconds(20));
    // The timer: at least two rounds, each a fetch.
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() >= 2; }));
    ASSERT_TRUE(WaitForDeliveries(1));
    manager_->Stop();
    Drain();
    const auto after_stop = manager_->fetches_started();
    // A login with the stored credentials tells its listeners at once.
    AddInbox(TextItem(2, "second"));
    login_session_->Start();
    Drain();
    Drain();
    // Stopped: the login no longer fetches.
    EXPECT_EQ(manager_->fetches_started(), after_stop);
    EXPECT_TRUE(AnyLineContains(log_.Texts(), "Fetch messages timer triggered."));
}

TEST_F(MessageReceivingManagerTest, ALoginFinishedFetches) {
    AddInbox(TextItem(1, "first"));
    StartManager();
    login_session_->Start();
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() == 1; }));
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(session_->Delivered().at(0).text, "first");
}

TEST_F(MessageReceivingManagerTest, AnExpiredSessionAsksForANewKey) {
    peer_.cgi().Script("tq_fetchmsg", peer::CgiAnswer::Code(-2));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return !peer_.cgi().RecordsFor("tq_refresh_skey").empty(); }));
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 0u);
}

// A failed fetch takes nothing. One Taliq answered (a refusal) leaves the
// next push to fetch at once; one that found the fetches away is fetched again
// when its wait ends, and the push that came meanwhile adds no fetch.
TEST_F(MessageReceivingManagerTest, AFailedFetchTakesNothingAndTheNextOneDoes) {
    struct Case {
        const char* name;
        peer::CgiAnswer answer;
    };
    const std::vector<Case> cases = {
        {"HTTP 500", peer::CgiAnswer::Status(500)},
        {"server error code", peer::CgiAnswer::Code(-1)},
        {"body that does not decode", peer::CgiAnswer::Raw("\xff\xff\xff garbage")},
    };
    StartManager();
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        AddInbox(TextItem(id, "text " + std::to_string(id)));
        peer_.cgi().Script("tq_fetchmsg", c.answer);
        const auto started = manager_->fetches_started();
        FetchNow();
        // Read before the count: while no second fetch has started, what is
        // taken is the failed fetch's (on a loaded machine the retry after a
        // short wait may already have come).
        const auto taken = config_->GetLocalMaxMessageId();
        if (manager_->fetches_started() == started + 1) {
            EXPECT_EQ(taken, id - 1);
        }
        listener_->Push(id);
        ASSERT_TRUE(WaitForDeliveries(id));
        EXPECT_EQ(config_->GetLocalMaxMessageId(), id);
        EXPECT_EQ(session_->Delivered().back().text, "text " + std::to_string(id));
        EXPECT_EQ(manager_->fetches_started(), started + 2);
    }
    EXPECT_EQ(session_->Delivered().size(), cases.size());
}

// ---- Pushes --------------------------------------------------------------------

TEST_F(MessageReceivingManagerTest, APushIsOnlyASignalForAFetch) {
    // The push announces id 1; what arrives is what the fetch serves.
    AddInbox(TextItem(1, "served text"));
    StartManager();
    listener_->Push(1);
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() == 1; }));
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(FetchWindows().size(), 1u);
    EXPECT_EQ(session_->Delivered().at(0).text, "served text");
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 1u);

    // An old id changes nothing.
    const auto handled = manager_->pushes_handled();
    listener_->Push(1);
    ASSERT_TRUE(WaitUntil([&] { return manager_->pushes_handled() > handled; }));
    EXPECT_EQ(manager_->fetches_started(), 1u);
}

TEST_F(MessageReceivingManagerTest, APushDuringAFetchIsDropped) {
    // The peer answers the fetch only when the test lets it.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // Also when the test stops early, so the peer is never left waiting.
    std::shared_ptr<void> release_at_exit(nullptr, [&](void*) {
        if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            release->set_value();
        }
    });
    peer_.cgi().SetServedHandler("tq_fetchmsg", [released](const peer::CgiRecord&) {
        released.wait();
        return peer::CgiAnswer::Data(message::tq_FetchMsgRsp());
    });
    StartManager();
    listener_->Push(5);
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_started() == 1; }));
    listener_->Push(6);
    ASSERT_TRUE(WaitUntil([&] { return manager_->pushes_handled() == 2; }));
    release_at_exit.reset();
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() == 1; }));
    EXPECT_EQ(manager_->fetches_started(), 1u);
    manager_->Stop();
    Drain();
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Fetching messages, ignore the pushed "
                                "message."),
              1u);
    EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Fetched empty messages."), 1u);
}

TEST_F(MessageReceivingManagerTest, PushedCommandsWaitForTheFetch) {
    peer::LogCollectionService logs(peer_.peer().router());
    base::ProxyConfig::CreateInstance();
    proxy_config::ProxyConfigItem proxy;
    proxy.set_address("fetched-proxy.example");
    proxy.set_port(8118);
    proxy.set_username("proxy-user");
    proxy.set_password("proxy-s3cret");
    AddInbox(CommandItem(1, 22222));
    AddInbox(CommandItem(2, 33333, proxy.SerializeAsString()));
    peer_.cgi().Script("tq_fetchmsg", peer::CgiAnswer::Code(-1));
    StartManager();

    // The push arrives, its fetch fails: nothing is carried out.
    listener_->Push(1);
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() == 1; }));
    std::string host, user, password;
    std::int32_t port = 0;
    base::ProxyConfig::Instance()->Get(host, port, user, password);
    EXPECT_NE(host, "fetched-proxy.example");
    EXPECT_TRUE(logs.Uploads().empty());
    EXPECT_EQ(manager_->log_uploads_ended(), 0u);

    // The next fetch brings both.
    listener_->Push(1);
    ASSERT_TRUE(WaitUntil([&] { return manager_->log_uploads_ended() == 1; }));
    ASSERT_EQ(logs.Uploads().size(), 1u);
    base::ProxyConfig::Instance()->Get(host, port, user, password);
    EXPECT_EQ(host, "fetched-proxy.example");
    EXPECT_EQ(port, 8118);
    EXPECT_EQ(user, "proxy-user");
    EXPECT_EQ(password, "proxy-s3cret");
    manager_->Stop();
    Drain();
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] proxy change: fetched-proxy.example:8118."),
              1u);
    EXPECT_FALSE(AnyLineContains(lines, "proxy-s3cret"));
    EXPECT_FALSE(AnyLineContains(lines, base::Base64Encode(proxy.SerializeAsString())));
    base::ProxyConfig::CreateInstance();
}

// ---- Commands ------------------------------------------------------------------

TEST_F(MessageReceivingManagerTest, ALogUploadCommandDuringAnUploadIsIgnored) {
    peer::LogCollectionService logs(peer_.peer().router());
    AddInbox(CommandItem(1, 22222));
    AddInbox(CommandItem(2, 22222));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->log_uploads_ended() == 1; }));
    ASSERT_EQ(logs.Uploads().size(), 1u);
    EXPECT_EQ(logs.Uploads()[0].fields.at("vid"), std::to_string(peer_.cgi().account().vid));
    // Once the first ended, a new command uploads again.
    AddInbox(CommandItem(3, 22222));
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->log_uploads_ended() == 2; }));
    EXPECT_EQ(logs.Uploads().size(), 2u);
    manager_->Stop();
    Drain();
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Uploading log, ignore the command."), 1u);
    EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Upload log finished."), 2u);
}

TEST_F(MessageReceivingManagerTest, ABadProxyChangeChangesNothing) {
    base::ProxyConfig::CreateInstance();
    std::string host_before, host, user, password;
    std::int32_t port = 0;
    base::ProxyConfig::Instance()->Get(host_before, port, user, password);
    AddInbox(CommandItem(1, 33333, "\xff\xff not a proxy item"));
    StartManager();
    FetchNow();
    base::ProxyConfig::Instance()->Get(host, port, user, password);
    EXPECT_EQ(host, host_before);
    manager_->Stop();
    Drain();
    EXPECT_EQ(CountLines(log_.Texts(), "[MessageReceivingManager] proxy change, parse fail."), 1u);
}

TEST_F(MessageReceivingManagerTest, AnUpgradeNoticeReachesTheWizard) {
    WizardEnd wizard;
    auto service_end = std::make_shared<base::InterprocessMessageSource>(
        base::kInterprocessChannelName, true, Threads()->logic_thread);
    AddInbox(CommandItem(1, 50000));
    StartManager(std::chrono::hours(1), service_end);
    FetchNow();
    // The channel keeps order: once this arrives, the notice has.
    constexpr std::int32_t kSentinel = 99;
    service_end->Send(kSentinel, 0);
    EXPECT_EQ(wizard.IdsUntil(kSentinel),
              (std::vector<std::int32_t>{base::CheckUpgrade, kSentinel}));
    manager_->Stop();
    Drain();
    manager_.reset();
    Drain();
}

// ---- Kinds and the upgraded flag ---------------------------------------------------

TEST_F(MessageReceivingManagerTest, EveryKindArrivesInKelto) {
    std::string long_text(1500, 'x');
    AddInbox(TextItem(1, long_text, {"bob", "carol"}, "12"));
    AddInbox(NoticeItem(2, "", "notice text"));
    AddInbox(GroupItem(3, "12", {"dave"}, {"erin"}));
    AddInbox(FileItem(4, 15, "../../config/Config.cfg", ServeFile("file bytes")));
    AddInbox(TextItem(5, "plain"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(5));
    // Conversations go side by side: each kind is looked up by what it is;
    // group 12's pieces and member changes are one conversation, in order.
    const auto calls = session_->Delivered();
    ASSERT_EQ(calls.size(), 8u);
    std::vector<SessionCall> group;
    for (const SessionCall& call : calls) {
        if (call.group_id == 12) {
            group.push_back(call);
        }
    }
    ASSERT_EQ(group.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(group[i].kind, Kind::kMessage);
        EXPECT_EQ(group[i].receivers, "bob;carol");
    }
    EXPECT_EQ(group[0].text.size() + group[1].text.size() + group[2].text.size(), 1500u);
    EXPECT_EQ(group[2].text.size(), 300u);
    EXPECT_EQ(group[3].kind, Kind::kAddMember);
    EXPECT_EQ(group[3].text, "dave");
    EXPECT_EQ(group[4].kind, Kind::kRemoveMember);
    EXPECT_EQ(group[4].text, "erin");
    auto find = [&](Kind kind, const std::string& text) -> const SessionCall* {
        for (const SessionCall& call : calls) {
            if (call.kind == kind && (text.empty() || call.text == text)) {
                return &call;
            }
        }
        return nullptr;
    };
    const SessionCall* notice = find(Kind::kNotification, "notice text");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->title, "通知");
    const SessionCall* file = find(Kind::kFile, "");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file_path.filename(), "Config.cfg");
    EXPECT_EQ(file->file_content, "file bytes");
    EXPECT_NE(find(Kind::kMessage, "plain"), nullptr);
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 5u);
    EXPECT_EQ(DownloadEntries(), 0u);
}

TEST_F(MessageReceivingManagerTest, AfterTheUpgradeChatsAreCountedAndDropped) {
    base::ConfigStorage(config_dir() / logic::kConfigFileName)
        .Set(logic::kHasUpgradedToTaliqKey, "1");
    config_->Reload();  // as the wizard's message tells the service
    peer::LogCollectionService logs(peer_.peer().router());
    AddInbox(TextItem(1, "chat"));
    AddInbox(FileItem(2, 14, "a.png", ServeFile("png")));
    AddInbox(NoticeItem(3, "T", "notice"));
    AddInbox(GroupItem(4, "5", {"dave"}, {}));
    AddInbox(CommandItem(5, 22222));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(2));
    ASSERT_TRUE(WaitUntil([&] { return manager_->log_uploads_ended() == 1; }));
    const auto calls = session_->Delivered();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, Kind::kNotification);
    EXPECT_EQ(calls[1].kind, Kind::kAddMember);
    EXPECT_EQ(file_receiver_->requests(), 0);
    const auto counts = logic::StatisticManager::TakeCounts();
    EXPECT_EQ(counts.at(logic::statistic_event::kMsgReceiveKeltoReceive), 1);
    EXPECT_EQ(counts.at(logic::statistic_event::kMsgReceiveKeltoReceivePicture), 1);
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 5u);
}

// ---- Failures --------------------------------------------------------------------

TEST_F(MessageReceivingManagerTest, ARefusedPieceIsRetriedWithoutRepeatingTheFirst) {
    std::string text(1500, 'x');
    text[0] = 'A';
    text[600] = 'B';
    text[1200] = 'C';
    AddInbox(TextItem(1, text));
    session_->RefuseCall(2);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(2));
    const auto calls = session_->Calls();
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<std::pair<char, bool>> expected = {
        {'A', true}, {'B', false}, {'B', true}, {'C', true}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].text[0], expected[i].first);
        EXPECT_EQ(calls[i].accepted, expected[i].second);
    }
}

TEST_F(MessageReceivingManagerTest, ATextFailingThreeTimesWaitsForTheNextList) {
    AddInbox(TextItem(1, "stubborn"));
    session_->RefuseAll(true);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] {
        return manager_->deliveries_ended() == 3 && manager_->queued_in_negative_retry() == 1;
    }));
    // Paused: only an item in negative retry is left.
    Drain();
    EXPECT_EQ(session_->CallCount(), 3u);
    EXPECT_EQ(manager_->deliveries_ended(), 3u);

    // The next list brings it round again, behind nothing: it goes first in
    // its conversation.
    session_->RefuseAll(false);
    message::tq_MsgItem next = TextItem(2, "next");
    next.set_chatid("{chat-1}");
    AddInbox(next);
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(5));
    const auto delivered = session_->Delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].text, "stubborn");
    EXPECT_EQ(delivered[1].text, "next");
    manager_->Stop();
    Drain();
    EXPECT_EQ(CountLines(log_.Texts(),
                         "[MessageReceivingManager] Enter negateive retrying. MessageId: 1."),
              1u);
}

TEST_F(MessageReceivingManagerTest, ATextPastItsNegativeRetriesIsDropped) {
    max_negative_retries_ = 1;
    session_->RefuseAll(true);
    AddInbox(TextItem(1, "first"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->queued_in_negative_retry() == 1; }));
    // The next list: the first is tried once more and dropped, the second (of
    // the same conversation) takes its three attempts and waits in its place.
    message::tq_MsgItem second = TextItem(2, "second");
    second.set_chatid("{chat-1}");
    AddInbox(second);
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] {
        return manager_->deliveries_ended() == 7 && manager_->queued_in_negative_retry() == 1;
    }));
    EXPECT_EQ(manager_->queued(), 1u);
    const auto calls = session_->Calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[3].text, "first");
    EXPECT_EQ(calls[6].text, "second");
    manager_->Stop();
    Drain();
    EXPECT_EQ(CountLines(log_.Texts(), "[MessageReceivingManager] Exceeds max negative retry "
                                       "count, discard message: 1."),
              1u);
}

TEST_F(MessageReceivingManagerTest, AFileFailingThreeTimesBecomesTheTransferFailedText) {
    struct Case {
        std::uint32_t content_type;
        bool image;
    };
    for (const Case& c : {Case{15, false}, Case{14, true}}) {
        SCOPED_TRACE(c.content_type);
        const std::uint64_t id = c.image ? 2 : 1;
        NextCase();
        logic::StatisticManager::TakeCounts();
        message::tq_MsgItem item = FileItem(id, c.content_type, "f.bin", ServeFile("x"));
        item.set_group_id("33");
        AddInbox(item);
        file_receiver_->FailNext(3);
        const int requests_before = file_receiver_->requests();
        StartManager();
        FetchNow();
        ASSERT_TRUE(WaitForDeliveries(4));
        const auto calls = session_->Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, Kind::kMessage);
        EXPECT_EQ(calls[0].text, logic::MakeTransferFailedText(c.image, false));
        EXPECT_EQ(calls[0].group_id, 33);
        EXPECT_EQ(calls[0].receivers, "bob");
        EXPECT_EQ(file_receiver_->requests(), requests_before + 3);
        // Counted when the replacement is made; the original counted as a file.
        EXPECT_EQ(logic::StatisticManager::TakeCounts().at(logic::statistic_event::kMsgReceiveKeltoReceive),
                  1);
        manager_->Stop();
        Drain();
    }
}

TEST_F(MessageReceivingManagerTest, ARetriedDeliveryStaysAheadOfTheMessagesAfterIt) {
    message::tq_MsgItem file = FileItem(1, 15, "f.bin", ServeFile("x"));
    message::tq_MsgItem text = TextItem(2, "after the file");
    text.set_chatid(file.chatid());
    AddInbox(file);
    AddInbox(text);
    file_receiver_->FailNext(1);
    StartManager();
    FetchNow();
    // Three deliveries end: the failed attempt, its retry and the text. After
    // only two the text may still be on its way into KELTO.
    ASSERT_TRUE(WaitForDeliveries(3));
    const auto calls = session_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, Kind::kFile);
    EXPECT_EQ(calls[1].kind, Kind::kMessage);
    EXPECT_EQ(calls[1].text, "after the file");
}

TEST_F(MessageReceivingManagerTest, NoReceiversDropsAtOnce) {
    AddInbox(TextItem(1, "to nobody", {}));
    AddInbox(TextItem(2, "to bob"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(manager_->deliveries_ended(), 2u);
    ASSERT_EQ(session_->Calls().size(), 1u);
    EXPECT_EQ(session_->Calls()[0].text, "to bob");
    manager_->Stop();
    Drain();
    EXPECT_EQ(CountLines(log_.Texts(),
                         "[MessageReceivingManager] Cannot retry failure. Discard message: 1."),
              1u);
}

// ---- Side by side ------------------------------------------------------------------

// Opens the gate when the test ends, however it ends: the peer never keeps an
// answer waiting past the test.
struct OpenAtEnd {
    std::shared_ptr<peer::AnswerGate> gate;
    ~OpenAtEnd() { gate->Open(); }
};

std::vector<std::string> TextsIn(const std::vector<SessionCall>& calls, const std::string& chat) {
    std::vector<std::string> texts;
    for (const SessionCall& call : calls) {
        if (call.conversation_id == chat) {
            texts.push_back(call.kind == Kind::kFile ? "file:" + call.file_content : call.text);
        }
    }
    return texts;
}

TEST_F(MessageReceivingManagerTest, AHeldAttachmentHoldsOnlyItsOwnConversation) {
    auto gate = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_at_end{gate};
    const std::string chat_a = "{chat-a}";
    auto in_a = [&](message::tq_MsgItem item) {
        item.set_chatid(chat_a);
        return item;
    };
    AddInbox(in_a(FileItem(1, 15, "slow.bin", ServeHeldFile("slow bytes", gate))));
    AddInbox(in_a(TextItem(2, "a2")));
    AddInbox(TextItem(3, "b"));
    AddInbox(TextItem(4, "c"));
    AddInbox(in_a(TextItem(5, "a3")));
    AddInbox(TextItem(6, "d"));
    StartManager();
    FetchNow();
    // The other three conversations end while the download waits.
    ASSERT_TRUE(gate->WaitUntilWaiting(1, kGiveUp));
    ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() == 3; }));
    Drain();
    auto delivered = session_->Delivered();
    ASSERT_EQ(delivered.size(), 3u);
    for (const SessionCall& call : delivered) {
        EXPECT_NE(call.conversation_id, chat_a);
    }
    EXPECT_EQ(manager_->delivering(), 1u);
    EXPECT_EQ(manager_->queued(), 2u);

    gate->Open();
    ASSERT_TRUE(WaitForDeliveries(6));
    EXPECT_EQ(TextsIn(session_->Delivered(), chat_a),
              (std::vector<std::string>{"file:slow bytes", "a2", "a3"}));
}

TEST_F(MessageReceivingManagerTest, TheFileLimitBoundsTheDeliveriesSideBySide) {
    auto gate = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_at_end{gate};
    file_receiver_->SetConcurrentLimit(2);
    for (std::uint64_t id = 1; id <= 3; ++id) {
        AddInbox(FileItem(id, 15, "f.bin", ServeHeldFile("f" + std::to_string(id), gate)));
    }
    AddInbox(TextItem(4, "behind the bound"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(gate->WaitUntilWaiting(2, kGiveUp));
    Drain();
    EXPECT_EQ(gate->waiting(), 2u);
    EXPECT_EQ(manager_->delivering(), 2u);
    EXPECT_EQ(manager_->queued(), 2u);
    EXPECT_TRUE(session_->Calls().empty());
    gate->Open();
    ASSERT_TRUE(WaitForDeliveries(4));
    EXPECT_EQ(session_->Delivered().size(), 4u);
    EXPECT_EQ(manager_->most_delivering(), 2u);
}

// ---- Outages -------------------------------------------------------------------------

TEST_F(MessageReceivingManagerTest, ADownloadThatFindsTaliqAwayKeepsItsPlaceAndNeedsNoNotice) {
    const std::string chat_a = "{chat-a}";
    message::tq_MsgItem file = FileItem(1, 15, "f.bin", ServeFileAfter(3, 503, "late bytes"));
    file.set_chatid(chat_a);
    message::tq_MsgItem after = TextItem(2, "after the file");
    after.set_chatid(chat_a);
    AddInbox(file);
    AddInbox(after);
    AddInbox(TextItem(3, "elsewhere"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(6));
    // Three waits that found Taliq away, then the file, then what followed it.
    EXPECT_EQ(manager_->taliq_unreachable_failures(), 3u);
    EXPECT_EQ(TextsIn(session_->Delivered(), chat_a),
              (std::vector<std::string>{"file:late bytes", "after the file"}));
    EXPECT_EQ(session_->Delivered().size(), 3u);
    manager_->Stop();
    Drain();
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "generate a text message for replacing"));
}

TEST_F(MessageReceivingManagerTest, ACdnOutOfReachKeepsTheFileAndOnlyARefusalBecomesItsNotice) {
    struct Case {
        std::string name;
        std::int32_t transfer_error;
        bool taliq_away;
    };
    const std::vector<Case> cases = {
        {"no retries left on any CDN connection", logic::kCdnPackNoRetriesLeft, true},
        {"the pack's total time-out", logic::kCdnPackTotalTimeout, true},
        {"the transfers stopped under it", logic::kCdnPackCancelled, true},
        {"the CDN library unavailable", pbc::cdn::kCdnUnavailable, true},
        {"the library refusing the task", pbc::cdn::kCdnBadParameters, false},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        const std::string chat = "{chat-" + std::to_string(id) + "}";
        message::tq_MsgItem file = FileItem(++id, 15, "f.bin", ServeFile("bytes of " + c.name));
        file.set_chatid(chat);
        message::tq_MsgItem after = TextItem(++id, "after the file");
        after.set_chatid(chat);
        AddInbox(file);
        AddInbox(after);
        file_receiver_->FailNext(3, c.transfer_error);
        StartManager();
        FetchNow();
        ASSERT_TRUE(WaitForDeliveries(5));
        const std::string first = c.taliq_away ? "file:bytes of " + c.name
                                               : logic::MakeTransferFailedText(false, false);
        EXPECT_EQ(TextsIn(session_->Delivered(), chat),
                  (std::vector<std::string>{first, "after the file"}));
        EXPECT_EQ(manager_->taliq_unreachable_failures(), c.taliq_away ? 3u : 0u);
        manager_->Stop();
        Drain();
    }
}

// A file server out of reach is an outage however long it lasts, while
// Taliq's cgi answers every fetch between the failed downloads: the file
// keeps its place and arrives whole after the return. Answered fetches are no
// evidence that the file server answers, not even against a download's own
// 503.
TEST_F(MessageReceivingManagerTest, AFileServerOutOfReachNeverCountsAgainstTheFileHoweverLong) {
    first_wait_ = std::chrono::milliseconds(1);
    longest_wait_ = std::chrono::milliseconds(4);
    constexpr std::uint64_t kFailures = 10;
    // While set, every answer closes its connection, as a file server
    // dropping every one.
    auto dropping = std::make_shared<std::atomic<bool>>(true);
    auto serve_after_closes = [&](const std::string& content) {
        const std::string path = "/closing";
        peer_.peer().router().SetHandler(path, [content, dropping](const peer::RecordedRequest&) {
            return dropping->load() ? peer::Answer::Close() : peer::Answer::Ok(content);
        });
        return "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path;
    };
    struct Case {
        std::string name;
        std::function<std::string(const std::string& content)> serve;
        std::int32_t transfer_error;
        bool own_answer;
    };
    const std::vector<Case> cases = {
        {"CDN: no retries left on any connection", [&](const auto& c) { return ServeFile(c); },
         logic::kCdnPackNoRetriesLeft, false},
        {"CDN: the pack's total time-out", [&](const auto& c) { return ServeFile(c); },
         logic::kCdnPackTotalTimeout, false},
        {"Brel: every connection dropped", serve_after_closes, 0, false},
        {"its own download answered 503, only fetches answered",
         [&](const auto& c) { return ServeFileAfter(static_cast<int>(kFailures), 503, c); }, 0,
         true},
    };
    std::uint64_t id = 0;
    std::map<std::uint64_t, bool> file_ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        const std::string chat = "{chat-" + std::to_string(id) + "}";
        dropping->store(true);
        file_ids[id + 1] = c.own_answer;
        message::tq_MsgItem file = FileItem(++id, 20, "f.bin", c.serve("bytes of " + c.name));
        file.set_chatid(chat);
        message::tq_MsgItem after = TextItem(++id, "after the file");
        after.set_chatid(chat);
        AddInbox(file);
        AddInbox(after);
        if (c.transfer_error != 0) {
            file_receiver_->FailNext(static_cast<int>(kFailures), c.transfer_error);
        }
        StartManager();
        FetchNow();
        // Taliq answers a fetch after each failed download.
        std::uint64_t failures = 0;
        ASSERT_TRUE(WaitUntil([&] {
            if (manager_->taliq_unreachable_failures() > failures) {
                failures = manager_->taliq_unreachable_failures();
                dropping->store(failures < kFailures);
                FetchNow();
            }
            return TextsIn(session_->Delivered(), chat).size() == 2 && manager_->queued() == 0;
        }));
        EXPECT_EQ(TextsIn(session_->Delivered(), chat),
                  (std::vector<std::string>{"file:bytes of " + c.name, "after the file"}));
        EXPECT_GE(manager_->taliq_unreachable_failures(), kFailures);
        manager_->Stop();
        Drain();
    }
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "taken as refused"));
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "generate a text message for replacing"));
}

// A download whose own answer keeps being a 503 while other downloads from
// its file server get through is failing for what it carries: at its fifth
// such failure it becomes its notice, and the message behind it goes on.
TEST_F(MessageReceivingManagerTest, ADownloadAnswered503WhileItsServerSendsTheOthersBecomesItsNotice) {
    first_wait_ = std::chrono::milliseconds(1);
    longest_wait_ = std::chrono::milliseconds(4);
    message::tq_MsgItem file = FileItem(1, 20, "bad.bin", ServeFileAfter(1000, 503, "never"));
    file.set_chatid("{chat-a}");
    AddInbox(file);
    AddInbox(Text(2, "{chat-a}", "after the file"));
    StartManager();
    FetchNow();
    // Another file from the same server after each of its failures.
    std::uint64_t failures = 0;
    std::uint64_t id = 2;
    ASSERT_TRUE(WaitUntil([&] {
        if (TextsIn(session_->Delivered(), "{chat-a}").size() == 2) {
            return true;
        }
        if (manager_->taliq_unreachable_failures() > failures) {
            failures = manager_->taliq_unreachable_failures();
            ++id;
            message::tq_MsgItem other =
                FileItem(id, 20, "ok.bin", ServeFile("ok " + std::to_string(id)));
            other.set_chatid("{chat-" + std::to_string(id) + "}");
            AddInbox(other);
            FetchNow();
        }
        return false;
    }));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"),
              (std::vector<std::string>{logic::MakeTransferFailedText(false, false),
                                        "after the file"}));
    EXPECT_EQ(CountLines(log_.Texts(), "[MessageReceivingManager] Message 1 found Brel away 5 "
                                       "times while it answered the others: taken as refused."),
              1u);
}

// A download its file server answers 503 while other downloads from it get
// through fails alone: it waits its own backoff, doubling, and holds nobody
// else. It is not tried again after each of the others' downloads, and no
// outage of its server is armed, so the others go as they come.
TEST_F(MessageReceivingManagerTest, ADownloadFailingAloneWaitsItsOwnBackoffAndHoldsNobody) {
    using std::chrono::milliseconds;
    const milliseconds first(100);
    first_wait_ = first;
    longest_wait_ = milliseconds(1600);
    // Never counted twice here: it stays a download that fails alone.
    lone_spacing_ = std::chrono::hours(1);
    message::tq_MsgItem bad = FileItem(1, 20, "bad.bin", ServeFileAfter(1000000, 503, "never"));
    bad.set_chatid("{chat-a}");
    AddInbox(bad);
    StartManager();
    // Its first failure: nothing came from Brel since it came, so that may
    // be Brel's outage, and the next download waits for it.
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() == 1; }));
    std::uint64_t id = 1;
    auto another = [&] {
        ++id;
        message::tq_MsgItem other = FileItem(id, 20, "ok.bin", ServeFile("ok " + std::to_string(id)));
        other.set_chatid("{chat-o}");
        AddInbox(other);
        FetchNow();
        return WaitUntil([&] { return TextsIn(session_->Delivered(), "{chat-o}").size() == id - 1; });
    };
    // Another download gets through (as the probe, or after it): the outage
    // is over and the bad one, tried again, now fails alone.
    ASSERT_TRUE(another());
    ASSERT_TRUE(WaitUntil([&] {
        Drain();
        return manager_->delivering() == 0;
    }));
    const auto waits = manager_->file_server_waits_ended();
    const auto tries_before = manager_->taliq_unreachable_failures();
    const auto begun = std::chrono::steady_clock::now();
    // The others: one every 50 ms for 1.5 s, each through.
    for (int n = 0; n < 30; ++n) {
        ASSERT_TRUE(another()) << n;
        std::this_thread::sleep_for(milliseconds(50));
    }
    const auto tries = manager_->taliq_unreachable_failures() - tries_before;
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    // One try after each of its waits, the first of them under way at the
    // start.
    const std::size_t allowed = test::MostRequests(
        std::chrono::duration_cast<milliseconds>(elapsed), first, milliseconds(1600), 0);
    EXPECT_LE(tries, allowed) << "tried again on the others' downloads";
    EXPECT_GE(tries, 2u) << "never tried again";
    EXPECT_EQ(manager_->file_server_waits_ended(), waits) << "its failures held the others";
    EXPECT_TRUE(TextsIn(session_->Delivered(), "{chat-a}").empty());
    manager_->Stop();
    Drain();
}

// A download waiting for its file server is tried on that server's backoff
// only: fetches answered meanwhile do not send it again, a new file from that
// server waits with it, and a download from the other file server says nothing
// of it.
TEST_F(MessageReceivingManagerTest, ADownloadWaitingForItsFileServerIsWokenByNothingElse) {
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    message::tq_MsgItem file = FileItem(1, 15, "a.bin", ServeFile("a bytes"));
    file.set_chatid("{chat-a}");
    AddInbox(file);
    file_receiver_->FailNext(1, logic::kCdnPackNoRetriesLeft);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() == 1; }));
    for (std::uint64_t id = 2; id <= 4; ++id) {
        message::tq_MsgItem text = TextItem(id, "t" + std::to_string(id));
        text.set_chatid("{chat-b}");
        AddInbox(text);
        FetchNow();
    }
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 3; }));
    Drain();
    EXPECT_EQ(file_receiver_->requests(), 1);
    EXPECT_TRUE(TextsIn(session_->Delivered(), "{chat-a}").empty());

    // Another file from the CDN waits; one from Brel goes.
    message::tq_MsgItem other = FileItem(5, 15, "c.bin", ServeFile("c bytes"));
    other.set_chatid("{chat-c}");
    AddInbox(other);
    message::tq_MsgItem brel = FileItem(6, 20, "d.bin", ServeFile("d bytes"));
    brel.set_chatid("{chat-d}");
    AddInbox(brel);
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 4; }));
    Drain();
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-d}"), (std::vector<std::string>{"file:d bytes"}));
    EXPECT_EQ(file_receiver_->requests(), 2);
    EXPECT_TRUE(TextsIn(session_->Delivered(), "{chat-a}").empty());
    EXPECT_TRUE(TextsIn(session_->Delivered(), "{chat-c}").empty());
}

// While a file server is out, each wait ends in one download, whichever
// conversation's turn it is, however many wait; once one gets through, the
// rest follow at once, each in its place.
TEST_F(MessageReceivingManagerTest, WhileAFileServerIsOutOneDownloadTriesPerWait) {
    first_wait_ = std::chrono::milliseconds(5);
    longest_wait_ = std::chrono::milliseconds(20);
    constexpr int kConversations = 3;
    file_receiver_->FailNext(1000000, logic::kCdnPackNoRetriesLeft);
    for (int c = 1; c <= kConversations; ++c) {
        const std::string chat = "{chat-" + std::to_string(c) + "}";
        message::tq_MsgItem file =
            FileItem(2 * c - 1, 15, "f.bin", ServeFile("bytes " + std::to_string(c)));
        file.set_chatid(chat);
        AddInbox(file);
        AddInbox(Text(2 * c, chat, "after " + std::to_string(c)));
    }
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->file_server_waits_ended() >= 8; }));
    Drain();
    // The first tries went side by side before the server was known out;
    // then one per wait.
    const auto waits = manager_->file_server_waits_ended();
    EXPECT_LE(static_cast<std::uint64_t>(file_receiver_->requests()), kConversations + waits);
    EXPECT_TRUE(session_->Delivered().empty());
    file_receiver_->FailNext(0);
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 2 * kConversations; }));
    for (int c = 1; c <= kConversations; ++c) {
        const std::string n = std::to_string(c);
        EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-" + n + "}"),
                  (std::vector<std::string>{"file:bytes " + n, "after " + n}));
    }
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "generate a text message for replacing"));
}

// Downloads that went out before Brel was known out fail one by one while
// the probe's download is under way: none of them arms a wait of its own, so
// no download goes beside the probe; the probe's own end decides.
TEST_F(MessageReceivingManagerTest, ADownloadFailingLateBesideTheProbeStartsNoSecondTry) {
    constexpr auto kStep = std::chrono::milliseconds(100);
    first_wait_ = kStep;
    longest_wait_ = kStep;
    constexpr int kLate = 5;
    // Every file's first request is answered 503, once its own gate opens
    // (none: at once); every later one waits for `held`, then 503 too, until
    // the CDN is `back`.
    auto held = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_held{held};
    std::atomic<bool> back{false};
    std::atomic<int> requests{0};
    std::vector<std::shared_ptr<peer::AnswerGate>> late;
    struct OpenAllAtEnd {
        std::vector<std::shared_ptr<peer::AnswerGate>>& gates;
        ~OpenAllAtEnd() {
            for (const auto& gate : gates) {
                gate->Open();
            }
        }
    } open_late{late};
    const auto serve = [&](int n, const std::shared_ptr<peer::AnswerGate>& first_gate) {
        const std::string path = "/late/" + std::to_string(n);
        auto asked = std::make_shared<std::atomic<int>>(0);
        peer_.peer().router().SetHandler(path, [&, asked, first_gate, n](const peer::RecordedRequest&) {
            ++requests;
            if (back.load()) {
                return peer::Answer::Ok("bytes " + std::to_string(n));
            }
            peer::Answer answer = peer::Answer::Status(503);
            answer.gate = asked->fetch_add(1) == 0 ? first_gate : held;
            return answer;
        });
        return "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path;
    };
    for (int c = 2; c <= kLate + 1; ++c) {
        late.push_back(std::make_shared<peer::AnswerGate>());
        message::tq_MsgItem file = FileItem(static_cast<std::uint64_t>(c), 20, "f.bin", serve(c, late.back()));
        file.set_chatid("{chat-" + std::to_string(c) + "}");
        AddInbox(file);
    }
    message::tq_MsgItem first = FileItem(kLate + 2, 20, "f.bin", serve(1, nullptr));
    first.set_chatid("{chat-1}");
    AddInbox(first);
    StartManager();
    FetchNow();
    for (const auto& gate : late) {
        ASSERT_TRUE(gate->WaitUntilWaiting(1, kGiveUp));
    }
    ASSERT_TRUE(held->WaitUntilWaiting(1, kGiveUp)) << "no probe";
    for (const auto& gate : late) {
        const auto failures = manager_->taliq_unreachable_failures();
        gate->Open();
        ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() > failures; }));
        // Longer than a step: a wait armed by this failure would have ended.
        std::this_thread::sleep_for(2 * kStep);
    }
    Drain();
    std::cout << "[ figures ] " << kLate << " downloads under way before the outage failed beside the probe: "
              << held->waiting() - 1 << " downloads went beside it; " << requests.load()
              << " requests in all" << std::endl;
    EXPECT_EQ(held->waiting(), 1u) << "downloads beside the probe";
    EXPECT_EQ(requests.load(), kLate + 2);
    back = true;
    held->Open();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == kLate + 1; }));
    for (int c = 1; c <= kLate + 1; ++c) {
        EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-" + std::to_string(c) + "}"),
                  (std::vector<std::string>{"file:bytes " + std::to_string(c)}));
    }
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "generate a text message for replacing"));
}

// The CDN flaps: outage 1's try (c1's download) is out when a download
// begun before it gets through, and the next download's failure begins
// outage 2, whose try goes too. Outage 1's try then fails (its connection
// closed) or fails alone (its own 503 while others got through): no download
// goes beside outage 2's, however many steps pass, and once the CDN is back
// every file arrives once.
class DownloadFlapTest : public MessageReceivingManagerTest,
                         public ::testing::WithParamInterface<bool> {};

TEST_P(DownloadFlapTest, ATryOfAnEndedOutageEndingLateStartsNoDownloadBesideTheNext) {
    const bool alone = GetParam();
    constexpr auto kStep = std::chrono::milliseconds(150);
    first_wait_ = kStep;
    longest_wait_ = kStep;
    auto before_outage = std::make_shared<peer::AnswerGate>();
    auto first_try = std::make_shared<peer::AnswerGate>();
    auto later = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_before{before_outage};
    OpenAtEnd open_first{first_try};
    OpenAtEnd open_later{later};
    std::atomic<bool> back{false};
    std::atomic<int> requests{0};
    // The answers of one file's downloads in turn; past them, each is held
    // with `later`, then a 503 (or, after a closed connection, closed at once,
    // as the session retries a request that got nothing), until the CDN is
    // back.
    const auto serve = [&](int n, std::vector<std::function<peer::Answer()>> answers) {
        const std::string path = "/flap/" + std::to_string(n);
        auto asked = std::make_shared<std::atomic<std::size_t>>(0);
        peer_.peer().router().SetHandler(
            path, [&, n, asked, answers = std::move(answers)](const peer::RecordedRequest&) {
                ++requests;
                const std::size_t turn = asked->fetch_add(1);
                if (back.load()) {
                    return peer::Answer::Ok("bytes " + std::to_string(n));
                }
                if (turn < answers.size()) {
                    return answers[turn]();
                }
                if (!alone && n == 1) {
                    return peer::Answer::Close();
                }
                peer::Answer answer = peer::Answer::Status(503);
                answer.gate = later;
                return answer;
            });
        message::tq_MsgItem file = FileItem(static_cast<std::uint64_t>(n + 1), 15, "f.bin",
                                            "http://127.0.0.1:" +
                                                std::to_string(peer_.peer().http_port()) + path);
        file.set_chatid("{chat-" + std::to_string(n) + "}");
        AddInbox(file);
    };
    const auto held = [](const std::shared_ptr<peer::AnswerGate>& gate, peer::Answer answer) {
        return [gate, answer] {
            peer::Answer held_answer = answer;
            held_answer.gate = gate;
            return held_answer;
        };
    };
    serve(0, {held(before_outage, peer::Answer::Ok("bytes 0"))});
    serve(1, {[] { return peer::Answer::Status(503); },
              held(first_try, alone ? peer::Answer::Status(503) : peer::Answer::Close())});
    StartManager();
    FetchNow();
    ASSERT_TRUE(first_try->WaitUntilWaiting(1, kGiveUp)) << "outage 1's try";
    ASSERT_EQ(before_outage->waiting(), 1u);
    // The download begun before outage 1 gets through: once its end is
    // handled, the outage is over (c1's first failure ended before).
    before_outage->Open();
    ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() >= 2; }));
    ASSERT_EQ(TextsIn(session_->Delivered(), "{chat-0}"), (std::vector<std::string>{"file:bytes 0"}));
    serve(2, {[] { return peer::Answer::Status(503); }});
    FetchNow();
    ASSERT_TRUE(later->WaitUntilWaiting(1, kGiveUp)) << "outage 2's try";
    // A conversation waits on the CDN: a wait armed beside the try out would
    // end in a download of its.
    serve(3, {});
    FetchNow();
    Drain();
    const auto ended = manager_->deliveries_ended();
    first_try->Open();
    ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() > ended; }));
    std::this_thread::sleep_for(4 * kStep);
    Drain();
    std::cout << "[ figures ] outage 1's try " << (alone ? "failing alone" : "failing")
              << " while outage 2's is out: " << later->waiting() << " held at the peer, "
              << requests.load() << " requests" << std::endl;
    EXPECT_EQ(later->waiting(), 1u) << "downloads beside outage 2's";
    back = true;
    later->Open();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 4; }));
    for (int c = 0; c <= 3; ++c) {
        EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-" + std::to_string(c) + "}"),
                  (std::vector<std::string>{"file:bytes " + std::to_string(c)}));
    }
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "generate a text message for replacing"));
}

INSTANTIATE_TEST_SUITE_P(FailsOrFailsAlone, DownloadFlapTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FailsAlone" : "Fails"; });

TEST_F(MessageReceivingManagerTest, APictureAtAPlainAddressThatDoesNotAnswerKeepsTheRetryRules) {
    // Its host may be anywhere and gone for good: it must not hold its
    // conversation, so it becomes its notice after the immediate retries.
    AddInbox(FileItem(1, 7, "p.png", ServeFileAfter(100, 503, "never")));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(4));
    EXPECT_EQ(manager_->taliq_unreachable_failures(), 0u);
    ASSERT_EQ(session_->Delivered().size(), 1u);
    EXPECT_EQ(session_->Delivered()[0].text, logic::MakeTransferFailedText(true, false));
}

TEST_F(MessageReceivingManagerTest, AFetchThatFindsTaliqAwayIsTriedAgainAfterAWait) {
    AddInbox(TextItem(1, "waited"));
    peer_.cgi().Script("tq_fetchmsg", peer::CgiAnswer::Status(502));
    StartManager();
    listener_->Push(1);
    // No other trigger: the wait after the failure fetches again.
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(manager_->fetches_started(), 2u);
    EXPECT_EQ(manager_->taliq_unreachable_failures(), 1u);
    EXPECT_EQ(session_->Delivered().at(0).text, "waited");
}

TEST_F(MessageReceivingManagerTest, KeltoAwayKeepsTheOrderAndTheCountsAndIsTriedOncePerWait) {
    session_->SetRefusalCode(static_cast<std::int32_t>(0x800706BA));
    session_->RefuseAll(true);
    const std::string chat = "{chat-1}";
    for (std::uint64_t id = 1; id <= 3; ++id) {
        message::tq_MsgItem item = TextItem(id, "t" + std::to_string(id));
        item.set_chatid(chat);
        AddInbox(item);
    }
    AddInbox(FileItem(4, 15, "f.bin", ServeFile("file bytes")));
    StartManager();
    FetchNow();
    // Far more failed tries than the immediate retries: none of them counts.
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() >= 6; }));
    // While away, only the one try after each wait runs.
    EXPECT_LE(session_->CallCount(), manager_->kelto_retries() + 2);
    session_->RefuseAll(false);
    ASSERT_TRUE(WaitForDeliveries(manager_->deliveries_ended() + 1));
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 4; }));
    EXPECT_EQ(TextsIn(session_->Delivered(), chat), (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(manager_->queued(), 0u);
    manager_->Stop();
    Drain();
    const auto lines = log_.Texts();
    EXPECT_FALSE(AnyLineContains(lines, "negateive retrying"));
    EXPECT_FALSE(AnyLineContains(lines, "generate a text message for replacing"));
    EXPECT_FALSE(AnyLineContains(lines, "Discard message"));
}

TEST_F(MessageReceivingManagerTest, KeltoSeenBackEndsTheWaitAtOnce) {
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    session_->RefuseAll(true);
    AddInbox(TextItem(1, "after the restart"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    session_->RefuseAll(false);
    session_->ReportReady();
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(session_->Delivered().at(0).text, "after the restart");
    EXPECT_EQ(manager_->kelto_retries(), 0u);
}

// KELTO away, and the one try after its wait goes to a file whose download
// fails (the CDN out) before KELTO is called: the try was never KELTO's, so
// the text of the next conversation waiting goes at the same wait's end
// rather than a doubled step later.
TEST_F(MessageReceivingManagerTest, AKeltoTryWhoseDownloadFailsFirstGoesToTheNextWaiting) {
    constexpr auto kStep = std::chrono::milliseconds(1000);
    first_wait_ = kStep;
    longest_wait_ = 20 * kStep;
    session_->SetRefusalCode(static_cast<std::int32_t>(0x800706BA));
    session_->RefuseAll(true);
    message::tq_MsgItem file = FileItem(1, 15, "f.bin", ServeFile("file bytes"));
    file.set_chatid("{chat-b}");
    AddInbox(file);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    // Its next download finds the CDN out; a text waits behind it in the turn.
    file_receiver_->FailNext(1, logic::kCdnPackNoRetriesLeft);
    AddInbox(Text(2, "{chat-c}", "text"));
    FetchNow();
    session_->RefuseAll(false);
    ASSERT_TRUE(WaitUntil([&] { return !TextsIn(session_->Delivered(), "{chat-c}").empty(); }));
    const auto waits = manager_->kelto_retries();
    std::cout << "[ figures ] the text went after " << waits << " wait(s) of KELTO's outage; "
              << file_receiver_->requests() << " downloads" << std::endl;
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(file_receiver_->requests(), 2);
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 2; }));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-c}"), (std::vector<std::string>{"text"}));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-b}"), (std::vector<std::string>{"file:file bytes"}));
}

// Brel out, and the one try after its wait goes to a download that fails in a
// step of its own before its request (a plain file where its folder should
// be): Brel was never asked, so the next conversation waiting asks it at the
// same wait's end rather than a step later. Brel is asked once per step, and
// no step passes without its request.
TEST_F(MessageReceivingManagerTest, ADownloadFailingBeforeItsRequestLeavesItsServersTryToTheNext) {
    constexpr auto kStep = std::chrono::milliseconds(300);
    first_wait_ = kStep;
    longest_wait_ = kStep;
    // Each request Brel got, with the waits of the outage ended when it came;
    // from the third on, each is held until `held` opens, then answered 503,
    // until Brel is `back`.
    auto held = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_held{held};
    std::atomic<bool> back{false};
    std::mutex mutex;
    std::vector<std::uint64_t> waits_at_request;
    for (int n = 1; n <= 2; ++n) {
        const std::string path = "/brel/" + std::to_string(n);
        peer_.peer().router().SetHandler(path, [&, n](const peer::RecordedRequest&) {
            if (back.load()) {
                return peer::Answer::Ok("bytes " + std::to_string(n));
            }
            std::lock_guard lock(mutex);
            waits_at_request.push_back(manager_->file_server_waits_ended());
            peer::Answer answer = peer::Answer::Status(503);
            answer.gate = waits_at_request.size() > 2 ? held : nullptr;
            return answer;
        });
        message::tq_MsgItem file =
            FileItem(static_cast<std::uint64_t>(n), 20, "f.bin",
                     "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path);
        file.set_chatid("{chat-" + std::to_string(n) + "}");
        AddInbox(file);
    }
    // The two first downloads find Brel out; the third, the try after the
    // first wait, cannot make its folder.
    file_receiver_->BlockFolderOf(3);
    StartManager();
    FetchNow();
    ASSERT_TRUE(held->WaitUntilWaiting(1, kGiveUp)) << "no request after the failed download";
    // Longer than a step: a wait armed beside the try out would have ended.
    std::this_thread::sleep_for(2 * kStep);
    Drain();
    std::vector<std::uint64_t> asked;
    {
        std::lock_guard lock(mutex);
        asked = waits_at_request;
    }
    std::cout << "[ figures ] the try after Brel's first wait went to a download that could not "
                 "make its folder: Brel's next request came after "
              << (asked.size() > 2 ? asked[2] : 0) << " wait(s); " << file_receiver_->requests()
              << " downloads, " << asked.size() << " requests at Brel" << std::endl;
    ASSERT_EQ(asked.size(), 3u) << "requests beside the try out";
    EXPECT_EQ(asked[2], 1u) << "the step of the failed download passed without a request";
    EXPECT_EQ(file_receiver_->requests(), 4);
    EXPECT_EQ(held->waiting(), 1u);
    back = true;
    held->Open();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 2; }));
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-" + std::to_string(n) + "}"),
                  (std::vector<std::string>{"file:bytes " + std::to_string(n)}));
    }
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "generate a text message for replacing"));
}

// A fetch that reached Taliq and got no answer waits for its own backoff:
// pushes announcing new messages, a login and the other calls' answers only
// record that a fetch is due.
TEST_F(MessageReceivingManagerTest, AFetchLeftUnansweredWaitsForItsOwnBackoff) {
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    peer_.cgi().ScriptAlways("tq_fetchmsg", peer::CgiAnswer::Close());
    StartManager();
    FetchNow();
    EXPECT_EQ(manager_->taliq_unreachable_failures(), 1u);
    // The one fetch, with the transport's own retries.
    const auto requests = peer_.cgi().RecordsFor("tq_fetchmsg").size();
    for (std::uint64_t id = 1; id <= 5; ++id) {
        const auto pushes = manager_->pushes_handled();
        listener_->Push(id);
        ASSERT_TRUE(WaitUntil([&] { return manager_->pushes_handled() > pushes; }));
    }
    const auto refreshes = peer_.cgi().RecordsFor("tq_refresh_skey").size();
    login_session_->RefreshSessionKey();
    ASSERT_TRUE(WaitUntil([&] { return peer_.cgi().RecordsFor("tq_refresh_skey").size() > refreshes; }));
    Drain();
    EXPECT_EQ(manager_->fetches_started(), 1u);
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_fetchmsg").size(), requests);
}

// A fetch that could not reach Taliq at all goes again at Taliq's next
// answer to any call, not an hour later.
TEST_F(MessageReceivingManagerTest, AFetchThatNeverReachedTaliqGoesAtItsNextAnswer) {
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    AddInbox(TextItem(1, "waited"));
    peer_.peer().SetRefusing(true);
    StartManager();
    FetchNow();
    EXPECT_EQ(manager_->taliq_unreachable_failures(), 1u);
    peer_.peer().SetRefusing(false);
    std::promise<void> answered;
    Threads()->logic_thread->Post([&] {
        cgi_session_->QueryActivatedUser([&](const auto&, const auto&) { answered.set_value(); });
    });
    ASSERT_EQ(answered.get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(session_->Delivered().at(0).text, "waited");
    EXPECT_EQ(manager_->fetches_started(), 2u);
}

// ---- The journal -----------------------------------------------------------------

class JournalReceivingTest : public MessageReceivingManagerTest {
protected:
    std::shared_ptr<logic::MessageJournal> OpenJournal(std::uint64_t max_items = 1'000'000) {
        logic::MessageJournalOptions options;
        options.file = dir_.path() / "journal" / "MessageJournal.db";
        options.max_items = max_items;
        return logic::MessageJournal::Open(options);
    }
    // Ends the manager as a stop does, and lets go of it and its journal.
    void EndManager() {
        manager_->Stop();
        Drain();
        manager_.reset();
        journal_.reset();
        Drain();
    }
    // A fetched text from alice to bob as the journal keeps it.
    static logic::JournalEntry Entry(std::uint64_t id, const std::string& chat,
                                     const std::string& text) {
        auto message = std::make_shared<model::TaliqMessage>();
        message->id = id;
        message->isChat = true;
        message->conversationId = chat;
        message->sender = "alice";
        message->receivers = {"bob"};
        message->text = text;
        logic::JournalEntry entry;
        entry.conversation = "chat:" + chat;
        entry.payload = logic::EncodeJournalPayload(*message);
        return entry;
    }
    // What a kill -9 now would leave of the journal in `folder`: its file
    // and its log copied aside and read there. Null when the copy cannot be
    // read (taken in the middle of a write).
    std::shared_ptr<logic::MessageJournal> CopyOfJournal(std::filesystem::path folder = {}) {
        if (folder.empty()) {
            folder = dir_.path() / "journal";
        }
        const auto copy = dir_.path() / ("copy-" + std::to_string(++copies_));
        std::filesystem::create_directories(copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        for (const char* name : {"MessageJournal.db", "MessageJournal.db-wal"}) {
            std::error_code error;
            std::filesystem::copy_file(folder / name, copy / name, error);
        }
        logic::MessageJournalOptions options;
        options.file = copy / "MessageJournal.db";
        options.read_only = true;
        return logic::MessageJournal::Open(options);
    }
    // The ids of the messages a journal holds to deliver into KELTO.
    static std::vector<std::uint64_t> IdsIn(const logic::MessageJournal& journal) {
        std::vector<std::uint64_t> ids;
        for (const auto& item : journal.Pending(logic::JournalDirection::kToKelto)) {
            auto payload = logic::DecodeJournalPayload(item.entry.payload);
            ids.push_back(payload ? payload->message->id : 0);
        }
        return ids;
    }
    // The other direction's write of `count` items, as the sending manager
    // makes it: past the bound, it takes the oldest of either direction.
    void RecordToTaliq(std::size_t count) {
        logic::JournalEntry to_taliq;
        to_taliq.conversation = "c";
        to_taliq.payload = "x";
        journal_->Record(logic::JournalDirection::kToTaliq,
                         std::vector<logic::JournalEntry>(count, to_taliq));
    }
    static std::string DiscardLine(std::uint64_t id) {
        return "[MessageReceivingManager] Queue item exceeds max count. Discard message: " +
               std::to_string(id) + ".";
    }

    // Pushes an id past the stored one while nothing may be fetched; waits
    // until the push is handled, and a fetch it started after all answered.
    void PushWhileHeld(std::uint64_t id) {
        const auto handled = manager_->pushes_handled();
        listener_->Push(id);
        ASSERT_TRUE(WaitUntil([&] { return manager_->pushes_handled() > handled; }));
        ASSERT_TRUE(WaitUntil(
            [&] { return manager_->fetches_answered() == manager_->fetches_started(); }));
        Drain();
    }

    int copies_ = 0;

    // The run before stops (journal_, if open, closes as at a stop), then
    // another program holds the file as the next run starts: journal_ is not
    // open until the holder returned lets go of it (then TryReopen opens it).
    // The file of `options`, if it names one.
    std::unique_ptr<test::JournalFileHolder> HoldJournal(logic::MessageJournalOptions options = {}) {
        if (options.file.empty()) {
            options.file = dir_.path() / "journal" / "MessageJournal.db";
        }
        options.open_wait = std::chrono::milliseconds(0);
        options.retry_period = std::chrono::milliseconds(0);
        journal_.reset();
        auto holder = std::make_unique<test::JournalFileHolder>(options.file);
        EXPECT_TRUE(holder->holding());
        journal_ = logic::MessageJournal::Open(options);
        EXPECT_FALSE(journal_->IsOpen());
        return holder;
    }

    // The journal's file on the small disk mounted at "disk", as a previous
    // run left it: `entries` recorded with `last_id`, which "Config.cfg"
    // holds too. No reserve, and no room of its log's own: a full disk
    // refuses its writes at once, removals too.
    logic::MessageJournalOptions LeftOnSmallDisk(const std::vector<logic::JournalEntry>& entries,
                                                 std::uint64_t last_id,
                                                 std::uint64_t max_items = 1'000'000) {
        logic::MessageJournalOptions on_disk;
        on_disk.file = dir_.path() / "disk" / "journal" / "MessageJournal.db";
        on_disk.reserve_bytes = 0;
        on_disk.log_room = 0;
        on_disk.max_items = max_items;
        EXPECT_TRUE(logic::MessageJournal::Open(on_disk)->RecordFetched(entries, last_id));
        config_->SetLocalMaxMessageId(last_id);
        return on_disk;
    }

    // The holder lets go and journal_ opens, but its adoption of what memory
    // took meanwhile runs only once `disk` is full (the receive thread waits
    // until then); returns once it has run.
    ::testing::AssertionResult OpenOnAFullDisk(std::unique_ptr<test::JournalFileHolder> holder,
                                               const test::SmallDisk& disk) {
        {
            HeldThread receive_thread(Threads()->receive_message_thread);
            holder.reset();
            if (!journal_->TryReopen()) {
                return ::testing::AssertionFailure() << "the journal did not open";
            }
            disk.Fill();
        }
        if (!WaitUntil(
                [&] { return !journal_->AwaitingAdoption(logic::JournalDirection::kToKelto); })) {
            return ::testing::AssertionFailure() << "the journal was never adopted";
        }
        Drain();
        return ::testing::AssertionSuccess();
    }

    // KELTO not ready (its waits an hour long) while the run fetches what the
    // inbox holds with the journal held by another writer; then the journal
    // opens on a full disk (OpenOnAFullDisk).
    ::testing::AssertionResult HeldWhileKeltoIsNotReadyThenOpenOnAFullDisk(
        const logic::MessageJournalOptions& on_disk, const test::SmallDisk& disk) {
        first_wait_ = std::chrono::hours(1);
        longest_wait_ = std::chrono::hours(1);
        session_->SetRefusalCode(logic::kKeltoSessionNotReady);
        session_->RefuseAll(true);
        auto holder = HoldJournal(on_disk);
        StartManager();
        FetchNow();
        if (!WaitUntil([&] {
                return manager_->kelto_unreachable_failures() == 1 && manager_->delivering() == 0;
            })) {
            return ::testing::AssertionFailure() << "KELTO was never tried";
        }
        Drain();
        return OpenOnAFullDisk(std::move(holder), disk);
    }
};

TEST_F(JournalReceivingTest, ARestartDeliversWhatTheJournalHeldInOrderAfterTheDeliveredPieces) {
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    journal_ = OpenJournal();
    ASSERT_TRUE(journal_);
    // A long text: its first piece goes in, then KELTO is gone.
    std::string long_text = std::string(600, 'a') + std::string(600, 'b') + std::string(300, 'c');
    AddInbox(Text(1, "{chat-y}", long_text));
    session_->SetRefusalCode(static_cast<std::int32_t>(0x800706BA));
    session_->RefuseCall(2);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    // Three more arrive while KELTO is away; then the service stops.
    for (std::uint64_t id = 2; id <= 4; ++id) {
        AddInbox(Text(id, "{chat-x}", "t" + std::to_string(id)));
    }
    FetchNow();
    EXPECT_EQ(manager_->queued(), 4u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 4u);
    EndManager();
    ASSERT_EQ(session_->Delivered().size(), 1u);

    // The next run: "Config.cfg" lost its id, the journal has it.
    config_->SetLocalMaxMessageId(0);
    session_ = std::make_shared<FakeKeltoSession>();
    journal_ = OpenJournal();
    StartManager();
    ASSERT_TRUE(WaitForDeliveries(4));
    const auto delivered = session_->Delivered();
    EXPECT_EQ(TextsIn(delivered, "{chat-x}"), (std::vector<std::string>{"t2", "t3", "t4"}));
    std::vector<std::string> pieces;
    for (const SessionCall& call : delivered) {
        if (call.conversation_id == "{chat-y}") {
            pieces.push_back(call.text.substr(0, 1) + std::to_string(call.text.size()));
        }
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"b600", "c300"}));
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
    // The id came back from the journal, into "Config.cfg" too.
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 4u);
    peer_.cgi().ClearRecords();
    FetchNow();
    EXPECT_EQ(FetchWindows(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 504}}));
}

TEST_F(JournalReceivingTest, MemoryBoundsHoldTheRestInTheJournalAndNothingIsLost) {
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    max_items_in_memory_ = 4;
    max_conversation_items_ = 2;
    journal_ = OpenJournal();
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    session_->RefuseAll(true);
    for (std::uint64_t id = 1; id <= 12; ++id) {
        AddInbox(Text(id, id % 2 == 0 ? "{chat-a}" : "{chat-b}", "m" + std::to_string(id)));
    }
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() >= 1; }));
    Drain();
    EXPECT_LE(manager_->queued() + manager_->delivering(), 4u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 12u);

    // KELTO comes back: everything, once, in order per conversation.
    session_->RefuseAll(false);
    session_->ReportReady();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 12 && manager_->queued() == 0; }));
    Drain();
    EXPECT_EQ(session_->Delivered().size(), 12u);
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"),
              (std::vector<std::string>{"m2", "m4", "m6", "m8", "m10", "m12"}));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-b}"),
              (std::vector<std::string>{"m1", "m3", "m5", "m7", "m9", "m11"}));
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
    manager_->Stop();
    Drain();
    EXPECT_FALSE(AnyLineContains(log_.Texts(), "Discard"));
}

TEST_F(JournalReceivingTest, OnlyTheJournalsBoundDiscardsAndSaysSo) {
    journal_ = OpenJournal(6);
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    session_->RefuseAll(true);
    for (std::uint64_t id = 1; id <= 10; ++id) {
        AddInbox(Text(id, "{chat-a}", "m" + std::to_string(id)));
    }
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    session_->RefuseAll(false);
    session_->ReportReady();
    ASSERT_TRUE(WaitUntil([&] { return manager_->queued() == 0 && manager_->delivering() == 0; }));
    // The four oldest went with the list that passed the bound; the newest six
    // arrive in order.
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"),
              (std::vector<std::string>{"m5", "m6", "m7", "m8", "m9", "m10"}));
    manager_->Stop();
    Drain();
    const auto lines = log_.Texts();
    for (int id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Queue item exceeds max count. "
                                    "Discard message: " + std::to_string(id) + "."),
                  1u);
    }
}

// Attempt counts live with the item: a restart neither resets its retries nor
// gives it a fresh set of negative rounds.
TEST_F(JournalReceivingTest, ARestartGoesOnWithTheAttemptCountsTheJournalKept) {
    max_negative_retries_ = 2;
    journal_ = OpenJournal();
    session_->RefuseText("stubborn", static_cast<std::int32_t>(0x80004005));
    AddInbox(Text(1, "{chat-a}", "stubborn"));
    StartManager();
    FetchNow();
    // Tried, retried twice, then into negative retry.
    ASSERT_TRUE(WaitUntil([&] { return manager_->queued_in_negative_retry() == 1; }));
    EXPECT_EQ(session_->CallCount(), 3u);
    const auto kept = journal_->Pending(logic::JournalDirection::kToKelto);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].attempts.retries, 2u);
    EXPECT_EQ(kept[0].attempts.negative_rounds, 1u);
    EndManager();

    // The next run: one try in each of the two rounds left, then it goes with
    // its line; no immediate retries again.
    journal_ = OpenJournal();
    StartManager();
    for (std::uint64_t id = 2; id <= 3; ++id) {
        AddInbox(Text(id, "{chat-b}", "other" + std::to_string(id)));
        FetchNow();
    }
    ASSERT_TRUE(WaitUntil([&] {
        return manager_->queued() == 0 && manager_->delivering() == 0 &&
               session_->Delivered().size() == 2;
    }));
    std::size_t tries = 0;
    for (const SessionCall& call : session_->Calls()) {
        tries += call.text == "stubborn" ? 1 : 0;
    }
    EXPECT_EQ(tries, 3u + 2u);
    EXPECT_EQ(CountLines(log_.Texts(), "[MessageReceivingManager] Exceeds max negative retry count, "
                                       "discard message: 1."),
              1u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
}

// An item that was failing when the process ended itself for failed
// deliveries starts behind the others (the journal moved it); at the second
// such exit it goes with its line instead of ending a third run.
TEST_F(JournalReceivingTest, AnItemThatFailedAtTwoExitsIsDiscardedWithItsLine) {
    journal_ = OpenJournal();
    logic::JournalEntry once;
    once.conversation = "chat:{chat-a}";
    auto message_once = std::make_shared<model::TaliqMessage>();
    message_once->id = 7;
    message_once->isChat = true;
    message_once->conversationId = "{chat-a}";
    message_once->sender = "alice";
    message_once->receivers = {"bob"};
    message_once->text = "failed once";
    once.payload = logic::EncodeJournalPayload(*message_once);
    auto message_twice = std::make_shared<model::TaliqMessage>(*message_once);
    message_twice->id = 8;
    message_twice->text = "failed twice";
    logic::JournalEntry twice = once;
    twice.payload = logic::EncodeJournalPayload(*message_twice);
    const auto keys = journal_->Record(logic::JournalDirection::kToKelto, {once, twice});
    ASSERT_TRUE(journal_->UpdateAttempts(keys[0], {2, 0, 0, 0, 1}));
    ASSERT_TRUE(journal_->UpdateAttempts(keys[1], {2, 0, 0, 0, 2}));
    StartManager();
    ASSERT_TRUE(WaitForDeliveries(1));
    Drain();
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"failed once"}));
    EXPECT_EQ(CountLines(log_.Texts(), "[MessageReceivingManager] Failed at two exits of the service, "
                                       "discard message: 8."),
              1u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
}

// A message whose own KELTO call keeps timing out while KELTO takes the
// others is refused after all: the messages behind it in its conversation go
// on, and the others never waited for it for long.
TEST_F(JournalReceivingTest, AMessageWhoseOwnCallKeepsTimingOutIsTakenAsRefused) {
    journal_ = OpenJournal();
    session_->RefuseText("slow", static_cast<std::int32_t>(0x8001011F));
    AddInbox(Text(1, "{chat-a}", "slow"));
    AddInbox(Text(2, "{chat-a}", "after slow"));
    StartManager();
    FetchNow();
    // KELTO takes the other conversation's messages while "slow" fails.
    std::uint64_t id = 3;
    ASSERT_TRUE(WaitUntil([&] {
        if (!TextsIn(session_->Delivered(), "{chat-a}").empty()) {
            return true;
        }
        AddInbox(Text(id, "{chat-b}", "other" + std::to_string(id)));
        ++id;
        FetchNow();
        return false;
    }));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"after slow"}));
    EXPECT_EQ(CountLines(log_.Texts(), "[MessageReceivingManager] Message 1 found KELTO away 5 times "
                                       "while it answered the others: taken as refused."),
              1u);
    // Counted with it, as its other counts.
    const auto kept = journal_->Pending(logic::JournalDirection::kToKelto);
    ASSERT_FALSE(kept.empty());
    EXPECT_GE(kept[0].attempts.lone_unreachable, 5u);
}

// One conversation over its own bound waits alone: another conversation's
// message is delivered while the first's head is held, and the first's come
// in order once it goes on.
TEST_F(JournalReceivingTest, AConversationOverItsBoundHoldsOnlyItself) {
    journal_ = OpenJournal();
    max_conversation_items_ = 2;
    auto gate = std::make_shared<peer::AnswerGate>();
    AddInbox(FileItem(1, 20, "held.txt", ServeHeldFile("held", gate)));
    for (std::uint64_t id = 2; id <= 6; ++id) {
        message::tq_MsgItem text = TextItem(id, "a" + std::to_string(id));
        text.set_chatid("{chat-1}");
        AddInbox(text);
    }
    AddInbox(Text(7, "{chat-b}", "b7"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return !TextsIn(session_->Delivered(), "{chat-b}").empty(); }))
        << "the other conversation waited for the held one";
    EXPECT_TRUE(TextsIn(session_->Delivered(), "{chat-1}").empty());
    gate->Open();
    ASSERT_TRUE(WaitForDeliveries(7));
    ASSERT_TRUE(WaitUntil([&] { return manager_->delivering() == 0; }));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-1}"),
              (std::vector<std::string>{"file:held", "a2", "a3", "a4", "a5", "a6"}));
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
}

// The journal's bound, passed by the other direction's write, takes this
// direction's oldest: each goes with its line, also one that waited in the
// journal only, and nothing else is lost.
TEST_F(JournalReceivingTest, ItemsTheOtherDirectionsWriteDiscardedGoWithTheirLine) {
    journal_ = OpenJournal(6);
    max_conversation_items_ = 1;
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    session_->RefuseAll(true);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        AddInbox(Text(id, "{chat-a}", "m" + std::to_string(id)));
    }
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    // KELTO messages to Taliq fill the journal past its bound.
    logic::JournalEntry to_taliq;
    to_taliq.conversation = "c";
    to_taliq.payload = "x";
    journal_->Record(logic::JournalDirection::kToTaliq, {to_taliq, to_taliq, to_taliq, to_taliq});
    // The owner was told before the write returned; its thread takes it.
    Drain();
    session_->RefuseAll(false);
    session_->ReportReady();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 2 && manager_->queued() == 0; }));
    Drain();
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"m3", "m4"}));
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
    const auto lines = log_.Texts();
    for (int id = 1; id <= 2; ++id) {
        EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Queue item exceeds max count. "
                                    "Discard message: " + std::to_string(id) + "."),
                  1u);
    }
}

// A journal item the bound discards whose payload cannot be read is named by
// its key in the discard line.
TEST_F(JournalReceivingTest, AnUnreadableItemTheBoundDiscardsIsNamedByItsKey) {
    journal_ = OpenJournal(2);
    StartManager();
    Drain();
    logic::JournalEntry unreadable;
    unreadable.conversation = "chat:{chat-x}";
    unreadable.payload = "no payload";
    const auto keys = journal_->RecordFetched({unreadable}, 0);
    ASSERT_TRUE(keys && keys->size() == 1);
    logic::JournalEntry to_taliq;
    to_taliq.conversation = "c";
    to_taliq.payload = "x";
    journal_->Record(logic::JournalDirection::kToTaliq, {to_taliq, to_taliq});
    Drain();
    EXPECT_EQ(CountLines(log_.Texts(), "[MessageReceivingManager] Queue item exceeds max count. "
                                       "Discard message: journal item " +
                                           std::to_string(keys->front()) + "."),
              1u);
}

// The other direction's write passes the journal's bound while a file's
// download is under way: the bound takes the next oldest (the text behind it,
// with its line), and the file's row stays, so a kill -9 during the download
// leaves it for the next run. Delivered, it goes with no line; a delivery that
// ends without it leaves it to the bound again, and then it goes with its line.
class DeliveryUnderWayReceivingTest : public JournalReceivingTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(DeliveryUnderWayReceivingTest, TheBoundPassesOverItAndACrashLeavesItsRow) {
    const bool refused = GetParam();
    journal_ = OpenJournal(3);
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    auto gate = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_at_end{gate};
    AddInbox(FileItem(1, 20, "held.txt", ServeHeldFile("held", gate)));
    message::tq_MsgItem after = TextItem(2, "after");
    after.set_chatid("{chat-1}");
    AddInbox(after);
    StartManager();
    FetchNow();
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    RecordToTaliq(2);
    Drain();
    ASSERT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 1u);
    {
        auto crashed = CopyOfJournal();
        ASSERT_TRUE(crashed);
        EXPECT_EQ(IdsIn(*crashed), (std::vector<std::uint64_t>{1}))
            << "a kill -9 during the download would lose the file without a line";
    }
    session_->RefuseAll(refused);
    gate->Open();
    if (refused) {
        ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
        Drain();
        // Waiting again, not under way: the next write past the bound takes it.
        RecordToTaliq(1);
        Drain();

        session_->RefuseAll(false);
        session_->ReportReady();
        Drain();
    } else {
        ASSERT_TRUE(WaitUntil([&] { return !TextsIn(session_->Delivered(), "{chat-1}").empty(); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return manager_->queued() == 0 && manager_->delivering() == 0; }));
    Drain();
    const std::vector<std::string> expected =
        refused ? std::vector<std::string>{} : std::vector<std::string>{"file:held"};
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-1}"), expected);
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, DiscardLine(1)), refused ? 1u : 0u);
    EXPECT_EQ(CountLines(lines, DiscardLine(2)), 1u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
}

INSTANTIATE_TEST_SUITE_P(DeliveredOrRefused, DeliveryUnderWayReceivingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeltoAway" : "Delivered"; });

// The bound took the head in the moment before its delivery began, and its
// notice comes once the delivery is under way: that delivery may still bring
// it (no line then); if it fails the item goes with its line, never tried
// again from memory, and its conversation goes on.
class NoticeBeforeTheDeliveryReceivingTest : public JournalReceivingTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(NoticeBeforeTheDeliveryReceivingTest, ItsDeliveryUnderWayDecides) {
    const bool refused = GetParam();
    journal_ = OpenJournal(3);
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    session_->RefuseAll(true);
    AddInbox(Text(1, "{chat-1}", "m1"));
    AddInbox(Text(2, "{chat-1}", "after"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    Drain();
    session_->RefuseAll(refused);
    {
        // KELTO back starts m1's delivery; the bound's notice, on its way
        // before that, is handled after it.
        HeldThread receive(Threads()->receive_message_thread);
        session_->ReportReady();
        RecordToTaliq(2);
    }
    ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() >= 2; }));
    Drain();
    if (refused) {
        session_->RefuseAll(false);
        session_->ReportReady();
    }
    ASSERT_TRUE(WaitUntil([&] {
        return !TextsIn(session_->Delivered(), "{chat-1}").empty() && manager_->queued() == 0 &&
               manager_->delivering() == 0;
    }));
    Drain();
    const std::vector<std::string> expected =
        refused ? std::vector<std::string>{"after"} : std::vector<std::string>{"m1", "after"};
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-1}"), expected);
    EXPECT_EQ(CountLines(log_.Texts(), DiscardLine(1)), refused ? 1u : 0u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
}

INSTANTIATE_TEST_SUITE_P(DeliveredOrRefused, NoticeBeforeTheDeliveryReceivingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeltoAway" : "Delivered"; });

// KELTO took a message, or found it has nobody to go to, and the other
// direction's write passes the journal's bound before the answer is handled:
// the message has one line at most. Marked under way, it is passed over; taken
// in the moment before its mark (as a test, the mark is lifted), its notice
// comes after the answer and is passed by.
struct AnsweredCase {
    const char* name;
    bool to_nobody;
    bool mark_came_late;
};

class TakenBeforeItsAnswerReceivingTest : public JournalReceivingTest,
                                 public ::testing::WithParamInterface<AnsweredCase> {};

TEST_P(TakenBeforeItsAnswerReceivingTest, TheMessageHasOneLineAtMost) {
    const AnsweredCase& param = GetParam();
    journal_ = OpenJournal(2);
    message::tq_MsgItem text =
        TextItem(1, "m1", param.to_nobody ? std::vector<std::string>{} : std::vector<std::string>{"bob"});
    text.set_chatid("{chat-1}");
    AddInbox(text);
    HeldThread ui(ui_thread_);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->delivering() == 1; }));
    {
        // Its answer waits on the ReceiveMessageThread, behind the notice.
        HeldThread receive(Threads()->receive_message_thread);
        ui.Release();
        RunPosted(ui_thread_);
        const auto held = journal_->Pending(logic::JournalDirection::kToKelto);
        ASSERT_EQ(held.size(), 1u);
        if (param.mark_came_late) {
            journal_->SetUnderWay(held[0].key, false);
        }
        RecordToTaliq(2);
    }
    ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() == 1; }));
    Drain();
    const std::vector<std::string> expected =
        param.to_nobody ? std::vector<std::string>{} : std::vector<std::string>{"m1"};
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-1}"), expected);
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, DiscardLine(1)), 0u);
    EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Cannot retry failure. Discard message: 1."),
              param.to_nobody ? 1u : 0u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
    EXPECT_EQ(manager_->queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    DeliveredOrToNobody, TakenBeforeItsAnswerReceivingTest,
    ::testing::Values(AnsweredCase{"Delivered", false, false},
                      AnsweredCase{"DeliveredMarkedLate", false, true},
                      AnsweredCase{"ToNobody", true, false},
                      AnsweredCase{"ToNobodyMarkedLate", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The journal's disk fills as a delivered message's removal is written (its
// log keeping no room of its own, as on a disk that cannot allocate ahead);
// once the disk has room again the bridge stays idle, and still the file
// catches up: a kill -9 would not deliver the message again.
TEST_F(JournalReceivingTest, AnIdleReceiverHasARemovalTheFullDiskHeldBackWritten) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    logic::MessageJournalOptions on_disk;
    on_disk.file = dir_.path() / "disk" / "journal" / "MessageJournal.db";
    on_disk.reserve_bytes = 0;
    on_disk.log_room = 0;
    on_disk.retry_period = std::chrono::milliseconds(50);
    journal_ = logic::MessageJournal::Open(on_disk);
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    journal_retry_period_ = std::chrono::milliseconds(50);
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    session_->RefuseAll(true);
    AddInbox(Text(1, "{chat-1}", "m1"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    Drain();
    journal_->Flush();
    disk.Fill();
    session_->RefuseAll(false);
    session_->ReportReady();
    ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() >= 2; }));
    Drain();
    ASSERT_EQ(TextsIn(session_->Delivered(), "{chat-1}"), (std::vector<std::string>{"m1"}));
    {
        auto crashed = CopyOfJournal(on_disk.file.parent_path());
        ASSERT_TRUE(crashed);
        ASSERT_EQ(IdsIn(*crashed), (std::vector<std::uint64_t>{1})) << "the disk never filled";
    }
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u)
        << "a removal waiting to be written is out of every read";
    disk.Free();
    EXPECT_TRUE(WaitUntil([&] {
        auto crashed = CopyOfJournal(on_disk.file.parent_path());
        return crashed && IdsIn(*crashed).empty();
    })) << "the file still holds the delivered message";
}

// ---- One outcome for every message ----

// How a run ends while the journal's disk is full: killed (the next run
// starts from the file as the kill left it), or stopped as the service stops.
enum class RunEnd { kKill, kStop };

// The journal on a small disk of its own, which a test fills.
class SmallDiskReceivingTest : public JournalReceivingTest {
protected:
    // The journal on the small disk at "disk", by default without a reserve,
    // and its log without room of its own: a full disk refuses its writes at
    // once, removals too. Its own timer is quick, the fetches' an hour away.
    logic::MessageJournalOptions OnSmallDisk(std::uint64_t max_items = 1'000'000,
                                             std::uint64_t reserve_bytes = 0) {
        logic::MessageJournalOptions on_disk;
        on_disk.file = dir_.path() / "disk" / "journal" / "MessageJournal.db";
        on_disk.reserve_bytes = reserve_bytes;
        on_disk.log_room = 0;
        on_disk.max_items = max_items;
        on_disk.retry_period = std::chrono::milliseconds(50);
        journal_retry_period_ = std::chrono::milliseconds(50);
        return on_disk;
    }
    // KELTO away (its waits an hour long): what is fetched stays queued.
    void KeltoAway() {
        first_wait_ = std::chrono::hours(1);
        longest_wait_ = std::chrono::hours(1);
        session_->SetRefusalCode(logic::kKeltoSessionNotReady);
        session_->RefuseAll(true);
    }
    void KeltoBack() {
        session_->RefuseAll(false);
        session_->ReportReady();
    }
    // Fills the disk so that every write of the journal needs room it cannot
    // have (its write-ahead log emptied first).
    void Fill(const test::SmallDisk& disk) {
        journal_->Flush();
        disk.Fill();
    }
    // The other direction's write of `records` takes this direction's oldest
    // past the journal's bound; its notice reaches the receive thread once the
    // disk is full, so their removals cannot be written.
    void BoundTakesAsTheDiskFills(const test::SmallDisk& disk, std::size_t records) {
        HeldThread receive_thread(Threads()->receive_message_thread);
        RecordToTaliq(records);
        Fill(disk);
    }
    // Files of one conversation in the inbox, "f<id>.bin" holding "bytes <id>".
    void AddFiles(const std::string& chat, std::initializer_list<std::uint64_t> ids) {
        for (const std::uint64_t id : ids) {
            message::tq_MsgItem file = FileItem(id, 15, "f" + std::to_string(id) + ".bin",
                                                ServeFile("bytes " + std::to_string(id)));
            file.set_chatid(chat);
            AddInbox(file);
        }
    }
};

class OneOutcomeReceivingTest : public SmallDiskReceivingTest,
                                public ::testing::WithParamInterface<RunEnd> {
protected:
    // Ends this run with the disk still full, then runs the next one, KELTO
    // there, on what the end left, until it has done all it was left.
    // Returns what KELTO took in both runs.
    std::vector<SessionCall> EndWhileFullAndRunAgain(RunEnd end, const test::SmallDisk& disk,
                                                     logic::MessageJournalOptions options) {
        if (end == RunEnd::kKill) {
            // The file as a kill -9 leaves it, put where the next run opens it.
            const auto folder = dir_.path() / "killed";
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            for (const char* name : {"MessageJournal.db", "MessageJournal.db-wal"}) {
                std::error_code error;
                std::filesystem::copy_file(options.file.parent_path() / name, folder / name, error);
            }
            options.file = folder / "MessageJournal.db";
        } else {
            manager_->Stop();
            Drain();
            manager_->KeepForStop();
        }
        std::vector<SessionCall> delivered = session_->Delivered();
        EndManager();
        disk.Free();
        session_ = std::make_shared<FakeKeltoSession>();
        journal_ = logic::MessageJournal::Open(options);
        EXPECT_TRUE(journal_ && journal_->IsOpen());
        StartManager();
        EXPECT_TRUE(WaitUntil([&] {
            return journal_->Count(logic::JournalDirection::kToKelto) == 0 &&
                   manager_->queued() == 0 && manager_->delivering() == 0;
        }));
        Drain();
        for (const SessionCall& call : session_->Delivered()) {
            delivered.push_back(call);
        }
        EndManager();
        return delivered;
    }
};

// A text to nobody behind a text KELTO is away for: KELTO back on a full
// disk, the text is delivered and the one to nobody discarded, and neither
// removal can be written. The run ends with the disk still full: no line yet,
// and the next run discards it with its one line.
TEST_P(OneOutcomeReceivingTest, ATextToNobodyDiscardedOnAFullDiskHasOneLine) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    const auto options = OnSmallDisk();
    journal_ = logic::MessageJournal::Open(options);
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    KeltoAway();
    AddInbox(Text(1, "{chat-1}", "m1"));
    message::tq_MsgItem to_nobody = TextItem(2, "m2", {});
    to_nobody.set_chatid("{chat-1}");
    AddInbox(to_nobody);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    Drain();
    Fill(disk);
    KeltoBack();
    ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() >= 3; }));
    Drain();
    const std::string line = "[MessageReceivingManager] Cannot retry failure. Discard message: 2.";
    EXPECT_EQ(CountLines(log_.TextsSoFar(), line), 0u) << "said before its removal is in the file";
    const auto delivered = EndWhileFullAndRunAgain(GetParam(), disk, options);
    EXPECT_EQ(CountLines(log_.Texts(), line), 1u);
    const auto texts = TextsIn(delivered, "{chat-1}");
    EXPECT_EQ(CountLines(texts, "m2"), 0u);
    // Delivered, its removal held back by the full disk: it may come again.
    EXPECT_GE(CountLines(texts, "m1"), 1u);
}

// The other direction's write passes the journal's bound and takes a queued
// text; its owner's word on it meets a full disk. Killed before the disk has
// room, the text is the next run's to deliver, with no line, ahead of the one
// behind it; given room, its row leaves the file within the journal's period
// on a bridge that only receives, only then is its line said, and only then
// does the text behind it go.
TEST_P(OneOutcomeReceivingTest, ATextTheBoundTookOnAFullDiskHasOneOutcome) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    const auto options = OnSmallDisk(3);
    journal_ = logic::MessageJournal::Open(options);
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    KeltoAway();
    AddInbox(Text(1, "{chat-a}", "m1"));
    AddInbox(Text(2, "{chat-a}", "m2"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    Drain();
    BoundTakesAsTheDiskFills(disk, 2);
    Drain();
    EXPECT_EQ(CountLines(log_.TextsSoFar(), DiscardLine(1)), 0u)
        << "said before its removal is in the file";
    {
        auto killed = CopyOfJournal(options.file.parent_path());
        ASSERT_TRUE(killed);
        ASSERT_EQ(IdsIn(*killed), (std::vector<std::uint64_t>{1, 2})) << "the disk never filled";
    }
    if (GetParam() == RunEnd::kKill) {
        const auto delivered = EndWhileFullAndRunAgain(RunEnd::kKill, disk, options);
        EXPECT_EQ(CountLines(log_.Texts(), DiscardLine(1)), 0u);
        EXPECT_EQ(TextsIn(delivered, "{chat-a}"), (std::vector<std::string>{"m1", "m2"}));
        return;
    }
    // KELTO back on the full disk: m2 waits behind m1's removal, so a run
    // that ended now would leave both, in order, to the next.
    KeltoBack();
    Drain();
    EXPECT_EQ(session_->Delivered().size(), 0u);
    EXPECT_EQ(manager_->queued(), 1u);
    disk.Free();
    EXPECT_TRUE(WaitUntil([&] {
        auto copy = CopyOfJournal(options.file.parent_path());
        if (!copy) {
            return false;
        }
        const auto ids = IdsIn(*copy);
        return std::find(ids.begin(), ids.end(), 1u) == ids.end();
    })) << "the bound's row is still in the file";
    EXPECT_TRUE(WaitUntil([&] { return CountLines(log_.TextsSoFar(), DiscardLine(1)) == 1; }));
    ASSERT_TRUE(WaitForDeliveries(1));
    Drain();
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(CountLines(log_.Texts(), DiscardLine(1)), 1u);
}

INSTANTIATE_TEST_SUITE_P(KillOrStop, OneOutcomeReceivingTest,
                         ::testing::Values(RunEnd::kKill, RunEnd::kStop), [](const auto& info) {
                             return info.param == RunEnd::kKill ? "Kill" : "StopOrRoom";
                         });

// A full journal disk is not Taliq in trouble: while the journal is short,
// a push fetches nothing and charges nothing to the fetches' backoff (an hour
// long here); once the disk has room, the fetch comes within the journal's
// period and what Taliq held is delivered.
TEST_F(JournalReceivingTest, AFullJournalDiskHoldsTheFetchesWithoutATaliqOutage) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    logic::MessageJournalOptions on_disk;
    on_disk.file = dir_.path() / "disk" / "journal" / "MessageJournal.db";
    on_disk.reserve_bytes = 64 * 1024;
    on_disk.retry_period = std::chrono::milliseconds(50);
    journal_retry_period_ = std::chrono::milliseconds(50);
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    journal_ = logic::MessageJournal::Open(on_disk);
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    StartManager();
    Drain();
    journal_->Flush();
    disk.Fill();
    // A write that finds the disk full gives up the reserve: short of room.
    for (int i = 0; i < 200 && !journal_->IsShort(); ++i) {
        RecordToTaliq(1);
    }
    ASSERT_TRUE(journal_->IsShort());
    AddInbox(Text(1, "{chat-a}", "m1"));
    listener_->Push(1);
    ASSERT_TRUE(WaitUntil([&] {
        return CountLines(log_.TextsSoFar(),
                          "[MessageReceivingManager] The message journal is short of "
                          "room: no messages are fetched until it has room again.") == 1;
    }));
    EXPECT_EQ(manager_->fetches_started(), 0u);
    disk.Free();
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(manager_->fetches_started(), 1u);
    EXPECT_EQ(manager_->taliq_unreachable_failures(), 0u);
    const auto lines = log_.Texts();
    const auto room = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Message journal has room again") != std::string::npos;
    });
    const auto fetch = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Begin fetching messages") != std::string::npos;
    });
    EXPECT_LT(room, fetch) << "fetched before the journal had room";
}

class FullDiskFetchReceivingTest : public SmallDiskReceivingTest,
                                   public ::testing::WithParamInterface<std::uint64_t> {};

// With a reserve or without, a fetched list that finds the journal's disk
// full is the last fetch until there is room: the pushes that come meanwhile
// ask Taliq nothing (a fetch that its wait would have retried every 100 ms
// here), nothing is charged to the fetches' outage, and once the disk has
// room every text comes once.
TEST_P(FullDiskFetchReceivingTest, AListTheFullDiskMeetsIsTheLastFetchUntilRoom) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    journal_ = logic::MessageJournal::Open(OnSmallDisk(1'000'000, GetParam()));
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    first_wait_ = std::chrono::milliseconds(100);
    longest_wait_ = std::chrono::seconds(60);
    StartManager();
    Drain();
    Fill(disk);
    std::uint64_t id = 1;
    AddInbox(Text(id, "{chat-a}", "m" + std::to_string(id)));
    listener_->Push(id);
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() >= 1; }));
    // Taliq's users go on writing for 2 s, each text pushed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++id;
        AddInbox(Text(id, id % 2 == 0 ? "{chat-a}" : "{chat-b}", "m" + std::to_string(id)));
        listener_->Push(id);
    }
    Drain();
    const std::size_t fetches_full = peer_.cgi().RecordsFor("tq_fetchmsg").size();
    EXPECT_TRUE(journal_->IsShort());
    disk.Free();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() >= id; }));
    Drain();
    std::cout << "[ figures ] reserve " << GetParam() / 1024 << " KiB, disk full 2 s while " << id
              << " texts were pushed: " << fetches_full << " tq_fetchmsg requests while full, "
              << peer_.cgi().RecordsFor("tq_fetchmsg").size() << " in all" << std::endl;
    EXPECT_EQ(fetches_full, 1u) << "fetched while the journal was short of room";
    EXPECT_EQ(manager_->taliq_unreachable_failures(), 0u);
    std::vector<std::string> expected;
    for (std::uint64_t n = 1; n <= id; ++n) {
        expected.push_back("m" + std::to_string(n));
    }
    std::vector<std::string> texts = TextsIn(session_->Delivered(), "{chat-a}");
    const std::vector<std::string> b = TextsIn(session_->Delivered(), "{chat-b}");
    texts.insert(texts.end(), b.begin(), b.end());
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
}

INSTANTIATE_TEST_SUITE_P(Reserve, FullDiskFetchReceivingTest, ::testing::Values(0, 64 * 1024),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("None")
                                                    : std::to_string(info.param / 1024) + "KiB";
                         });

// The server a held conversation's next message calls first, and whether
// KELTO is away too when that is the CDN.
enum class HeldOn { kKelto, kCdn, kCdnAndKelto };

class HeldByADiscardReceivingTest : public SmallDiskReceivingTest,
                                    public ::testing::WithParamInterface<HeldOn> {};

// KELTO (or the CDN, or both) away for the one conversation that waits on
// it, and the journal's bound takes its head, whose removal meets a full
// disk; the message behind calls the same servers. While the discard holds
// the conversation, the servers' waits end with nobody else to take their
// tries: each is kept for the conversation rather than spent on a longer
// wait of nobody's, KELTO's too while the conversation waits among the
// CDN's. Once the removal is in the file, the next message goes with those
// tries, before any further wait of a server's ends, and the servers were
// asked nothing while the conversation held.
TEST_P(HeldByADiscardReceivingTest, ItKeepsItsServersTry) {
    const bool kelto = GetParam() == HeldOn::kKelto;
    const bool both = GetParam() == HeldOn::kCdnAndKelto;
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    journal_ = logic::MessageJournal::Open(OnSmallDisk(3));
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    first_wait_ = std::chrono::milliseconds(100);
    longest_wait_ = std::chrono::seconds(60);
    if (both) {
        // Another conversation's text finds KELTO away; the bound takes it
        // with the file that found the CDN away.
        session_->SetRefusalCode(logic::kKeltoSessionNotReady);
        session_->RefuseAll(true);
        file_receiver_->FailNext(1, logic::kCdnPackNoRetriesLeft);
        AddInbox(Text(1, "{chat-b}", "b1"));
        AddFiles("{chat-a}", {2, 3});
    } else if (kelto) {
        session_->SetRefusalCode(logic::kKeltoSessionNotReady);
        session_->RefuseAll(true);
        AddInbox(Text(1, "{chat-a}", "m1"));
        AddInbox(Text(2, "{chat-a}", "m2"));
    } else {
        file_receiver_->FailNext(1, logic::kCdnPackNoRetriesLeft);
        AddFiles("{chat-a}", {1, 2});
    }
    // What tells the servers' waits, and what they were asked.
    const auto waits_ended = [&] {
        return (kelto || both ? manager_->kelto_retries() : 0) +
               (kelto ? 0 : manager_->file_server_waits_ended());
    };
    const auto asked = [&] {
        return (kelto || both ? session_->Calls().size() : 0) +
               (kelto ? 0 : static_cast<std::size_t>(file_receiver_->requests()));
    };
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] {
        return (kelto || both ? manager_->kelto_unreachable_failures() : 1) == 1 &&
               (kelto ? 1 : manager_->taliq_unreachable_failures()) == 1;
    }));
    Drain();
    BoundTakesAsTheDiskFills(disk, 2);
    Drain();
    {
        auto file = CopyOfJournal(dir_.path() / "disk" / "journal");
        ASSERT_TRUE(file);
        ASSERT_EQ(IdsIn(*file), (both ? std::vector<std::uint64_t>{1, 2, 3}
                                      : std::vector<std::uint64_t>{1, 2}))
            << "the removal found room";
    }
    // Held well past the server's first waits; then it answers again, with
    // no word of it but a call that gets through.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Drain();
    const std::size_t asked_held = asked();
    session_->RefuseAll(false);
    const std::uint64_t waits_before = waits_ended();
    const auto freed = std::chrono::steady_clock::now();
    disk.Free();
    ASSERT_TRUE(WaitUntil([&] { return !session_->Delivered().empty(); }));
    const auto delivered = std::chrono::steady_clock::now();
    Drain();
    std::cout << "[ figures ] the next message went "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delivered - freed).count()
              << " ms after the disk was freed, " << waits_ended() - waits_before
              << " waits of the server's later" << std::endl;
    EXPECT_EQ(waits_ended(), waits_before)
        << "it waited for the server's next wait: its try was spent while it was held";
    EXPECT_EQ(asked_held, both ? 2u : 1u) << "a server was asked while the conversation held";
    EXPECT_EQ(session_->Delivered().size(), 1u);
    if (kelto) {
        EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"m2"}));
    }
    EXPECT_EQ(CountLines(log_.Texts(), DiscardLine(1)), 1u);
    if (both) {
        EXPECT_EQ(CountLines(log_.Texts(), DiscardLine(2)), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Server, HeldByADiscardReceivingTest,
                         ::testing::Values(HeldOn::kKelto, HeldOn::kCdn, HeldOn::kCdnAndKelto),
                         [](const auto& info) {
                             switch (info.param) {
                                 case HeldOn::kKelto:
                                     return "Kelto";
                                 case HeldOn::kCdn:
                                     return "Cdn";
                                 case HeldOn::kCdnAndKelto:
                                     break;
                             }
                             return "CdnAndKelto";
                         });

// A try kept for a held conversation outlives the hold. Its next message is a
// CDN file; the CDN's try came due while the hold lasted and was kept. The
// hold lifts (the disk has room) while the one delivery slot is taken by
// another conversation's download: ready, the conversation still wants the
// CDN's try, and takes it when the slot frees, with no further wait of the
// CDN's.
TEST_F(SmallDiskReceivingTest, AKeptTryOutlivesAHoldThatLiftsWhileTheSlotIsTaken) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    journal_ = logic::MessageJournal::Open(OnSmallDisk(4));
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    first_wait_ = std::chrono::milliseconds(500);
    longest_wait_ = std::chrono::seconds(60);
    max_concurrent_ = 1;
    // c-x's file finds the CDN out: the CDN's wait begins.
    file_receiver_->FailNext(1, logic::kCdnPackNoRetriesLeft);
    message::tq_MsgItem x = FileItem(1, 15, "x.bin", ServeFile("x bytes"));
    x.set_chatid("{chat-x}");
    AddInbox(x);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() == 1; }));
    // The slot is taken by a Brel download held at the peer; c-a's text and
    // CDN file wait for it.
    auto gate = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_at_end{gate};
    message::tq_MsgItem slow = FileItem(2, 20, "slow.txt", ServeHeldFile("slow", gate));
    slow.set_chatid("{chat-s}");
    AddInbox(slow);
    AddInbox(Text(3, "{chat-a}", "a1"));
    message::tq_MsgItem a2 = FileItem(4, 15, "a2.bin", ServeFile("a2 bytes"));
    a2.set_chatid("{chat-a}");
    AddInbox(a2);
    FetchNow();
    ASSERT_TRUE(gate->WaitUntilWaiting(1, kGiveUp));
    ASSERT_EQ(manager_->file_server_waits_ended(), 0u) << "the CDN's wait ended during the set-up";
    Drain();
    // The bound takes c-x's file and c-a's text (the download under way
    // is passed over); their removals meet the full disk.
    BoundTakesAsTheDiskFills(disk, 2);
    // The CDN's wait ends while c-a holds: its try is kept for c-a.
    ASSERT_TRUE(WaitUntil([&] { return manager_->file_server_waits_ended() == 1; }));
    Drain();
    // The CDN answers again; the disk has room and the hold lifts while the
    // slot is still taken.
    const auto cdn_waits = manager_->file_server_waits_ended();
    disk.Free();
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log_.TextsSoFar(), DiscardLine(3)) == 1; }));
    Drain();
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return !TextsIn(session_->Delivered(), "{chat-a}").empty(); }));
    Drain();
    EXPECT_EQ(manager_->file_server_waits_ended(), cdn_waits)
        << "the CDN's try kept while c-a held was given up as the hold lifted";
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"),
              (std::vector<std::string>{"file:a2 bytes"}));
    EXPECT_EQ(CountLines(log_.Texts(), DiscardLine(1)), 1u);
}

// The mirror: held among the CDN's waiters with KELTO's try kept (another
// conversation took both tries, its download failed again, and KELTO, never
// called, had its try back). The hold lifts while the CDN's next wait runs:
// the conversation still calls KELTO after its download, so KELTO's try stays
// kept, and once the CDN's wait ends the file goes with no wait of KELTO's.
TEST_F(SmallDiskReceivingTest, AKeptTryOutlivesAHoldThatLiftsWhileAnotherServersWaitRuns) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    journal_ = logic::MessageJournal::Open(OnSmallDisk(4));
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    first_wait_ = std::chrono::milliseconds(300);
    longest_wait_ = std::chrono::seconds(60);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    session_->RefuseAll(true);
    // c-a's first file and c-d's file find the CDN out, and c-d's again.
    file_receiver_->FailNext(3, logic::kCdnPackNoRetriesLeft);
    AddInbox(Text(1, "{chat-b}", "b1"));
    AddFiles("{chat-a}", {2, 3});
    message::tq_MsgItem d = FileItem(4, 15, "d.bin", ServeFile("d bytes"));
    d.set_chatid("{chat-d}");
    AddInbox(d);
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] {
        return manager_->kelto_unreachable_failures() == 1 &&
               manager_->taliq_unreachable_failures() == 2;
    }));
    Drain();
    // The bound takes c-b's text and c-a's first file; their removals
    // meet the full disk.
    BoundTakesAsTheDiskFills(disk, 2);
    // The first waits end: c-d takes both tries and fails at the CDN again.
    ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() == 3; }));
    Drain();
    // KELTO and the CDN answer again, and the hold lifts while the CDN's
    // next wait runs.
    session_->RefuseAll(false);
    const auto kelto_waits = manager_->kelto_retries();
    const auto cdn_waits = manager_->file_server_waits_ended();
    disk.Free();
    ASSERT_TRUE(WaitUntil([&] { return !TextsIn(session_->Delivered(), "{chat-a}").empty(); }));
    Drain();
    EXPECT_EQ(manager_->kelto_retries(), kelto_waits)
        << "KELTO's try kept while c-a held was given up as the hold lifted";
    EXPECT_LE(manager_->file_server_waits_ended(), cdn_waits + 1);
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"),
              (std::vector<std::string>{"file:bytes 3"}));
    EXPECT_EQ(CountLines(log_.Texts(), DiscardLine(2)), 1u);
}

// The CDN's wait ends while no delivery can start (the one slot is taken), and
// the bound takes the file the first waiting conversation waited with: that
// conversation goes on with its text, and the CDN's one try still goes to the
// next conversation waiting on the CDN once the slot frees.
TEST_F(JournalReceivingTest, ABoundTakingAWaitingHeadLeavesTheCdnsTryToTheNext) {
    journal_ = OpenJournal(4);
    first_wait_ = std::chrono::milliseconds(500);
    longest_wait_ = std::chrono::milliseconds(500);
    max_concurrent_ = 1;
    file_receiver_->FailNext(1, logic::kCdnPackNoRetriesLeft);
    message::tq_MsgItem a = FileItem(1, 15, "a.bin", ServeFile("a bytes"));
    a.set_chatid("{chat-1}");
    AddInbox(a);
    AddInbox(Text(2, "{chat-1}", "a2"));
    message::tq_MsgItem b = FileItem(3, 15, "b.bin", ServeFile("b bytes"));
    b.set_chatid("{chat-2}");
    AddInbox(b);
    StartManager();
    FetchNow();
    // c1's download finds the CDN out; c2 waits for it without a request.
    ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() == 1; }));
    Drain();
    EXPECT_EQ(file_receiver_->requests(), 1);
    // The one delivery slot is taken by a Brel download held at the peer.
    auto gate = std::make_shared<peer::AnswerGate>();
    OpenAtEnd open_at_end{gate};
    message::tq_MsgItem slow = FileItem(4, 20, "slow.txt", ServeHeldFile("slow", gate));
    slow.set_chatid("{chat-3}");
    AddInbox(slow);
    FetchNow();
    ASSERT_TRUE(gate->WaitUntilWaiting(1, kGiveUp));
    ASSERT_TRUE(WaitUntil([&] { return manager_->file_server_waits_ended() >= 1; }));
    Drain();
    // The bound takes c1's file.
    AddInbox(Text(5, "{chat-4}", "d"));
    FetchNow();
    Drain();
    const auto freed = std::chrono::steady_clock::now();
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return !TextsIn(session_->Delivered(), "{chat-2}").empty(); }));
    std::cout << "[ figures ] c2's file arrived "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       freed)
                     .count()
              << " ms after the slot freed; a step is 500 ms" << std::endl;
    ASSERT_TRUE(WaitUntil([&] { return manager_->queued() == 0 && manager_->delivering() == 0; }));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-1}"), (std::vector<std::string>{"a2"}));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-2}"), (std::vector<std::string>{"file:b bytes"}));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-3}"), (std::vector<std::string>{"file:slow"}));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-4}"), (std::vector<std::string>{"d"}));
    EXPECT_EQ(CountLines(log_.Texts(),
                         "[MessageReceivingManager] Queue item exceeds max count. Discard message: 1."),
              1u);
}

// The bound takes the head of the first of two conversations waiting on the
// CDN; that conversation goes on, and a later file of it waits on the CDN
// again: it waits behind the one that waited all along, whose file is the
// CDN's next try.
TEST_F(JournalReceivingTest, AConversationWaitingOnTheCdnAgainTakesItsTurnBehindTheOthers) {
    journal_ = OpenJournal(4);
    first_wait_ = std::chrono::milliseconds(1000);
    longest_wait_ = std::chrono::milliseconds(1000);
    file_receiver_->FailNext(1, logic::kCdnPackNoRetriesLeft);
    message::tq_MsgItem a = FileItem(1, 15, "a.bin", ServeFile("a bytes"));
    a.set_chatid("{chat-1}");
    AddInbox(a);
    AddInbox(Text(2, "{chat-1}", "a2"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() == 1; }));
    message::tq_MsgItem b = FileItem(3, 15, "b.bin", ServeFile("b bytes"));
    b.set_chatid("{chat-2}");
    AddInbox(b);
    FetchNow();
    // The bound takes c1's file; c1's text goes, then its next file waits.
    AddInbox(Text(4, "{chat-3}", "d"));
    message::tq_MsgItem c = FileItem(5, 15, "c.bin", ServeFile("c bytes"));
    c.set_chatid("{chat-1}");
    AddInbox(c);
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 2; }));
    Drain();
    EXPECT_EQ(file_receiver_->requests(), 1) << "downloads while the CDN is out";
    ASSERT_EQ(manager_->file_server_waits_ended(), 0u) << "the CDN's wait ended during the set-up";
    EXPECT_EQ(manager_->queued(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 4; }));
    std::vector<std::string> files;
    for (const SessionCall& call : session_->Delivered()) {
        if (call.kind == Kind::kFile) {
            files.push_back(call.file_content);
        }
    }
    EXPECT_EQ(files, (std::vector<std::string>{"b bytes", "c bytes"}));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-1}"), (std::vector<std::string>{"a2", "file:c bytes"}));
    EXPECT_EQ(CountLines(log_.Texts(),
                         "[MessageReceivingManager] Queue item exceeds max count. Discard message: 1."),
              1u);
}

// A conversation whose head's download failed alone waits its own backoff; the
// bound takes that head (the conversation is gone) and a later file in the
// same conversation fails alone too: the first head's wait ending does not cut
// the new one's short.
TEST_F(JournalReceivingTest, AnOwnBackoffIsNotCutShortByAnEarlierOnesEnd) {
    journal_ = OpenJournal(2);
    constexpr auto kStep = std::chrono::milliseconds(1500);
    first_wait_ = kStep;
    longest_wait_ = kStep;
    // Each request's time; the answer a 503 that waits for the request's gate.
    std::mutex mutex;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> asked;
    const auto failing = [&](const std::string& name, const std::shared_ptr<peer::AnswerGate>& gate) {
        const std::string path = "/alone/" + name;
        peer_.peer().router().SetHandler(path, [&, name, gate](const peer::RecordedRequest&) {
            std::lock_guard lock(mutex);
            asked[name].push_back(std::chrono::steady_clock::now());
            peer::Answer answer = peer::Answer::Status(503);
            answer.gate = gate;
            return answer;
        });
        return "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path;
    };
    std::uint64_t id = 0;
    // A file of c1 that fails alone: its 503 waits until another download
    // from Brel got through.
    const auto fail_alone = [&](const std::string& name) {
        auto gate = std::make_shared<peer::AnswerGate>();
        const auto failures = manager_ ? manager_->taliq_unreachable_failures() : 0;
        message::tq_MsgItem file = FileItem(++id, 20, name, failing(name, gate));
        file.set_chatid("{chat-1}");
        AddInbox(file);
        message::tq_MsgItem other = FileItem(++id, 20, "other.bin", ServeFile("other " + name));
        other.set_chatid("{chat-" + name + "}");
        AddInbox(other);
        if (!manager_) {
            StartManager();
        }
        const auto ended = manager_->deliveries_ended();
        FetchNow();
        ASSERT_TRUE(gate->WaitUntilWaiting(1, kGiveUp));
        // The other's delivery ended (its download counted as through) before
        // this one's answer comes.
        ASSERT_TRUE(WaitUntil([&] { return manager_->deliveries_ended() > ended; }));
        gate->Open();
        ASSERT_TRUE(WaitUntil([&] { return manager_->taliq_unreachable_failures() > failures; }));
    };
    fail_alone("first");
    const auto first_failed = std::chrono::steady_clock::now();
    // The bound takes it while it waits its step.
    AddInbox(Text(++id, "{chat-x}", "x"));
    AddInbox(Text(++id, "{chat-x}", "y"));
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] {
        return CountLines(log_.Texts(), "[MessageReceivingManager] Queue item exceeds max count. "
                                        "Discard message: 1.") == 1;
    }));
    // A third of its step later, c1 is made again by a file failing alone too.
    std::this_thread::sleep_until(first_failed + kStep / 3);
    fail_alone("second");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return asked["second"].size() >= 2;
    }));
    std::lock_guard lock(mutex);
    const auto& second = asked["second"];

    // Its retry comes a whole step after its failure at the earliest.
    EXPECT_GE(second[1] - second[0], kStep)
        << "retried after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(second[1] - second[0]).count() << " ms";
}

constexpr const char* kWaitsForTheFileLine =
    "[MessageReceivingManager] The message journal cannot be read yet and may hold messages the "
    "last run did not deliver: no messages are fetched until it opens, so those go first.";

// A journal busy at the start (another program holds it) that the last run
// left holding messages it had not delivered, with more of their
// conversations waiting at Taliq, beyond memory's bounds: nothing is fetched
// while the file cannot be read, however often a push asks (one line says
// why); once it opens, each conversation gets what the file held first, then
// what Taliq gave meanwhile, fetched from the id the file holds although
// "Config.cfg" stayed behind it, each once.
TEST_F(JournalReceivingTest, WhileTheFileMayHoldOlderMessagesNothingIsFetched) {
    std::map<std::string, std::vector<std::string>> expected;
    std::vector<logic::JournalEntry> entries;
    for (std::uint64_t id = 1; id <= 7; ++id) {
        const std::string chat = id == 7 ? "{chat-b}" : "{chat-a}";
        entries.push_back(Entry(id, chat, "old" + std::to_string(id)));
        expected[chat].push_back("old" + std::to_string(id));
    }
    ASSERT_TRUE(OpenJournal()->RecordFetched(entries, 7));
    // A run killed before "Config.cfg" took the file's id.
    config_->SetLocalMaxMessageId(3);
    auto holder = HoldJournal();
    max_items_in_memory_ = 4;
    max_conversation_items_ = 3;
    for (std::uint64_t id = 8; id <= 14; ++id) {
        const std::string chat = id == 14 ? "{chat-b}" : "{chat-a}";
        AddInbox(Text(id, chat, "new" + std::to_string(id)));
        expected[chat].push_back("new" + std::to_string(id));
    }
    StartManager(std::chrono::milliseconds(5));
    PushWhileHeld(8);
    PushWhileHeld(14);
    // The fetch timer's turns come and go too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Drain();
    EXPECT_TRUE(FetchWindows().empty());
    EXPECT_TRUE(session_->Delivered().empty());
    const auto lines = log_.Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kWaitsForTheFileLine)), 1);

    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() >= 14 && manager_->queued() == 0; }));
    Drain();
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), expected["{chat-a}"]);
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-b}"), expected["{chat-b}"]);
    EXPECT_EQ(session_->Delivered().size(), 14u);
    ASSERT_FALSE(FetchWindows().empty());
    EXPECT_EQ(FetchWindows().front().first, 8u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
    EXPECT_EQ(journal_->LastReceivedId(), 14u);
}

// A journal busy at the start that the last run, stopped, left holding
// nothing to deliver: the lists go on from memory meanwhile, fetched from the
// id the file holds (its mark says so although "Config.cfg" stayed behind),
// and once it opens what memory took is written into it.
TEST_F(JournalReceivingTest, WhileAFileLeftEmptyIsHeldTheListsGoOnFromMemory) {
    ASSERT_TRUE(OpenJournal()->RecordFetched({}, 5));
    config_->SetLocalMaxMessageId(2);
    auto holder = HoldJournal();
    session_->RefuseAll(true);
    session_->SetRefusalCode(logic::kKeltoSessionNotReady);
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    AddInbox(Text(6, "{chat-b}", "taken from memory"));
    StartManager();
    // A push of the next id past the file's.
    const auto answered = manager_->fetches_answered();
    listener_->Push(6);
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() > answered; }));
    EXPECT_EQ(FetchWindows(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{6, 505}}));
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    ASSERT_TRUE(WaitUntil([&] { return journal_->Count(logic::JournalDirection::kToKelto) == 1; }));
    EXPECT_EQ(journal_->LastReceivedId(), 6u);
    session_->RefuseAll(false);
    session_->ReportReady();
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() == 1 && manager_->queued() == 0; }));
    Drain();
    EXPECT_EQ(session_->Delivered().size(), 1u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
    EXPECT_FALSE(test::AnyLineContains(log_.Texts(), "cannot be read yet"));
}

// Two runs in a row whose journal opens late (another writer holds it). The
// first fetches from the stored id in memory; once the journal holds the id
// memory got to, "Config.cfg" has it too, never before: the second run, its
// journal late again, fetches on from there and delivers nothing twice.
// Either the file opens and takes the id at once, or it opens on a full disk
// and takes it, with what KELTO has not taken yet, only at the stop.
TEST_F(JournalReceivingTest, AnIdTheJournalTookAtALateOpenIsWhereTheNextLateRunFetchesFrom) {
    for (const bool full_disk : {false, true}) {
        SCOPED_TRACE(full_disk ? "kept at the stop after a full disk" : "taken at the open");
        NextCase();
        std::optional<test::SmallDisk> disk;
        logic::MessageJournalOptions on_disk;
        on_disk.file = dir_.path() / "journal" / "MessageJournal.db";
        if (full_disk) {
            disk.emplace(dir_.path() / "disk", "2m");
            if (!disk->mounted()) {
                GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
            }
            on_disk.file = dir_.path() / "disk" / "journal" / "MessageJournal.db";
            on_disk.reserve_bytes = 0;
            on_disk.log_room = 0;
        }
        std::filesystem::remove_all(on_disk.file.parent_path());
        ASSERT_TRUE(logic::MessageJournal::Open(on_disk)->RecordFetched({}, 13));
        config_->SetLocalMaxMessageId(13);
        peer_.cgi().ClearRecords();
        for (std::uint64_t id = 14; id <= 16; ++id) {
            AddInbox(Text(id, "{chat-a}", "m" + std::to_string(id)));
        }
        first_wait_ = std::chrono::hours(1);
        longest_wait_ = std::chrono::hours(1);

        // The first run: memory takes 14 to 16; KELTO delivers them, or
        // (full disk) is not ready.
        auto holder = HoldJournal(on_disk);
        if (full_disk) {
            session_->SetRefusalCode(logic::kKeltoSessionNotReady);
            session_->RefuseAll(true);
        }
        StartManager();
        FetchNow();
        if (full_disk) {
            ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
        } else {
            ASSERT_TRUE(WaitForDeliveries(3));
        }
        Drain();
        {
            // The file opens; its adoption runs once the disk is full.
            HeldThread receive_thread(Threads()->receive_message_thread);
            holder.reset();
            ASSERT_TRUE(journal_->TryReopen());
            if (full_disk) {
                disk->Fill();
            }
        }
        ASSERT_TRUE(WaitUntil(
            [&] { return !journal_->AwaitingAdoption(logic::JournalDirection::kToKelto); }));
        Drain();
        if (full_disk) {
            ASSERT_EQ(journal_->LastReceivedId(), 13u) << "the disk never filled";
            EXPECT_EQ(config_->GetLocalMaxMessageId(), 13u) << "ahead of the journal";
            disk->Free();
            manager_->KeepForStop();
        }
        ASSERT_EQ(journal_->LastReceivedId(), 16u);
        EXPECT_EQ(config_->GetLocalMaxMessageId(), 16u);
        const auto first_run = session_->Delivered();
        EndManager();

        // The second run: late again, KELTO ready.
        session_ = std::make_shared<FakeKeltoSession>();
        holder = HoldJournal(on_disk);
        peer_.cgi().ClearRecords();
        StartManager();
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> from_the_files_id = {{17, 516}};
        if (full_disk) {
            // The file holds what KELTO did not take: nothing is fetched
            // until it has been read.
            PushWhileHeld(17);
            Drain();
            EXPECT_TRUE(FetchWindows().empty());
        } else {
            FetchNow();
            EXPECT_EQ(FetchWindows(), from_the_files_id);
        }
        holder.reset();
        ASSERT_TRUE(journal_->TryReopen());
        ASSERT_TRUE(WaitUntil(
            [&] { return !journal_->AwaitingAdoption(logic::JournalDirection::kToKelto); }));
        Drain();
        ASSERT_TRUE(WaitForDeliveries(full_disk ? 3 : 0));
        ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() >= 1; }));
        Drain();
        EXPECT_EQ(FetchWindows(), from_the_files_id);
        std::vector<std::string> delivered = TextsIn(first_run, "{chat-a}");
        for (const std::string& text : TextsIn(session_->Delivered(), "{chat-a}")) {
            delivered.push_back(text);
        }
        EXPECT_EQ(delivered, (std::vector<std::string>{"m14", "m15", "m16"}));
        EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
        EndManager();
        disk.reset();
    }
}

// A run whose journal another program holds from start to stop, after a
// run that left it holding nothing to deliver (its mark, id 5). Without its
// file the run keeps how far KELTO has taken in "Config.cfg", where the next
// run reads it: up to the first text KELTO has not taken, never past it (a
// kill meanwhile has the next run fetch the list again, losing nothing),
// and the stop delivers what memory holds before KELTO's application ends,
// or, KELTO away, leaves the position before the first it did not take. The
// next run, its file open, delivers each text once.
TEST_F(JournalReceivingTest, WithoutItsFileARunKeepsHowFarKeltoHasTakenForTheNextRun) {
    enum class End { kStopAfterDelivering, kStopWithTextsQueued, kStopWithKeltoAway, kKill };
    struct Case {
        const char* name;
        End end;
        // The position "Config.cfg" holds as the run ends (past the id the
        // mark left), the first the next run fetches after it.
        std::uint64_t position;
    };
    const Case cases[] = {
        {"stopped once KELTO took everything", End::kStopAfterDelivering, 4},
        {"stopped with texts queued, KELTO answering", End::kStopWithTextsQueued, 4},
        {"stopped with KELTO away", End::kStopWithKeltoAway, 2},
        {"killed with a list KELTO has not taken", End::kKill, 2},
    };
    std::uint64_t base = 0;
    // KELTO away through a stop: its one try at once, then the wait is over.
    stop_wait_ = std::chrono::milliseconds(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids of their own for each case: the peer's inbox keeps the others'.
        base += 100;
        const auto id = [&](std::uint64_t n) { return base + n; };
        const auto text = [&](std::uint64_t n) { return "m" + std::to_string(id(n)); };
        NextCase();
        journal_.reset();
        std::filesystem::remove_all(dir_.path() / "journal");
        peer_.cgi().ClearRecords();
        ASSERT_TRUE(OpenJournal()->RecordFetched({}, id(0)));
        config_->SetLocalMaxMessageId(id(0));
        first_wait_ = std::chrono::hours(1);
        longest_wait_ = std::chrono::hours(1);
        max_concurrent_ = 1;
        auto holder = HoldJournal();
        StartManager();
        // One list KELTO takes whole: the position follows it.
        AddInbox(Text(id(1), "{chat-a}", text(1)));
        AddInbox(Text(id(2), "{chat-b}", text(2)));
        listener_->Push(id(1));
        ASSERT_TRUE(WaitForDeliveries(2));
        Drain();
        EXPECT_EQ(config_->GetLocalMaxMessageId(), id(2));
        // The next list, texts of two more conversations.
        AddInbox(Text(id(3), "{chat-a}", text(3)));
        AddInbox(Text(id(4), "{chat-c}", text(4)));
        const auto answered = manager_->fetches_answered();
        std::optional<HeldThread> kelto;
        if (c.end == End::kStopWithTextsQueued) {
            // KELTO's calls wait on their thread: one delivery under way,
            // the other queued behind it when the stop comes.
            kelto.emplace(ui_thread_);
        } else if (c.end != End::kStopAfterDelivering) {
            session_->SetRefusalCode(logic::kKeltoSessionNotReady);
            session_->RefuseAll(true);
        }
        listener_->Push(id(3));
        ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() > answered; }));
        if (c.end == End::kStopAfterDelivering) {
            ASSERT_TRUE(WaitForDeliveries(4));
        } else if (c.end != End::kStopWithTextsQueued) {
            ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
        }
        if (c.end != End::kStopWithTextsQueued) {
            Drain();
        }
        if (c.end != End::kStopAfterDelivering) {
            EXPECT_EQ(config_->GetLocalMaxMessageId(), id(2)) << "before KELTO took the list";
        }
        if (c.end == End::kKill) {
            // Gone without its stop: what a kill leaves.
            manager_.reset();
            Drain();
            manager_ = nullptr;
        } else {
            manager_->Stop();
            if (kelto) {
                kelto->Release();
                ASSERT_TRUE(WaitUntil([&] { return manager_->delivering() == 0; }));
                EXPECT_EQ(manager_->queued(), 1u) << "nothing starts once stopped";
            }
            manager_->HandOnForStop();
            manager_->KeepForStop();
        }
        EXPECT_EQ(config_->GetLocalMaxMessageId(), id(c.position));
        const auto first_run = session_->Delivered();
        if (c.end == End::kStopWithKeltoAway) {
            EXPECT_TRUE(test::AnyLineContains(
                log_.Texts(), "were not delivered before the stop: the next run fetches them "
                              "again from message " + std::to_string(id(3))));
        }
        if (manager_) {
            EndManager();
        }
        journal_.reset();

        // The next run: its file opens, KELTO answers.
        holder.reset();
        session_ = std::make_shared<FakeKeltoSession>();
        journal_ = OpenJournal();
        peer_.cgi().ClearRecords();
        StartManager();
        const auto before = manager_->fetches_answered();
        listener_->Push(id(5));
        ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() > before; }));
        ASSERT_TRUE(WaitForDeliveries(4 - c.position));
        Drain();
        ASSERT_FALSE(FetchWindows().empty());
        EXPECT_EQ(FetchWindows().front().first, id(c.position) + 1);
        std::multiset<std::string> delivered;
        for (const auto& run : {first_run, session_->Delivered()}) {
            for (const auto& call : run) {
                delivered.insert(call.text);
            }
        }
        EXPECT_EQ(delivered, (std::multiset<std::string>{text(1), text(2), text(3), text(4)}));
        EndManager();
    }
}

// A list {a1, b2, a3} of two conversations while no journal keeps it (the
// file held by another program, or no journal): KELTO takes a1 and a3 and
// refuses b2 until it waits for the next list. A stop tries b2 again within
// its wait: taken then, nothing comes again and nothing is lost; still
// refused, or KELTO away then back within the wait, the position is left
// before b2 and the next run fetches it (a3 after it may come again), with
// the journal off too. A kill while the file is held leaves the position
// before b2, not before the list: a1 never comes twice.
TEST_F(JournalReceivingTest, AStopDeliversWhatWaitsAndLeavesWithTaliqOnlyWhatKeltoDidNotTake) {
    enum class End { kStopKeltoTakes, kStopStillRefused, kStopKeltoBackWithinTheWait, kKill };
    struct Case {
        const char* name;
        bool file_held;  // else no journal
        End end;
        // "Config.cfg" as the run ends, and how often the two runs
        // delivered a3.
        std::uint64_t position;
        std::size_t a3_times;
    };
    const Case cases[] = {
        {"file held, stopped, KELTO takes b2", true, End::kStopKeltoTakes, 3, 1},
        {"file held, stopped, b2 still refused", true, End::kStopStillRefused, 1, 2},
        {"file held, stopped, KELTO back within the wait", true, End::kStopKeltoBackWithinTheWait,
         3, 1},
        {"file held, killed", true, End::kKill, 1, 2},
        {"no journal, stopped, KELTO takes b2", false, End::kStopKeltoTakes, 3, 1},
        {"no journal, stopped, b2 still refused", false, End::kStopStillRefused, 1, 2},
        {"no journal, stopped, KELTO back within the wait", false,
         End::kStopKeltoBackWithinTheWait, 3, 1},
    };
    std::uint64_t base = 0;
    stop_wait_ = std::chrono::milliseconds(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 100;
        const auto id = [&](std::uint64_t n) { return base + n; };
        NextCase();
        journal_.reset();
        std::filesystem::remove_all(dir_.path() / "journal");
        peer_.cgi().ClearRecords();
        config_->SetLocalMaxMessageId(id(0));
        std::unique_ptr<test::JournalFileHolder> holder;
        if (c.file_held) {
            ASSERT_TRUE(OpenJournal()->RecordFetched({}, id(0)));
            holder = HoldJournal();
        }
        first_wait_ = std::chrono::milliseconds(100);
        longest_wait_ = std::chrono::hours(1);
        max_concurrent_ = 1;
        StartManager();
        const std::string a1 = "a1-" + std::to_string(base);
        const std::string b2 = "b2-" + std::to_string(base);
        const std::string a3 = "a3-" + std::to_string(base);
        session_->RefuseText(b2, static_cast<std::int32_t>(0x80004005));
        AddInbox(Text(id(1), "{chat-a}", a1));
        AddInbox(Text(id(2), "{chat-b}", b2));
        AddInbox(Text(id(3), "{chat-a}", a3));
        FetchNow();
        ASSERT_TRUE(WaitUntil([&] {
            return TextsIn(session_->Delivered(), "{chat-a}").size() == 2 &&
                   manager_->queued_in_negative_retry() == 1 && manager_->delivering() == 0;
        }));
        Drain();
        if (c.file_held) {
            EXPECT_EQ(config_->GetLocalMaxMessageId(), id(1)) << "up to the first untaken";
        }
        if (c.end == End::kKill) {
            manager_.reset();
            Drain();
        } else {
            if (c.end == End::kStopKeltoTakes) {
                session_->AcceptText(b2);
            } else if (c.end == End::kStopKeltoBackWithinTheWait) {
                session_->AcceptText(b2);
                session_->SetRefusalCode(logic::kKeltoSessionNotReady);
                session_->RefuseAll(true);
            }
            const std::size_t calls = session_->CallCount();
            manager_->Stop();
            auto stop = std::async(std::launch::async, [&] { manager_->HandOnForStop(); });
            if (c.end == End::kStopKeltoBackWithinTheWait) {
                // Its one try at once finds KELTO away; the next step takes it.
                ASSERT_TRUE(WaitUntil([&] { return session_->CallCount() > calls; }));
                session_->RefuseAll(false);
            }
            ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            stop.get();
            manager_->KeepForStop();
        }
        EXPECT_EQ(config_->GetLocalMaxMessageId(), id(c.position));
        const auto first_run = session_->Delivered();
        if (manager_) {
            EndManager();
        }
        journal_.reset();

        // The next run: the file open (or still no journal), KELTO answers.
        holder.reset();
        session_ = std::make_shared<FakeKeltoSession>();
        if (c.file_held) {
            journal_ = OpenJournal();
        }
        peer_.cgi().ClearRecords();
        StartManager();
        FetchNow();
        ASSERT_TRUE(WaitForDeliveries(3 - c.position));
        Drain();
        EXPECT_EQ(FetchWindows().front().first, id(c.position) + 1);
        std::multiset<std::string> delivered;
        for (const auto& run : {first_run, session_->Delivered()}) {
            for (const auto& call : run) {
                delivered.insert(call.text);
            }
        }
        std::multiset<std::string> expected{a1, b2, a3};
        if (c.a3_times == 2) {
            expected.insert(a3);
        }
        EXPECT_EQ(delivered, expected);
        EndManager();
    }
}

// A text Taliq sends without an id (x, its list's first, before a2 and, in
// some cases, c3) is tried at a stop like any other, and hides no place the
// next run fetches from. KELTO refuses x (and c3) until the stop; then it
// takes them, or still refuses them. The file held or no journal: x goes at
// the stop when KELTO takes it, also when it is all memory holds; refused
// through the stop, the next run fetches again from c3, which comes then,
// and the line says what came without an id. No line names a message 0.
TEST_F(JournalReceivingTest, AStopTriesATextWithoutAnIdLikeAnyOtherAndItHidesNoPlace) {
    struct Case {
        const char* name;
        bool file_held;  // else no journal
        bool with_c3;
        bool kelto_takes_at_the_stop;
        // The stop's line, after the count; none when KELTO took everything.
        const char* line;
    };
    const char* const lost_without_id =
        "were not delivered before the stop and are lost with it: they came without an id, so "
        "no fetch gives them again.";
    const char* const again_from_c3 =
        "were not delivered before the stop: the next run fetches them again from message ";
    const Case cases[] = {
        {"file held, x alone, KELTO takes it at the stop", true, false, true, nullptr},
        {"file held, x alone, still refused", true, false, false, lost_without_id},
        {"file held, x and c3, still refused", true, true, false, again_from_c3},
        {"no journal, x alone, KELTO takes it at the stop", false, false, true, nullptr},
        {"no journal, x and c3, KELTO takes them at the stop", false, true, true, nullptr},
        {"no journal, x and c3, still refused", false, true, false, again_from_c3},
    };
    std::uint64_t base = 0;
    stop_wait_ = std::chrono::milliseconds(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 100;
        const auto id = [&](std::uint64_t n) { return base + n; };
        NextCase();
        journal_.reset();
        std::filesystem::remove_all(dir_.path() / "journal");
        peer_.cgi().ClearRecords();
        config_->SetLocalMaxMessageId(id(0));
        std::unique_ptr<test::JournalFileHolder> holder;
        if (c.file_held) {
            ASSERT_TRUE(OpenJournal()->RecordFetched({}, id(0)));
            holder = HoldJournal();
        }
        first_wait_ = std::chrono::milliseconds(100);
        longest_wait_ = std::chrono::hours(1);
        StartManager();
        const std::string x = "x-" + std::to_string(base);
        const std::string a2 = "a2-" + std::to_string(base);
        const std::string c3 = "c3-" + std::to_string(base);
        for (const std::string& refused : {x, c3}) {
            session_->RefuseText(refused, static_cast<std::int32_t>(0x80004005));
        }
        message::tq_MsgItem without_id = Text(id(1), "{chat-b}", x);
        without_id.clear_msg_id();
        peer_.cgi().AddInboxMessageAt(id(1), without_id);
        AddInbox(Text(id(2), "{chat-a}", a2));
        if (c.with_c3) {
            AddInbox(Text(id(3), "{chat-c}", c3));
        }
        const std::size_t refused = c.with_c3 ? 2 : 1;
        FetchNow();
        ASSERT_TRUE(WaitUntil([&] {
            return TextsIn(session_->Delivered(), "{chat-a}").size() == 1 &&
                   manager_->queued_in_negative_retry() == refused && manager_->delivering() == 0;
        }));
        Drain();
        if (c.kelto_takes_at_the_stop) {
            session_->AcceptText(x);
            session_->AcceptText(c3);
        }
        manager_->Stop();
        manager_->HandOnForStop();
        manager_->KeepForStop();
        // Past what KELTO took, up to c3 when it took that.
        EXPECT_EQ(config_->GetLocalMaxMessageId(),
                  id(c.with_c3 && c.kelto_takes_at_the_stop ? 3 : 2));
        const auto first_run = session_->Delivered();
        EndManager();
        journal_.reset();
        const auto lines = log_.TextsSoFar();
        EXPECT_FALSE(test::AnyLineContains(lines, "from message 0")) << ::testing::PrintToString(lines);
        if (c.line) {
            std::string said = std::to_string(refused) +
                               (c.file_held ? " messages taken while the message journal could "
                                              "not be read "
                                            : " messages taken with no message journal ") +
                               c.line;
            if (c.with_c3) {
                said += std::to_string(id(3)) +
                        ", with those after it that were; 1 of them came without an id";
            }
            EXPECT_TRUE(test::AnyLineContains(lines, said))
                << said << "\n" << ::testing::PrintToString(lines);
        }

        // The next run: the file open (or still no journal), KELTO answers.
        holder.reset();
        session_ = std::make_shared<FakeKeltoSession>();
        if (c.file_held) {
            journal_ = OpenJournal();
        }
        peer_.cgi().ClearRecords();
        StartManager();
        FetchNow();
        const bool c3_again = c.with_c3 && !c.kelto_takes_at_the_stop;
        ASSERT_TRUE(WaitForDeliveries(c3_again ? 1 : 0));
        Drain();
        std::multiset<std::string> delivered;
        for (const auto& run : {first_run, session_->Delivered()}) {
            for (const auto& call : run) {
                delivered.insert(call.text);
            }
        }
        // Refused through the stop, x has no place to be fetched again from.
        std::multiset<std::string> expected{a2};
        if (c.kelto_takes_at_the_stop) {
            expected.insert(x);
        }
        if (c.with_c3) {
            expected.insert(c3);
        }
        EXPECT_EQ(delivered, expected);
        EndManager();
    }
}

// Texts the journal holds when it is switched off (MessageJournal 0) wait in
// it; the run without it fetches on and moves "Config.cfg". Once it is on
// again its texts go first, and the fetches go on from where the run without
// it got to: nothing that run delivered comes again.
TEST_F(JournalReceivingTest, TextsLeftInTheJournalGoFirstWhenItIsOnAgainAndNothingComesTwice) {
    ASSERT_TRUE(OpenJournal()->RecordFetched(
        {Entry(1, "{chat-a}", "m1"), Entry(2, "{chat-a}", "m2")}, 2));
    config_->SetLocalMaxMessageId(2);
    // Without the journal.
    AddInbox(Text(3, "{chat-b}", "m3"));
    AddInbox(Text(4, "{chat-b}", "m4"));
    StartManager();
    FetchNow();
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 4u);
    const auto without = session_->Delivered();
    EndManager();
    // On again.
    session_ = std::make_shared<FakeKeltoSession>();
    journal_ = OpenJournal();
    peer_.cgi().ClearRecords();
    StartManager();
    ASSERT_TRUE(WaitForDeliveries(2));
    const auto before = manager_->fetches_answered();
    listener_->Push(5);
    ASSERT_TRUE(WaitUntil([&] { return manager_->fetches_answered() > before; }));
    Drain();
    EXPECT_EQ(FetchWindows(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 504}}));
    EXPECT_EQ(TextsIn(without, "{chat-b}"), (std::vector<std::string>{"m3", "m4"}));
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(TextsIn(session_->Delivered(), "{chat-b}").empty());
    EXPECT_EQ(journal_->LastReceivedId(), 4u);
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 4u);
}

// The file holds a conversation's older messages when the run starts with
// another program holding it; it opens on a full disk. Nothing was fetched
// while it was held; once it opens its own go first, and the newer ones wait
// at Taliq until the disk has room (the fetch's list cannot be kept before),
// then follow: in order, each once.
TEST_F(JournalReceivingTest, AFileThatOpensLateOnAFullDiskGivesItsOwnFirstAndTheRestWaitForRoom) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    const auto on_disk =
        LeftOnSmallDisk({Entry(1, "{chat-a}", "old1"), Entry(2, "{chat-a}", "old2")}, 2);
    journal_retry_period_ = std::chrono::milliseconds(50);
    AddInbox(Text(3, "{chat-a}", "new3"));
    AddInbox(Text(4, "{chat-a}", "new4"));
    auto holder = HoldJournal(on_disk);
    StartManager();
    PushWhileHeld(4);
    Drain();
    EXPECT_TRUE(FetchWindows().empty());
    ASSERT_TRUE(OpenOnAFullDisk(std::move(holder), disk));
    ASSERT_TRUE(WaitUntil([&] { return session_->Delivered().size() >= 2; }));
    Drain();
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), (std::vector<std::string>{"old1", "old2"}));
    EXPECT_TRUE(journal_->IsShort()) << "the disk never filled";
    disk.Free();
    ASSERT_TRUE(WaitUntil([&] {
        return session_->Delivered().size() >= 4 && manager_->queued() == 0 &&
               manager_->delivering() == 0;
    }));
    Drain();
    EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"),
              (std::vector<std::string>{"old1", "old2", "new3", "new4"}));
    EXPECT_EQ(session_->Delivered().size(), 4u);
    EXPECT_EQ(journal_->Count(logic::JournalDirection::kToKelto), 0u);
    EXPECT_EQ(journal_->LastReceivedId(), 4u);
    EXPECT_EQ(config_->GetLocalMaxMessageId(), 4u);
}

// Memory took a list while another writer held the file and holds nothing
// of it by the time the file opens on a full disk (it delivered all, or the
// list held commands only): only the id it reached is ahead of the file.
// Once the disk has room the journal timer writes it, with no list to carry
// it, so a kill then would not have Taliq give the list again; "Config.cfg"
// follows.
TEST_F(JournalReceivingTest, AnIdALateOpenCouldNotWriteReachesTheFileWithoutANewList) {
    struct Case {
        const char* name;
        bool texts;
    };
    std::uint64_t stored = 0;
    for (const Case& c : {Case{"all delivered", true}, Case{"commands only", false}}) {
        SCOPED_TRACE(c.name);
        NextCase();
        // Ids of the case's own: the peer's inbox keeps the last case's.
        stored += 10;
        test::SmallDisk disk(dir_.path() / "disk", "2m");
        if (!disk.mounted()) {
            GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
        }
        const auto on_disk = LeftOnSmallDisk({}, stored);
        journal_retry_period_ = std::chrono::milliseconds(50);
        for (std::uint64_t id = stored + 1; id <= stored + 3; ++id) {
            AddInbox(c.texts ? Text(id, "{chat-a}", "m" + std::to_string(id))
                             : CommandItem(id, 50000));
        }
        auto holder = HoldJournal(on_disk);
        StartManager();
        FetchNow();
        ASSERT_TRUE(WaitForDeliveries(c.texts ? 3 : 0));
        Drain();
        ASSERT_EQ(session_->Delivered().size(), c.texts ? 3u : 0u);
        ASSERT_TRUE(OpenOnAFullDisk(std::move(holder), disk));
        ASSERT_EQ(journal_->LastReceivedId(), stored) << "the disk never filled";
        disk.Free();
        // Asserted: the next case would only wait out the same bound again.
        ASSERT_TRUE(WaitUntil([&] {
            auto crashed = CopyOfJournal(on_disk.file.parent_path());
            return crashed && crashed->LastReceivedId() == stored + 3;
        })) << "a kill would have Taliq give the list again";
        Drain();
        EXPECT_EQ(logic::ConfigManager(config_dir()).GetLocalMaxMessageId(), stored + 3);
        EndManager();
    }
}

// Memory's messages a late open on a full disk could not write are kept at
// the stop, once the disk has room, into a file at its bound: what the bound
// takes for them (the oldest) goes with its line, and the next run delivers
// the rest. Each message is delivered or has its one line. The run before
// left the file holding nothing to deliver, so memory fetched while it was
// held.
TEST_F(JournalReceivingTest, WhatTheBoundTakesForMessagesKeptAtTheStopGoesWithItsLine) {
    test::SmallDisk disk(dir_.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    const auto on_disk = LeftOnSmallDisk({}, 0, 4);
    // Only the stop writes them.
    journal_retry_period_ = std::chrono::hours(1);
    for (std::uint64_t id = 1; id <= 6; ++id) {
        AddInbox(Text(id, "{chat-a}", "m" + std::to_string(id)));
    }
    ASSERT_TRUE(HeldWhileKeltoIsNotReadyThenOpenOnAFullDisk(on_disk, disk));
    ASSERT_EQ(journal_->LastReceivedId(), 0u) << "the disk never filled";
    disk.Free();
    manager_->Stop();
    Drain();
    manager_->KeepForStop();
    ASSERT_EQ(journal_->LastReceivedId(), 6u) << "the stop kept nothing";
    std::vector<SessionCall> delivered = session_->Delivered();
    EndManager();

    // The next run, KELTO ready, delivers what the file holds.
    session_ = std::make_shared<FakeKeltoSession>();
    journal_ = logic::MessageJournal::Open(on_disk);
    StartManager();
    ASSERT_TRUE(WaitUntil([&] {
        return journal_->Count(logic::JournalDirection::kToKelto) == 0 &&
               manager_->queued() == 0 && manager_->delivering() == 0;
    }));
    for (const SessionCall& call : session_->Delivered()) {
        delivered.push_back(call);
    }
    EndManager();
    const auto texts = TextsIn(delivered, "{chat-a}");
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    const auto lines = log_.Texts();
    std::size_t discarded = 0;
    for (std::uint64_t id = 1; id <= 6; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(CountLines(texts, "m" + std::to_string(id)) + CountLines(lines, DiscardLine(id)),
                  1u);
        discarded += CountLines(lines, DiscardLine(id));
    }
    EXPECT_EQ(discarded, 2u) << "the bound of 4 took none";
}

// Items read back while their conversation is at its bound in memory: those
// read past the bound wait in the journal and come in their turn; and if the
// journal's bound takes one meanwhile, it goes with its line.
TEST_F(JournalReceivingTest, AnItemReadBackPastItsBoundIsDeliveredInTurnOrDiscardedWithItsLine) {
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "delivered");
        NextCase();
        std::filesystem::remove_all(dir_.path() / "journal");
        std::vector<logic::JournalEntry> entries;
        for (std::uint64_t id = 1; id <= 6; ++id) {
            entries.push_back(Entry(id, "{chat-a}", "m" + std::to_string(id)));
        }
        ASSERT_TRUE(OpenJournal(6)->RecordFetched(entries, 6));
        journal_ = OpenJournal(6);
        config_->SetLocalMaxMessageId(6);
        max_conversation_items_ = 2;
        first_wait_ = std::chrono::hours(1);
        longest_wait_ = std::chrono::hours(1);
        session_->SetRefusalCode(logic::kKeltoSessionNotReady);
        session_->RefuseAll(true);
        StartManager();
        ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
        Drain();
        std::vector<std::string> expected = {"m1", "m2", "m3", "m4", "m5", "m6"};
        if (discard) {
            // The other direction's write takes the three oldest: two in
            // memory, the third read past its conversation's bound.
            logic::JournalEntry to_taliq;
            to_taliq.conversation = "c";
            to_taliq.payload = "x";
            journal_->Record(logic::JournalDirection::kToTaliq, {to_taliq, to_taliq, to_taliq});
            Drain();
            expected.erase(expected.begin(), expected.begin() + 3);
        }
        session_->RefuseAll(false);
        session_->ReportReady();
        ASSERT_TRUE(WaitUntil([&] {
            return session_->Delivered().size() >= expected.size() && manager_->queued() == 0 &&
                   manager_->delivering() == 0;
        }));
        Drain();
        EXPECT_EQ(TextsIn(session_->Delivered(), "{chat-a}"), expected);
        manager_->Stop();
        Drain();
        manager_.reset();
        journal_.reset();
    }
    // The lines of the pass that discarded, one each.
    const auto lines = log_.Texts();
    for (int id = 1; id <= 3; ++id) {
        EXPECT_EQ(CountLines(lines, "[MessageReceivingManager] Queue item exceeds max count. "
                                    "Discard message: " + std::to_string(id) + "."),
                  1u)
            << id;
    }
}

// ---- Outages and refusals through the real KELTO session ---------------------------

// The receiving manager delivering through a KeltoMessageSession registered
// with the KELTO test peer, on the fixture's UIThread.
class KeltoPeerReceivingTest : public MessageReceivingManagerTest {
protected:
    void SetUp() override {
        MessageReceivingManagerTest::SetUp();
        platform::kelto::SdkSettings sdk;
        sdk.connect_to = {kelto_.ConnectTo()};
        platform::kelto::SetSdkSettings(sdk);
        logic::KeltoMessageSessionOptions options;
        // Restarts only when the test says so.
        options.restart_delay = std::chrono::hours(1);
        options.watchdog_period = std::chrono::hours(1);
        options.ui_thread = ui_thread_;
        options.logic_thread = Threads()->logic_thread;
        options.terminate = [](int) {};
        real_session_ = std::make_shared<logic::KeltoMessageSession>(options);
        ASSERT_TRUE(real_session_->Initialize());
        StartSessionOnUiThread();
        kelto_session_ = real_session_;
    }

    void TearDown() override {
        if (real_session_) {
            RunOnUiThread([&] { real_session_->Stop(); });
        }
        MessageReceivingManagerTest::TearDown();
        kelto_session_.reset();
        // Let go on the UIThread, where the SDK runs the session's events (an
        // echo of a delivery may still come): a sink destroyed on this thread
        // could be destroyed under a running event. The service lets go of it
        // only after that thread has ended.
        RunOnUiThread([&] { real_session_.reset(); });
        Drain();
        platform::kelto::ResetSdkSettings();
    }

    template <typename Task>
    void RunOnUiThread(Task task) {
        std::promise<void> done;
        ui_thread_->Post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
    void StartSessionOnUiThread() {
        bool ready = false;
        RunOnUiThread([&] {
            real_session_->Start();
            ready = real_session_->ready();
        });
        ASSERT_TRUE(ready);
    }

    // Texts delivered into KELTO that start with `prefix`, in delivery order.
    std::vector<std::string> KeltoTexts(const std::string& prefix) const {
        std::vector<std::string> texts;
        for (const auto& delivery : kelto_.Deliveries()) {
            if (delivery.operation == "SendMessage" && delivery.arguments.size() > 3 &&
                delivery.arguments[3].text.rfind(prefix, 0) == 0) {
                texts.push_back(delivery.arguments[3].text);
            }
        }
        return texts;
    }


    peer::kelto::KeltoPeer kelto_;
    std::shared_ptr<logic::KeltoMessageSession> real_session_;
};

TEST_F(KeltoPeerReceivingTest, AnOutageKeepsTheOrderARefusalLetsTheOthersPass) {
    struct Case {
        const char* name;
        std::uint32_t code;
        int failures;
        bool outage;
    };
    const Case cases[] = {
        {"server unavailable", 0x800706BA, 4, true},
        {"no answer in time", 0x8001011F, 4, true},
        {"object disconnected", 0x80010108, 4, true},
        {"refused", 0x80004005, 3, false},
        {"refused, counted", 0xFFFFBAC3, 3, false},
    };
    StartManager();
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string(c.name) + ":";
        const std::string chat = "{chat-" + std::string(c.name) + "}";
        const auto outages = manager_->kelto_unreachable_failures();
        const auto ended = manager_->deliveries_ended();
        kelto_.FailNext("SendMessage", c.failures, static_cast<std::int32_t>(c.code));
        AddInbox(Text(++id, chat, prefix + "t1"));
        AddInbox(Text(++id, chat, prefix + "t2"));
        FetchNow();
        // Each failure, then the two deliveries.
        ASSERT_TRUE(WaitUntil([&] {
            return manager_->deliveries_ended() == ended + c.failures + 2 &&
                   manager_->delivering() == 0;
        }));
        EXPECT_EQ(manager_->queued(), 0u);
        if (c.outage) {
            // Tried until KELTO answered, in its place, counting nothing.
            EXPECT_EQ(manager_->kelto_unreachable_failures(), outages + c.failures);
            EXPECT_EQ(KeltoTexts(prefix), (std::vector<std::string>{prefix + "t1", prefix + "t2"}));
        } else {
            // Its immediate retries, then it goes to the back: the one behind
            // it passes first.
            EXPECT_EQ(manager_->kelto_unreachable_failures(), outages);
            EXPECT_EQ(KeltoTexts(prefix), (std::vector<std::string>{prefix + "t2", prefix + "t1"}));
        }
    }
    manager_->Stop();
    Drain();
    const auto lines = log_.Texts();
    // Only the refused ones go into negative retry: the two cases' t1.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Enter negateive retrying") != std::string::npos;
                            }),
              2);
}

TEST_F(KeltoPeerReceivingTest, TheApplicationRegisteredAgainEndsTheWaitAtOnce) {
    first_wait_ = std::chrono::hours(1);
    longest_wait_ = std::chrono::hours(1);
    StartManager();
    // KELTO stops the application: the session is not ready until it starts
    // again, so a delivery meets KELTO away.
    ASSERT_EQ(kelto_.StopApplication("TaliqPlugin", 1), 1);
    ASSERT_TRUE(WaitUntil([&] {
        bool ready = true;
        RunOnUiThread([&] { ready = real_session_->ready(); });
        return !ready;
    }));
    AddInbox(TextItem(1, "after the restart"));
    FetchNow();
    ASSERT_TRUE(WaitUntil([&] { return manager_->kelto_unreachable_failures() == 1; }));
    // The hour's wait is not what ends it.
    StartSessionOnUiThread();
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(KeltoTexts("after"), (std::vector<std::string>{"after the restart"}));
    EXPECT_EQ(manager_->kelto_retries(), 0u);
    // A message event ends the session's watchdog.
    const auto watchdog_armed = [&] {
        bool armed = false;
        RunOnUiThread([&] { armed = real_session_->watchdog_armed(); });
        return armed;
    };
    ASSERT_TRUE(watchdog_armed());
    kelto_.Write(peer::kelto::InstantMessage("bob", "alice", "{m}", peer::kelto::TextContent("x")));
    EXPECT_TRUE(WaitUntil([&] { return !watchdog_armed(); }));
}

}  // namespace
}  // namespace taliq::test
