#include "plugin/side_window/side_browser_area.h"

#include "common/base/log/log.h"

namespace taliq::ui {

SideBrowserArea::SideBrowserArea(Window& window, std::string url, SideBrowserTexts texts)
    : window_(window), url_(std::move(url)), texts_(texts) {}

void SideBrowserArea::Start() {
    base::LogRecord("AuthorTaliq") << texts_.created << url_;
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
