#include "plugin/about/about_window.h"

#include <algorithm>
#include <ctime>

#include "common/base/system/version.h"
#include "plugin/ui/single_window.h"

namespace taliq::ui {
namespace {

std::shared_ptr<AboutWindow>& AboutSlot() {
    static std::shared_ptr<AboutWindow> slot;
    return slot;
}

int LocalYear() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

}  // namespace

AboutWindow::AboutWindow() : Window(WindowSpec{kClassName, kLayout, kTitle}) {}

std::shared_ptr<AboutWindow> AboutWindow::Show() {
    return ShowSingleWindow(AboutSlot(), [] { return std::make_shared<AboutWindow>(); });
}

std::shared_ptr<AboutWindow> AboutWindow::Current() { return AboutSlot(); }

std::string AboutWindow::CopyrightNotice(int year) {
    // A clock set too early still gives a sensible range: 1970 yields "2015-2016", while 2024
    // yields "2015-2024".
    return "Copyright \u00A9 2015-" + std::to_string(std::max(year, 2016)) +
           " Corvane. All rights reserved.";
}

void AboutWindow::OnCreate() {
    // Find can return null, so a layout without this control just goes without the text.
    if (Control* version = Find("version_table")) {
        version->SetText(base::GetModuleVersion());
    }
    if (Control* notice = Find("copy_right_label")) {
        notice->SetText(CopyrightNotice(LocalYear()));
    }
}

void AboutWindow::OnFinalMessage() { DropSingleWindow(AboutSlot(), this); }

}  // namespace taliq::ui
