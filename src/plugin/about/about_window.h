#pragma once

// The program's version and rights notice. One at a time.

#include <memory>
#include <string>

#include "plugin/ui/window.h"

namespace taliq::ui {

class AboutWindow : public Window {
public:
    static constexpr const char* kClassName = "CAboutWindow";
    static constexpr const char* kLayout = "skin/about/about_wnd.xml";
    static constexpr const char* kTitle = "关于";

    static std::shared_ptr<AboutWindow> Show();
    static std::shared_ptr<AboutWindow> Current();

    // The notice for a clock that reads `year`: never ends before 2016.
    static std::string CopyrightNotice(int year);

    AboutWindow();

protected:
    void OnCreate() override;
    void OnFinalMessage() override;
};

}  // namespace taliq::ui
