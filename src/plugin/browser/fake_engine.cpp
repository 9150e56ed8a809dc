/*
 * Plays the part of an engine in memory: the test calls a browser's driving methods, which put the
 * matching questions and events to the client and return its decision. Loads asked for through
 * LoadUrl or LoadHtml take the same path as a driven StartLoad, so a client can cancel them. Each
 * browser holds its client until Close, and the engine keeps only weak references to its browsers.
 * Closes and the shutdown go into one shared event list, so tests can check their order.
 */
#include "plugin/browser/fake_engine.h"

namespace taliq::browser {
namespace {

// Remembers whether the handler called Continue, so Download can read the answer as soon as the
// handler returns.
class FakeDownloadCallback : public DownloadCallback {
public:
    void Continue() override { continued = true; }
    bool continued = false;
};

class FakeContextMenu : public ContextMenuModel {
public:
    explicit FakeContextMenu(std::size_t items) : items_(items) {}
    std::size_t count() const override { return items_; }
    void Clear() override { items_ = 0; }

private:
    std::size_t items_;
};

}  // namespace

FakeBrowser::FakeBrowser(FakeEngine& engine, std::uint64_t id, std::shared_ptr<Client> client)
    : engine_(engine), id_(id), client_(std::move(client)) {}

void FakeBrowser::LoadUrl(const std::string& url) {
    // Recorded before the request is judged, so the list also holds addresses that were cancelled
    // or asked for after the close.
    loaded_urls_.push_back(url);
    StartLoad(url);
}

void FakeBrowser::LoadHtml(const std::string& html, const std::string& url) {
    loaded_html_.emplace_back(html, url);
    StartLoad(url);
}

bool FakeBrowser::SendProcessMessage(const ProcessMessage& message) {
    if (closed_) {
        return false;
    }
    sent_messages_.push_back(message);
    // Kept in step with sent_messages_: the same index in both lists is the same message.
    sender_threads_.push_back(std::this_thread::get_id());
    return true;
}

void FakeBrowser::Close() {
    if (closed_) {
        return;
    }
    // Set before the client is told, so a Close called from OnBeforeClose returns at once instead
    // of reporting a second time. The other methods rely on this flag too: they use client_
    // without a null check only while it is false.
    closed_ = true;
    engine_.events_->push_back("close " + std::to_string(id_));
    if (auto handler = client_->GetLifeSpanHandler()) {
        handler->OnBeforeClose(*this);
    }
    // A closed browser calls its client no more.
    client_.reset();
}

bool FakeBrowser::StartLoad(const std::string& url, bool main_frame) {
    if (closed_) {
        return false;
    }
    if (auto handler = client_->GetRequestHandler()) {
        // A cancelled navigation leaves both url_ and loading_url_ as they were, and the client
        // hears no load start.
        if (handler->OnBeforeBrowse(*this, url)) {
            return false;
        }
    }
    if (main_frame) {
        url_ = url;
    }
    // One field serves main frame and subframes, so FinishLoad and FailLoad report the address
    // started last. After StartLoad("a") and StartLoad("b", false), a FinishLoad for the main
    // frame reports "b".
    loading_url_ = url;
    if (auto handler = client_->GetLoadHandler()) {
        handler->OnLoadStart(*this, Frame{main_frame, url});
    }
    return true;
}

void FakeBrowser::FinishLoad(int http_status, bool main_frame) {
    if (closed_) {
        return;
    }
    if (auto handler = client_->GetLoadHandler()) {
        handler->OnLoadEnd(*this, Frame{main_frame, loading_url_}, http_status);
    }
}

void FakeBrowser::FailLoad(int code, const std::string& text, bool main_frame) {
    if (closed_) {
        return;
    }
    if (auto handler = client_->GetLoadHandler()) {
        // The frame and the error carry their own copies of the address, because the handler may
        // start another load in this call. BrowserClient loads "about:blank" on a main-frame
        // failure, and a FinishLoad afterwards reports that address.
        handler->OnLoadError(*this, Frame{main_frame, loading_url_},
                             LoadError{code, text, loading_url_});
    }
}

bool FakeBrowser::Popup(const std::string& target_url) {
    if (closed_) {
        return false;
    }
    auto handler = client_->GetLifeSpanHandler();
    // Without a life-span handler the window opens, as the client has not refused it.
    if (handler && handler->OnBeforePopup(*this, target_url)) {
        return false;
    }
    ++opened_windows_;
    return true;
}

bool FakeBrowser::Download(const std::string& url) {
    if (closed_) {
        return false;
    }
    auto handler = client_->GetDownloadHandler();
    if (!handler) {
        return false;
    }
    FakeDownloadCallback callback;
    handler->OnBeforeDownload(*this, url, callback);
    return callback.continued;
}

std::size_t FakeBrowser::ContextMenu(std::size_t items) {
    FakeContextMenu menu(items);
    if (closed_) {
        return 0;
    }
    if (auto handler = client_->GetContextMenuHandler()) {
        // The handler works on the menu itself: after a Clear, 3 items come back as 0; without a
        // handler they stay 3.
        handler->OnBeforeContextMenu(*this, menu);
    }
    return menu.count();
}

bool FakeBrowser::MessageFromPage(const ProcessMessage& message, const std::string& sender_url) {
    if (closed_) {
        return false;
    }
    // The frame is marked as the main one even when another sender address is given.
    return client_->OnProcessMessageReceived(*this, Frame{true, sender_url.empty() ? url_ : sender_url},
                                             message);
}

FakeEngine::~FakeEngine() {
    // Closes the browsers still alive while the engine's members exist. They refer to the engine,
    // and once closed their Close returns before touching it.
    Shutdown();
}

std::shared_ptr<Browser> FakeEngine::CreateBrowser(const BrowserParent&,
                                                   std::shared_ptr<Client> client,
                                                   const std::string& url) {
    if (shut_down_ || !client) {
        return nullptr;
    }
    // Ids are used up only by browsers really made: a refused call leaves the next id unchanged.
    auto browser = std::make_shared<FakeBrowser>(*this, next_id_++, client);
    browsers_.push_back(browser);
    // Comes before the first load, so a client that stores its browser here already has it when
    // OnLoadStart arrives.
    if (auto handler = client->GetLifeSpanHandler()) {
        handler->OnAfterCreated(browser);
    }
    if (!url.empty()) {
        browser->StartLoad(url);
    }
    return browser;
}

void FakeEngine::Shutdown() {
    if (shut_down_) {
        return;
    }
    for (const auto& weak : browsers_) {
        // The lock keeps the browser alive through Close, during which the client may drop what
        // was the last other reference.
        if (auto browser = weak.lock()) {
            browser->Close();
        }
    }
    // Set after the closes, so two open browsers give "close 1", "close 2", "shutdown" in the log.
    shut_down_ = true;
    events_->push_back("shutdown");
}

std::vector<std::shared_ptr<FakeBrowser>> FakeEngine::browsers() const {
    std::vector<std::shared_ptr<FakeBrowser>> result;
    for (const auto& weak : browsers_) {
        // A browser that nobody holds any more is left out, so a test that wants to inspect a
        // closed one must keep its own reference.
        if (auto browser = weak.lock()) {
            result.push_back(browser);
        }
    }
    return result;
}

}  // namespace taliq::browser
