#include "plugin/side_window/side_browser_area.h"

#include "common/base/log/log.h"

namespace taliq::ui {

SideBrowserArea::SideBrowserArea(Window& window, std::string url, SideBrowserTexts texts,
                                 std::uint32_t load_started, std::uint32_t load_ended)
    : window_(window), url_(std::move(url)), texts_(texts), load_started_(load_started), load_ended_(load_ended) {}

bool SideBrowserArea::HandleMessage(std::uint32_t message) {
    if (message == load_started_) {
        OnLoadStarted();
        return true;
    }
    if (message == load_ended_) {
        OnLoadEnded();
        return true;
    }
    return false;
}

void SideBrowserArea::Start() {
    // The creation line (texts_.created) belongs to the browser's creation,
    // which the browser layer adds; until then only the animation plays.
    if (Control* gif = window_.Find("browser_loading_gif")) {
        gif->SetVisible(true);
        gif->Play();
    }
}

void SideBrowserArea::OnLoadStarted() {
    base::LogRecord("AuthorTaliq") << texts_.load_start << url_;
    if (Control* page = window_.Find("browser_layout")) {
        page->SetVisible(false);
    }
}

void SideBrowserArea::OnLoadEnded() {
    base::LogRecord("AuthorTaliq") << texts_.load_end << url_;
    if (Control* gif = window_.Find("browser_loading_gif")) {
        gif->Stop();
        gif->SetVisible(false);
    }
    if (Control* page = window_.Find("browser_layout")) {
        page->SetVisible(true);
    }
}

}  // namespace taliq::ui
