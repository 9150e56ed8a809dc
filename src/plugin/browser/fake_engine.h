#pragma once

// A browser engine for tests: nothing is shown or fetched; the test drives
// each browser's events by hand and reads what the browser was asked to do.
// One thread.

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/browser/browser.h"

namespace taliq::browser {

class FakeEngine;

class FakeBrowser : public Browser {
public:
    FakeBrowser(FakeEngine& engine, std::uint64_t id, std::shared_ptr<Client> client);

    // Browser.
    std::uint64_t id() const override { return id_; }
    // Recorded, then started as a navigation (see StartLoad).
    void LoadUrl(const std::string& url) override;
    std::string url() const override { return url_; }
    void LoadHtml(const std::string& html, const std::string& url) override;
    bool SendProcessMessage(const ProcessMessage& message) override;
    void Close() override;
    bool closed() const override { return closed_; }

    // Driving, as the engine would. A navigation asks the request handler
    // first; false when it cancelled. A main-frame navigation changes url().
    bool StartLoad(const std::string& url, bool main_frame = true);
    void FinishLoad(int http_status = 200, bool main_frame = true);
    void FailLoad(int code, const std::string& text, bool main_frame = true);
    // A page asks for a window; true when the engine would have opened one.
    bool Popup(const std::string& target_url);
    // A link leads to a download; true when it started.
    bool Download(const std::string& url);
    // A right click on a menu of `items` entries; the entries left to show.
    std::size_t ContextMenu(std::size_t items);
    // A message from the page's main frame at url(), or from `sender_url`.
    bool MessageFromPage(const ProcessMessage& message, const std::string& sender_url = {});

    // What the browser was asked.
    const std::vector<std::string>& loaded_urls() const { return loaded_urls_; }
    const std::vector<std::pair<std::string, std::string>>& loaded_html() const {
        return loaded_html_;
    }
    const std::vector<ProcessMessage>& sent_messages() const { return sent_messages_; }
    // The thread each message was sent from.
    const std::vector<std::thread::id>& sender_threads() const { return sender_threads_; }
    std::size_t opened_windows() const { return opened_windows_; }

private:
    FakeEngine& engine_;
    std::uint64_t id_;
    std::shared_ptr<Client> client_;
    std::string url_;
    std::string loading_url_;
    bool closed_ = false;
    std::vector<std::string> loaded_urls_;
    std::vector<std::pair<std::string, std::string>> loaded_html_;
    std::vector<ProcessMessage> sent_messages_;
    std::vector<std::thread::id> sender_threads_;
    std::size_t opened_windows_ = 0;
};

class FakeEngine : public BrowserEngine {
public:
    ~FakeEngine() override;

    std::shared_ptr<Browser> CreateBrowser(const BrowserParent& parent,
                                           std::shared_ptr<Client> client,
                                           const std::string& url) override;
    void Shutdown() override;
    bool shut_down() const override { return shut_down_; }

    // The browsers made so far, in order (closed ones too).
    std::vector<std::shared_ptr<FakeBrowser>> browsers() const;
    // "close <id>" and "shutdown", in the order they happened; the log
    // outlives the engine.
    const std::vector<std::string>& events() const { return *events_; }
    std::shared_ptr<const std::vector<std::string>> event_log() const { return events_; }

private:
    friend class FakeBrowser;
    std::vector<std::weak_ptr<FakeBrowser>> browsers_;
    std::shared_ptr<std::vector<std::string>> events_ = std::make_shared<std::vector<std::string>>();
    std::uint64_t next_id_ = 1;
    bool shut_down_ = false;
};

}  // namespace taliq::browser
