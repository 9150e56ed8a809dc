/*
 * Connects a window to its browser: engine events are logged and then turned into window
 * callbacks, shell-open calls or refusals. The client acts as its own life-span and load handler,
 * while request, download and context-menu handlers are made fresh when asked for. The browser
 * reference is taken in OnAfterCreated and dropped in OnBeforeClose, so LoadURL reaches a page
 * only between the two. The address mask shapes log lines only; loads, shell-open and origin
 * checks work on the real address.
 */
#include "plugin/browser/browser_client.h"

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "plugin/ui/shell_open.h"

namespace taliq::browser {
namespace {

std::string Masked(const AddressMask& mask, const std::string& url) {
    // The mask runs first, on the raw address, so it sees the text before the log helper changes
    // it.
    return base::ServerTextForLog(mask ? mask(url) : url);
}

}  // namespace

std::string BrowserClient::ForLog(const std::string& url) const { return Masked(mask_, url); }

ShellOpenFunction DefaultShellOpen() {
    return [](const std::string& address) { ui::ShellOpen(address); };
}

BrowserClient::BrowserClient(ShellOpenFunction shell_open) : shell_open_(std::move(shell_open)) {}

void BrowserClient::LoadURL(const std::string& url) {
    if (browser_) {
        browser_->LoadUrl(url);
    }
    base::LogRecord(kBrowserLogCategory) << "BrowserClient::LoadURL " << ForLog(url);
}

std::shared_ptr<RequestHandler> BrowserClient::GetRequestHandler() {
    // The handler gets a copy of the mask, so a mask set later reaches only handlers made after
    // that.
    return std::make_shared<BrowserRequestHandler>(mask_);
}

std::shared_ptr<DownloadHandler> BrowserClient::GetDownloadHandler() {
    return std::make_shared<BrowserDownloadHandler>();
}

std::shared_ptr<ContextMenuHandler> BrowserClient::GetContextMenuHandler() {
    return std::make_shared<BrowserContextMenuHandler>();
}

bool BrowserClient::OnBeforePopup(Browser&, const std::string& target_url) {
    base::LogRecord(kBrowserLogCategory) << "[OnBeforePopup] " << ForLog(target_url);
    if (shell_open_) {
        shell_open_(target_url);
    }
    // Returned even when no shell-open function is set, so the engine opens no window in either
    // case.
    return true;
}

void BrowserClient::OnAfterCreated(const std::shared_ptr<Browser>& browser) {
    base::LogRecord(kBrowserLogCategory) << "[OnAfterCreated]";
    browser_ = browser;
}

void BrowserClient::OnBeforeClose(Browser& browser) {
    // Compared by identity, so the close of another browser leaves the stored one alone. Dropping
    // the reference also breaks the ownership cycle with a browser that holds its client.
    if (browser_.get() == &browser) {
        browser_.reset();
    }
}

void BrowserClient::OnLoadStart(Browser& browser, const Frame& frame) {
    base::LogRecord(kBrowserLogCategory) << "[OnLoadStart]" << ForLog(frame.url);
    if (frame.main && on_load_start_) {
        on_load_start_(browser);
    }
}

void BrowserClient::OnLoadEnd(Browser& browser, const Frame& frame, int) {
    base::LogRecord(kBrowserLogCategory) << "[OnLoadEnd]" << ForLog(frame.url);
    // The blank page that OnLoadError puts up ends its load here too; without this test the window
    // would take it for a page that loaded well.
    if (frame.main && !frame.url.empty() && frame.url != "about:blank" && on_load_end_) {
        on_load_end_(browser);
    }
}

void BrowserClient::OnLoadError(Browser& browser, const Frame& frame, const LoadError& error) {
    base::LogRecord(kBrowserLogCategory)
        << "[OnLoadError] ErrorCode: " << error.code << ", ErrorText: " << ForLog(error.text)
        << ", FailedUrl:" << ForLog(error.failed_url);
    // An aborted load was stopped or replaced by another, so blanking the page here could wipe out
    // the load that took its place.
    if (error.code == kLoadAborted) {
        return;
    }
    // The engine's own error page would show its text and the address; the
    // window shows its error block over a blank page instead.
    if (frame.main) {
        // Done before the error callback, so the window shows its error block after the blank page
        // was requested.
        browser.LoadHtml(" ", "about:blank");
    }
    if (on_load_error_) {
        on_load_error_(browser);
    }
}

bool BrowserRequestHandler::OnBeforeBrowse(Browser&, const std::string& url) {
    base::LogRecord(kBrowserLogCategory) << "[OnBeforeBrowse] request:" << Masked(mask_, url);
    return false;
}

bool BrowserRequestHandler::OnBeforeResourceLoad(Browser&, const std::string&) {
    return false;
}

SameOriginRequestHandler::SameOriginRequestHandler(std::vector<std::string> origins, ShellOpenFunction shell_open,
                                                   AddressMask mask)
    : BrowserRequestHandler(std::move(mask)), shell_open_(std::move(shell_open)) {
    for (auto& origin : origins) {
        // OriginOf gives an empty string for an address without a host, such as "mailto:a@b"; an
        // empty entry in the list would equal it and let the navigation through.
        if (!origin.empty()) {
            origins_.push_back(std::move(origin));
        }
    }
}

bool SameOriginRequestHandler::OnBeforeBrowse(Browser& browser, const std::string& url) {
    BrowserRequestHandler::OnBeforeBrowse(browser, url);
    // Tested before the origins because "about:blank" has no host: its empty origin matches no
    // entry and would be sent to shell-open.
    if (url == "about:blank") {
        return false;
    }
    const std::string origin = OriginOf(url);
    for (const auto& allowed : origins_) {
        if (origin == allowed) {
            return false;
        }
    }
    base::LogRecord(kBrowserLogCategory) << "[OnBeforeBrowse] leaves "
                                         << (origins_.empty() ? std::string() : origins_.front())
                                         << ", opened outside";
    if (shell_open_) {
        shell_open_(url);
    }
    return true;
}

void BrowserDownloadHandler::OnBeforeDownload(Browser&, const std::string& url, DownloadCallback&) {
    base::LogRecord(kBrowserLogCategory) << "[OnBeforeDownload] not started: " << base::ServerTextForLog(url);
}

void BrowserContextMenuHandler::OnBeforeContextMenu(Browser&, ContextMenuModel& model) {
    // An emptied menu is one the engine does not show.
    model.Clear();
}

}  // namespace taliq::browser
