/*
 * Lets a test drive the receiving side against a real HTTP peer while its neighbours are doubles.
 * The threads belong to the process and are shared by every test, whereas the temp folder, the
 * peer, the network settings and the doubles are made anew for each one. SetUp points the
 * process's network settings at the peer, a test then serves files and builds message items that
 * name their URLs, and TearDown drains the threads around letting the file receiver go. The item
 * builders share one envelope: TextItem fills it and the others overwrite its content type and
 * content.
 */
#pragma once

// The process's threads (started once, stopped after the last test), a thread
// standing in for the UIThread (the test's main thread runs no message loop),
// the Taliq test peer on loopback serving files over plain HTTP, and the three
// doubles of the receiving side's neighbours.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "common/base/thread/thread_manager.h"
#include "common/network/network_settings.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "peers/taliq/answer_gate.h"
#include "peers/taliq/cgi_service.h"
#include "service/logupload/log_upload_form.h"
#include "service/message/receiver/message_receiver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "receiver_doubles.h"

namespace taliq::test {

// GoogleTest takes ownership of the registered instance and calls TearDown once after the last
// test. The body stands below the fixture because it needs the fixture's complete type to reach
// ui_thread_.
class ReceiverThreadsEnvironment : public ::testing::Environment {
public:
    void TearDown() override;
};

class ReceiverFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto threads = Threads();
        // A null network_thread means the threads were never started. A second suite in the same
        // process finds it set, so it neither registers another environment nor starts the threads
        // again.
        if (!threads->network_thread) {
            ::testing::AddGlobalTestEnvironment(new ReceiverThreadsEnvironment);
            threads->Start();
        }
        if (!ui_thread_) {
            threads->CreateThread("TestUIThread", ui_thread_);
        }
    }

    void SetUp() override {
        // Every session of the process: the peer's CA, and the log-collection
        // host sent to the peer.
        settings_.ca_file = dir_.path() / "cacert.pem";
        settings_.expected_ca_md5 = peer_.WriteCaBundle(settings_.ca_file);
        settings_.connect_to = peer_.ConnectTo();
        settings_.connect_to.push_back(std::string(logic::kDefaultLogCollectionHost) +
                                       ":443:127.0.0.1:" +
                                       std::to_string(peer_.peer().https_port()));
        network::SetNetworkSettings(settings_);
        session_ = std::make_shared<FakeKeltoSession>();
        file_receiver_ = std::make_shared<FakeFileReceiver>(
            Threads()->receive_file_thread, Threads()->network_thread, download_root());
    }

    void TearDown() override {
        // Tasks already queued may still use the receiver, so they run before this reference goes;
        // the second drain runs whatever its release queued.
        Drain();
        file_receiver_.reset();
        Drain();
    }

    static std::shared_ptr<base::ThreadManager> Threads() { return base::ThreadManager::Instance(); }

    // Runs what is queued on each thread the receiving side uses, twice.
    static void Drain() {
        // A task on a later thread may post to one already passed: what the network thread, last
        // in the list, posts to the logic thread in round one runs in round two. Longer chains can
        // outlast both rounds.
        for (int round = 0; round < 2; ++round) {
            for (const auto& thread :
                 {Threads()->logic_thread, Threads()->receive_message_thread, ui_thread_,
                  Threads()->receive_file_thread, Threads()->network_thread}) {
                std::promise<void> done;
                // The wait blocks the caller until this task has run, so Drain must never be
                // called from one of these threads: it would wait for itself.
                thread->Post([&] { done.set_value(); });
                done.get_future().wait();
            }
        }
    }

    // The peer serves `content` at a path of its own; returns its URL.
    std::string ServeFile(const std::string& content) {
        // The counter is shared by the three serving methods, so no path is used twice in a test:
        // the first is /files/1, the next /files/2.
        const std::string path = "/files/" + std::to_string(++served_files_);
        peer_.peer().router().SetHandler(
            path, [content](const peer::RecordedRequest&) { return peer::Answer::Ok(content); });
        return "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path;
    }

    // Served as ServeFile does, but each answer waits until `gate` opens.
    std::string ServeHeldFile(const std::string& content,
                              const std::shared_ptr<peer::AnswerGate>& gate) {
        const std::string path = "/files/" + std::to_string(++served_files_);
        peer_.peer().router().SetHandler(path, [content, gate](const peer::RecordedRequest&) {
            peer::Answer answer = peer::Answer::Ok(content);
            answer.gate = gate;
            return answer;
        });
        return "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path;
    }

    // Served after `failures` answers of HTTP `status`.
    std::string ServeFileAfter(int failures, int status, const std::string& content) {
        const std::string path = "/files/" + std::to_string(++served_files_);
        // The handler is called after this method has returned, so the count lives on the heap,
        // owned by the handler, and is atomic in case requests overlap.
        auto left = std::make_shared<std::atomic<int>>(failures);
        peer_.peer().router().SetHandler(path, [content, left, status](const peer::RecordedRequest&) {
            // fetch_sub returns the value before the subtraction. With failures at 2, the first
            // two requests see 2 and 1 and get the status; the third sees 0 and gets the content,
            // as do all later ones.
            if (left->fetch_sub(1) > 0) {
                return peer::Answer::Status(status);
            }
            return peer::Answer::Ok(content);
        });
        return "http://127.0.0.1:" + std::to_string(peer_.peer().http_port()) + path;
    }

    std::filesystem::path install_root() const { return dir_.path(); }
    std::filesystem::path download_root() const { return dir_.path() / "temp" / "DownloadFiles"; }

    // Entries left under the download root.
    std::size_t DownloadEntries() const {
        std::error_code error;
        std::size_t count = 0;
        // Folders count as well as files. The error_code forms do not throw: a root that does not
        // exist yet gives 0, and an error midway ends the count there.
        for (auto it = std::filesystem::recursive_directory_iterator(download_root(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    }

    // Declared first so that it is destroyed last, after the peer and the doubles that work with
    // paths inside it.
    TempDir dir_{"ktq-recv"};
    LogCapture log_;
    static peer::PeerOptions PeerWithLogHost() {
        peer::PeerOptions options;
        options.host_names.push_back(logic::kDefaultLogCollectionHost);
        return options;
    }

    peer::CgiPeer peer_{PeerWithLogHost()};
    network::NetworkSettings settings_;
    std::shared_ptr<FakeKeltoSession> session_;
    std::shared_ptr<FakeFileReceiver> file_receiver_;
    int served_files_ = 0;
    // Static, so it outlives each fixture object and serves every suite; inline, so the header can
    // define it.
    static inline std::shared_ptr<base::Thread> ui_thread_;

    friend class ReceiverThreadsEnvironment;
};

// Every thread ends before the process exits: one that outlived it would end
// after OpenSSL's exit-time clean-up, and the state OpenSSL keeps per thread
// (an HMAC's error queue) would then never be freed.
inline void ReceiverThreadsEnvironment::TearDown() {
    // Moving out leaves the static pointer null, so the thread cannot be stopped twice through it.
    if (auto ui = std::move(ReceiverFixture::ui_thread_)) {
        ui->Stop();
        ui->Join();
    }
    auto threads = base::ThreadManager::Instance();
    if (threads->network_thread) {
        threads->Stop();
    }
}

// Message items as the Taliq server sends them.
inline message::tq_MsgItem TextItem(std::uint64_t id, const std::string& text,
                                    std::vector<std::string> receivers = {"bob"},
                                    const std::string& group_id = "") {
    message::tq_MsgItem item;
    item.set_msg_id(id);
    item.set_cur_userid("alice");
    item.set_chatid("{chat-" + std::to_string(id) + "}");
    item.set_chatname("Chat");
    for (const auto& receiver : receivers) {
        item.add_to_userid_list(receiver);
    }
    item.set_content_type(0);
    item.set_content(text);
    item.set_create_time(1700000000);
    // Without a group id the field stays unset rather than set to an empty string.
    if (!group_id.empty()) {
        item.set_group_id(group_id);
    }
    return item;
}

// The URL doubles as the file id, so items with different URLs have different ids. The size is 1
// whatever the peer serves.
inline message::tq_MsgItem FileItem(std::uint64_t id, std::uint32_t content_type,
                                    const std::string& name, const std::string& url) {
    message::tq_MsgItem item = TextItem(id, "");
    message::tq_FileMessage file;
    file.set_file_name(name);
    file.set_url(url);
    file.set_file_id(url);
    file.set_size(1);
    item.set_content_type(content_type);
    item.set_content(file.SerializeAsString());
    return item;
}

inline message::tq_MsgItem NoticeItem(std::uint64_t id, const std::string& title,
                                      const std::string& text) {
    message::tq_MsgItem item = TextItem(id, "", {"bob", "carol"});
    message::tq_NoticeMsg notice;
    notice.set_title(title);
    notice.set_notice_content(text);
    item.set_content_type(11111);
    item.set_content(notice.SerializeAsString());
    return item;
}

// The group id travels only inside the serialized operation; the item's own group_id stays unset
// and its receiver list empty.
inline message::tq_MsgItem GroupItem(std::uint64_t id, const std::string& group_id,
                                     std::vector<std::string> added,
                                     std::vector<std::string> removed) {
    message::tq_MsgItem item = TextItem(id, "", {});
    message::tq_GroupOperationMessage operation;
    operation.set_kelto_group_id(group_id);
    for (const auto& account : added) {
        operation.add_add_kelto_ids(account);
    }
    for (const auto& account : removed) {
        operation.add_del_kelto_ids(account);
    }
    item.set_content_type(50002);
    item.set_content(operation.SerializeAsString());
    return item;
}

inline message::tq_MsgItem CommandItem(std::uint64_t id, std::uint32_t content_type,
                                       const std::string& content = "") {
    message::tq_MsgItem item = TextItem(id, "", {});
    item.set_content_type(content_type);
    item.set_content(content);
    return item;
}

}  // namespace taliq::test
