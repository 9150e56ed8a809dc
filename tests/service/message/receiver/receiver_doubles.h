#pragma once

// Small stand-ins for the three neighbours of the message receiving side: a
// KELTO message session that records what it was given and can refuse chosen
// calls, a Taliq listener a test pushes through, and a file receiving manager
// that downloads over HTTP from the Taliq test peer (or fails on request, or
// finds its folder taken).

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/system/text.h"
#include "common/base/thread/thread.h"
#include "common/network/session.h"
#include "common/protocol/model/taliq_file.h"
#include "platform/temp_file/temp_file.h"
#include "service/file/url/url_downloader.h"
#include "service/managers/bridge_managers.h"
#include "service/message/model/kelto_message.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq::test {

// Only a bound on a wait for something that must happen.
inline constexpr auto kGiveUp = std::chrono::seconds(20);

// One call of the session, as it was made.
struct SessionCall {
    enum class Kind { kMessage, kFile, kNotification, kAddMember, kRemoveMember };
    Kind kind = Kind::kMessage;
    bool accepted = false;
    std::int32_t group_id = 0;
    std::string conversation_id;
    std::string conversation_name;
    std::string sender;
    std::string receivers;
    std::string title;
    std::string text;  // the text, or the member's account
    std::u16string wide_text;
    std::int32_t duration = 0;
    std::filesystem::path file_path;
    std::string file_content;  // read when the call was made
    bool is_image = false;
};

class FakeKeltoSession : public logic::KeltoMessageSessionInterface {
public:
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
    void AddListener(logic::KeltoMessageListener) override {}

    bool SendMessage(const std::shared_ptr<model::KeltoMessage>& message) override {
        SessionCall call;
        call.kind = SessionCall::Kind::kMessage;
        call.group_id = message->groupId;
        call.conversation_id = base::WideToUtf8(message->conversationId);
        call.conversation_name = base::WideToUtf8(message->conversationName);
        call.sender = base::WideToUtf8(message->sender);
        call.receivers = base::WideToUtf8(message->receivers);
        call.text = base::WideToUtf8(message->text);
        call.wide_text = message->text;
        return Record(std::move(call));
    }
    bool SendFile(std::int32_t group_id, const std::u16string& conversation_id,
                  const std::u16string& sender, const std::u16string& receivers,
                  const std::filesystem::path& file_path, bool is_image) override {
        SessionCall call;
        call.kind = SessionCall::Kind::kFile;
        call.group_id = group_id;
        call.conversation_id = base::WideToUtf8(conversation_id);
        call.sender = base::WideToUtf8(sender);
        call.receivers = base::WideToUtf8(receivers);
        call.file_path = file_path;
        call.file_content = ReadFileIfAny(file_path);
        call.is_image = is_image;
        return Record(std::move(call));
    }
    bool SendNotification(const std::u16string& receivers, const std::u16string& title,
                          const std::u16string& text, std::int32_t duration) override {
        SessionCall call;
        call.kind = SessionCall::Kind::kNotification;
        call.receivers = base::WideToUtf8(receivers);
        call.title = base::WideToUtf8(title);
        call.text = base::WideToUtf8(text);
        call.duration = duration;
        return Record(std::move(call));
    }
    bool AddGroupMember(std::int32_t group_id, const std::u16string& account) override {
        SessionCall call;
        call.kind = SessionCall::Kind::kAddMember;
        call.group_id = group_id;
        call.text = base::WideToUtf8(account);
        return Record(std::move(call));
    }
    bool RemoveGroupMember(std::int32_t group_id, const std::u16string& account) override {
        SessionCall call;
        call.kind = SessionCall::Kind::kRemoveMember;
        call.group_id = group_id;
        call.text = base::WideToUtf8(account);
        return Record(std::move(call));
    }

    // The code a refused call leaves (LastDeliveryError); by default one of
    // KELTO refusing the message.
    void SetRefusalCode(std::int32_t code) {
        std::lock_guard lock(mutex_);
        refusal_code_ = code;
    }
    std::int32_t LastDeliveryError() const override {
        std::lock_guard lock(mutex_);
        return last_error_;
    }
    // Every call that carries `text` is refused with `code`; the others go
    // as they would.
    void RefuseText(const std::string& text, std::int32_t code) {
        std::lock_guard lock(mutex_);
        refused_texts_[text] = code;
    }
    // The calls that carry `text` go as they would again.
    void AcceptText(const std::string& text) {
        std::lock_guard lock(mutex_);
        refused_texts_.erase(text);
    }
    void AddReadyListener(std::function<void()> listener) override {
        std::lock_guard lock(mutex_);
        ready_listeners_.push_back(std::move(listener));
    }
    // As the session does when its application is registered again.
    void ReportReady() {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners = ready_listeners_;
        }
        for (const auto& listener : listeners) {
            listener();
        }
    }

    // The n-th call from now on (1 for the next) is refused.
    void RefuseCall(std::size_t n) {
        std::lock_guard lock(mutex_);
        refused_.insert(calls_.size() + n);
    }
    void RefuseAll(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_all_ = refuse;
    }
    std::vector<SessionCall> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls the session accepted: what KELTO shows.
    std::vector<SessionCall> Delivered() const {
        std::vector<SessionCall> delivered;
        for (const SessionCall& call : Calls()) {
            if (call.accepted) {
                delivered.push_back(call);
            }
        }
        return delivered;
    }
    std::size_t CallCount() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    static std::string ReadFileIfAny(const std::filesystem::path& path) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            return {};
        }
        return ReadFile(path);
    }
    bool Record(SessionCall call) {
        std::lock_guard lock(mutex_);
        const std::size_t number = calls_.size() + 1;
        auto by_text = refused_texts_.find(call.text);
        call.accepted =
            !refuse_all_ && refused_.count(number) == 0 && by_text == refused_texts_.end();
        last_error_ = by_text != refused_texts_.end() ? by_text->second : refusal_code_;
        calls_.push_back(call);
        return call.accepted;
    }

    mutable std::mutex mutex_;
    std::vector<SessionCall> calls_;
    std::set<std::size_t> refused_;
    bool refuse_all_ = false;
    std::int32_t refusal_code_ = static_cast<std::int32_t>(0x80004005);
    std::int32_t last_error_ = refusal_code_;
    std::map<std::string, std::int32_t> refused_texts_;
    std::vector<std::function<void()>> ready_listeners_;
};

