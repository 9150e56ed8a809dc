#pragma once

// The wizard's own message box: a title, a wrapped message, an optional icon
// and up to two buttons, sized by the message. Modal; main thread only.

#include <memory>
#include <string>

#include "plugin/ui/window.h"

namespace taliq::ui {

class MessageBoxWindow : public Window {
public:
    static constexpr const char* kClassName = "CAuthorizationMessageBoxWindow";
    static constexpr const char* kLayout = "skin/message_box/message_box.xml";

    enum IconKind { kIconOk = 1, kIconError = 2, kIconNone = 3 };
    enum DefaultButton { kFocusNone = -1, kFocusCancel = 0, kFocusOk = 1 };

    // Message area: the text is measured at most this wide and high.
    static constexpr int kMaxTextWidth = 296;
    static constexpr int kMaxTextHeight = 9999;

    // Runs the box modally; 1 when OK was clicked, otherwise 0. A minimised
    // parent is restored first.
    static int Show(const std::shared_ptr<Window>& parent, const std::string& title, const std::string& message,
                    const std::string& ok_text, const std::string& cancel_text, int icon_kind,
                    int default_button);

    MessageBoxWindow(std::string title, std::string message, std::string ok_text, std::string cancel_text,
                     int icon_kind, int default_button);
    int result() const { return result_; }

protected:
    void OnCreate() override;
    void OnNotify(const Notification& notification) override;

private:
    void LayOut();

    std::string title_text_;
    std::string message_;
    std::string ok_text_;
    std::string cancel_text_;
    int icon_kind_;
    int default_button_;
    int result_ = 0;
};

}  // namespace taliq::ui
