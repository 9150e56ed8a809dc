#pragma once

// The message sender and sending manager against the Taliq test peer over
// real loopback sockets, with a real login, and small stand-ins for the
// managers built beside them: the KELTO message session (a test hands it
// messages), the file sending manager (uploads succeed, fail or wait as the
// test says) and the database monitor (the accounts a test sets).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/statistic/statistic_event.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread_manager.h"
#include "common/protocol/model/taliq_file.h"
#include "peers/taliq/answer_gate.h"
#include "peers/taliq/message/sent_message_service.h"
#include "service/login/login_fixture.h"
#include "service/managers/bridge_managers.h"
#include "service/message/model/kelto_message.h"
#include "service/message/sender/message_sending_manager.h"
#include "service/organization/model/kelto_records.h"
#include "service/result/result.h"
#include "support/wait.h"

namespace taliq::test {

// Runs what `thread` has queued, twice: a task may queue another.
inline void DrainThread(const std::shared_ptr<base::Thread>& thread) {
    for (int round = 0; round < 2; ++round) {
        std::promise<void> done;
        thread->Post([&] { done.set_value(); });
        done.get_future().wait();
    }
}

// Runs a task on `thread` that holds it until the returned promise is kept;
// returns once the task runs.
inline std::shared_ptr<std::promise<void>> HoldThread(const std::shared_ptr<base::Thread>& thread) {
    auto release = std::make_shared<std::promise<void>>();
    std::promise<void> holding;
    thread->Post([&holding, released = release->get_future().share()] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    return release;
}

// Delivers nothing into KELTO, as the null session.
class FakeMessageSession : public logic::NullKeltoMessageSession {
public:
    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    void AddListener(logic::KeltoMessageListener listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }
    // As the session hands on a KELTO message.
    void Deliver(const std::shared_ptr<model::KeltoMessage>& message) {
        std::vector<logic::KeltoMessageListener> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners = listeners_;
        }
        for (const auto& listener : listeners) {
            listener(message);
        }
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    std::mutex mutex_;
    std::vector<logic::KeltoMessageListener> listeners_;
};

// Uploads answer on the send-file thread: by default a success with a file id
// made from the file's name ("id-<name>"), the key "key-<name>", the type the
// real manager would give and no size; `answer` replaces that; while `hold`
// is set uploads wait for Release. An `upload` set takes every upload instead
// (a real uploader), and calls its callback once.
class FakeFileSendingManager : public logic::NullFileSendingManager {
public:
    using Answer = std::function<std::shared_ptr<logic::Result>(const model::KeltoFile&)>;
    using Upload =
        std::function<void(const std::shared_ptr<model::KeltoFile>&, logic::ResultCallback)>;

    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    void Send(const std::shared_ptr<model::KeltoFile>& file,
              logic::ResultCallback callback) override {
        Upload upload;
        {
            std::lock_guard lock(mutex_);
            ++uploads_;
            if (!upload_) {
                if (hold_) {
                    held_.push_back({file, std::move(callback)});
                    return;
                }
                Complete(file, std::move(callback));
                return;
            }
            upload = upload_;
        }
        upload(file, std::move(callback));
    }

    static std::shared_ptr<logic::Result> Success(const model::KeltoFile& file) {
        auto result = logic::MakeResult();
        const std::string name = base::WideToUtf8(file.fileName);
        result->SetValue(logic::kResultFileId, "id-" + name);
        result->SetValue(logic::kResultFileKey, "key-" + name);
        result->SetValue(logic::kResultFileType, file.kind == model::KeltoFile::kImage
                                                     ? model::TaliqFile::kCdnImage
                                                     : model::TaliqFile::kCdnFile);
        return result;
    }

    void SetAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    void SetUpload(Upload upload) {
        std::lock_guard lock(mutex_);
        upload_ = std::move(upload);
    }
    void SetHold(bool hold) {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    // Answers the held uploads, oldest first.
    void Release() {
        std::lock_guard lock(mutex_);
        for (auto& held : held_) {
            Complete(held.file, std::move(held.callback));
        }
        held_.clear();
    }
    int uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    struct Held {
        std::shared_ptr<model::KeltoFile> file;
        logic::ResultCallback callback;
    };

    // Called with the mutex held.
    void Complete(const std::shared_ptr<model::KeltoFile>& file, logic::ResultCallback callback) {
        auto result = answer_ ? answer_(*file) : Success(*file);
        base::ThreadManager::Instance()->send_file_thread->Post(
            [callback = std::move(callback), result] { callback(result); });
    }

    mutable std::mutex mutex_;
    Answer answer_;
    Upload upload_;
    bool hold_ = false;
    int uploads_ = 0;
    std::vector<Held> held_;
};

class FakeDatabaseMonitor : public logic::NullDatabaseMonitor {
public:
    void AddListener(std::function<void()> listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }
    logic::KeltoUserList GetAccounts() const override {
        std::lock_guard lock(mutex_);
        return users_;
    }

    // Installs the accounts (an excluded one is marked with a leading '!')
    // and tells the listeners, as a reload that changed the lists does.
    void Change(const std::vector<std::string>& accounts) {
        logic::KeltoUserList users;
        std::int32_t id = 0;
        for (const std::string& account : accounts) {
            auto user = std::make_shared<model::KeltoUser>();
            user->id = ++id;
            user->excluded = !account.empty() && account.front() == '!';
            user->account = base::Utf8ToWide(user->excluded ? account.substr(1) : account);
            users.push_back(std::move(user));
        }
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(mutex_);
            users_ = std::move(users);
            listeners = listeners_;
        }
        for (const auto& listener : listeners) {
            listener();
        }
    }

private:
    mutable std::mutex mutex_;
    logic::KeltoUserList users_;
    std::vector<std::function<void()>> listeners_;
};

// Steady time that only a test moves.
class ManualClock {
public:
    std::chrono::steady_clock::time_point Now() const {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
               std::chrono::nanoseconds(offset_.load());
    }
    void Advance(std::chrono::steady_clock::duration by) {
        offset_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
    }

private:
    std::atomic<std::int64_t> offset_{0};
};

inline std::shared_ptr<model::KeltoFile> MakeKeltoFile(const std::string& name,
                                                       std::int32_t kind = model::KeltoFile::kFile,
                                                       std::uint64_t size = 1234) {
    auto file = std::make_shared<model::KeltoFile>();
    file->fileId = base::Utf8ToWide("fid-" + name);
    file->key = u"store-key-0123456789";
    file->kind = kind;
    file->fileName = base::Utf8ToWide(name);
    file->fileSize = size;
    return file;
}

// An instant message of `sender` in `conversation` to `receivers` (joined by
// ';', as the SDK gives them).
inline std::shared_ptr<model::KeltoMessage> MakeKeltoMessage(
    const std::string& id, const std::string& conversation, const std::string& receivers,
    const std::string& text, std::vector<std::shared_ptr<model::KeltoFile>> files = {},
    const std::string& sender = "alice") {
    auto message = std::make_shared<model::KeltoMessage>();
    message->type = model::KeltoMessage::kInstantMessage;
    message->messageId = base::Utf8ToWide(id);
    message->conversationId = base::Utf8ToWide(conversation);
    message->sender = base::Utf8ToWide(sender);
    message->receivers = base::Utf8ToWide(receivers);
    message->text = base::Utf8ToWide(text);
    message->files = std::move(files);
    return message;
}

class SenderFixture : public LoginFixture {
protected:
    void SetUp() override {
        LoginFixture::SetUp();
        logic::StatisticCounters::TakeCounts();
    }

    void TearDown() override {
        if (manager_) {
            manager_->Stop();
        }
        // Every attempt has ended before the peer goes.
        if (manager_) {
            EXPECT_TRUE(WaitUntil([&] {
                auto counters = manager_->counters();
                return counters.attempts_finished == counters.attempts_started;
            }));
        }
        DrainThread(Threads()->send_message_thread);
        manager_.reset();
        login_.reset();
        LoginFixture::TearDown();
    }

    static void DrainSend() { DrainThread(Threads()->send_message_thread); }

    // Short periods, the manual clock; a message's lone failures count
    // however close together.
    logic::MessageSendingOptions Options() {
        logic::MessageSendingOptions options;
        options.tick_period = std::chrono::milliseconds(5);
        options.now = [this] { return clock_.Now(); };
        options.lone_failure_spacing = std::chrono::steady_clock::duration::zero();
        return options;
    }

    // Options() with the waits while a server is out of reach.
    logic::MessageSendingOptions RetryOptions(std::chrono::steady_clock::duration first,
                                              std::chrono::steady_clock::duration longest) {
        auto options = Options();
        options.unreachable_first_retry = first;
        options.unreachable_longest_retry = longest;
        return options;
    }

    // Initialized and started, not yet logged in, no accounts read.
    void MakeManager(logic::MessageSendingOptions options) {
        login_ = MakeLoginSession();
        manager_ = std::make_shared<logic::MessageSendingManager>(std::move(options));
        ASSERT_TRUE(manager_->Initialize(login_, message_session_, cgi_session_, files_,
                                         database_));
        manager_->Start();
    }
    void MakeManager() { MakeManager(Options()); }

    // Logs in (a real login at the peer) and waits until every queue has
    // been tried after it.
    void LogIn() {
        login_->Start();
        ASSERT_TRUE(WaitUntil([&] { return login_->IsLoggedIn(); }));
        DrainThread(Threads()->logic_thread);
        DrainSend();
    }

    // Installs accounts and waits for the manager's reload.
    void ReloadAccounts(const std::vector<std::string>& accounts) {
        const auto before = manager_->counters().account_reloads;
        database_->Change(accounts);
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().account_reloads > before; }));
    }

    void Ready() {
        LogIn();
        ReloadAccounts({"alice", "bob", "carol", "dave"});
    }

    // Every attempt has ended and the manager is done with them. Read between
    // the send-message thread's tasks: a completion and the attempt it starts
    // are one task.
    bool WaitUntilIdle() {
        return WaitUntil([&] {
            DrainSend();
            auto counters = manager_->counters();
            return counters.attempts_finished == counters.attempts_started;
        });
    }

    bool WaitForAttemptsFinished(std::uint64_t count) {
        return WaitUntil([&] { return manager_->counters().attempts_finished >= count; });
    }

    // In c1 from bob: a slow upload the tick leaves behind, and the text
    // "after" it on the wire, unanswered until the returned gate opens.
    // Returns once the upload has ended and its message waits for that answer.
    std::shared_ptr<peer::AnswerGate> AnUploadWaitingForTheWire() {
        files_->SetHold(true);
        auto gate = std::make_shared<peer::AnswerGate>();
        messages_.AddFault({.text = "after", .gate = gate});
        message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("slow.pdf")}));
        message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
        EXPECT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
        clock_.Advance(std::chrono::seconds(2));
        EXPECT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
        files_->Release();
        EXPECT_TRUE(WaitUntil([&] { return manager_->counters().waiting_for_wire == 1; }));
        return gate;
    }

    // Every conversation was started, and the journal read, by the path that
    // woke it: the tick's last line of defence found nothing forgotten.
    void ExpectNothingForgotten() {
        for (const std::string& line : log_.Texts()) {
            EXPECT_EQ(line.find("The tick's check found"), std::string::npos) << line;
        }
    }

    std::vector<std::string> SentTexts() {
        std::vector<std::string> texts;
        for (const auto& message : messages_.Messages()) {
            texts.push_back(message.content_type == 0 ? message.text : "file:" + message.file_id);
        }
        return texts;
    }

    peer::SentMessageService messages_{peer_.cgi()};
    std::shared_ptr<FakeMessageSession> message_session_ = std::make_shared<FakeMessageSession>();
    std::shared_ptr<FakeFileSendingManager> files_ = std::make_shared<FakeFileSendingManager>();
    std::shared_ptr<FakeDatabaseMonitor> database_ = std::make_shared<FakeDatabaseMonitor>();
    ManualClock clock_;
    std::shared_ptr<logic::TaliqLoginSession> login_;
    std::shared_ptr<logic::MessageSendingManager> manager_;
};

}  // namespace taliq::test