class FakeTaliqListener : public logic::TaliqListenerInterface {
public:
    bool Initialize(const std::shared_ptr<logic::TaliqLoginSession>&,
                    const std::shared_ptr<network::CgiSession>&) override {
        return true;
    }
    void Start() override { ++starts_; }
    void Stop() override { ++stops_; }
    void AddSubscriber(logic::PushedMessageSubscriber subscriber) override {
        std::lock_guard lock(mutex_);
        subscribers_.push_back(std::move(subscriber));
    }
    // As the push connection would: only the id and the sequence travel.
    void Push(std::uint64_t message_id, std::uint64_t sequence = 1) {
        std::vector<logic::PushedMessageSubscriber> subscribers;
        {
            std::lock_guard lock(mutex_);
            subscribers = subscribers_;
        }
        for (const auto& subscriber : subscribers) {
            subscriber(logic::PushedMessage{message_id, sequence});
        }
    }
    int starts() const { return starts_.load(); }

private:
    std::mutex mutex_;
    std::vector<logic::PushedMessageSubscriber> subscribers_;
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
};

// Downloads the file's URL (its id) with the real URL downloader into a new
// folder of its own under `download_root`, on `file_thread`, and reports the
// path as "FilePath".
class FakeFileReceiver : public logic::FileReceivingManagerInterface {
public:
    FakeFileReceiver(std::shared_ptr<base::Thread> file_thread,
                     std::shared_ptr<base::Thread> network_thread,
                     std::filesystem::path download_root)
        : file_thread_(std::move(file_thread)),
          session_(std::make_shared<network::Session>(
              std::move(network_thread), std::shared_ptr<base::InterprocessMessageSource>())),
          download_root_(std::move(download_root)) {}

    bool Initialize(const std::shared_ptr<network::CgiSession>&,
                    const std::shared_ptr<network::Session>&,
                    const std::shared_ptr<logic::CdnManagerInterface>&) override {
        return true;
    }

    void Receive(const std::shared_ptr<model::TaliqFile>& file,
                 logic::ResultCallback callback) override {
        file_thread_->Post([this, file, callback] {
            const int number = ++requests_;
            if (failures_left_ > 0) {
                --failures_left_;
                if (failure_transfer_error_ != 0) {
                    // As a CDN download that ended with the library's code.
                    auto result = logic::MakeResult();
                    result->transferError = failure_transfer_error_;
                    callback(result);
                    return;
                }
                callback(logic::MakeErrorResult(logic::kResultProcessFailed));
                return;
            }
            std::error_code error;
            std::filesystem::create_directories(download_root_, error);
            std::filesystem::path folder;
            if (number == blocked_.load()) {
                folder = download_root_ / ("Blocked-" + std::to_string(number));
                std::ofstream(folder) << "a plain file where the folder should be";
            } else {
                folder = platform::CreateUniqueFolder(download_root_, "Download-", error);
                if (folder.empty()) {
                    // As the real manager: no folder, no request, and nothing
                    // written anywhere else.
                    callback(logic::MakeUncalledErrorResult(logic::kResultFileNotFound));
                    return;
                }
            }
            const auto path = folder / "download.tmp";
            auto downloader = std::make_shared<logic::UrlDownloader>(session_, file->id);
            downloader->SetPath(path);
            downloader->SetCallback([path, callback](const std::shared_ptr<logic::Result>& result) {
                if (result->Succeeded()) {
                    result->SetValue(logic::kResultFilePath, boost::filesystem::path(path.native()));
                }
                callback(result);
            });
            downloader->Download();
        });
    }

    std::size_t concurrent_limit() const override { return limit_.load(); }
    void SetConcurrentLimit(std::size_t limit) { limit_ = limit; }

    // The next `count` downloads fail without a request: with this side's
    // own failure, or with the CDN library's `transfer_error`. File thread
    // state: set it before the message arrives.
    void FailNext(int count, std::int32_t transfer_error = 0) {
        failure_transfer_error_ = transfer_error;
        failures_left_ = count;
    }
    // Download `number` (from 1, counting every one) finds a plain file
    // where its folder should be: its downloader cannot open its target and
    // asks nothing.
    void BlockFolderOf(int number) { blocked_ = number; }
    int requests() const { return requests_.load(); }
    const std::shared_ptr<network::Session>& session() const { return session_; }

private:
    std::shared_ptr<base::Thread> file_thread_;
    std::shared_ptr<network::Session> session_;
    std::filesystem::path download_root_;
    std::atomic<int> failures_left_{0};
    std::atomic<std::int32_t> failure_transfer_error_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> blocked_{0};
    std::atomic<std::size_t> limit_{101};
};

}  // namespace taliq::test
