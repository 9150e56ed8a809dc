/*
 * Shows a modal box and turns the clicked button into a number. Show builds the window and blocks
 * in ShowModal. OnCreate picks the icon, and the "windowinit" notification then fills in the texts
 * and sizes the box. A click stores result_ before closing, which is what Show reads back.
 */
#include "plugin/message_box/message_box_window.h"

#include <algorithm>

namespace taliq::ui {

MessageBoxWindow::MessageBoxWindow(std::string title, std::string message, std::string ok_text,
                                   std::string cancel_text, int icon_kind, int default_button)
    : Window(WindowSpec{kClassName, kLayout, ""}),
      title_text_(std::move(title)),
      message_(std::move(message)),
      ok_text_(std::move(ok_text)),
      cancel_text_(std::move(cancel_text)),
      icon_kind_(icon_kind),
      default_button_(default_button) {}

int MessageBoxWindow::Show(const std::shared_ptr<Window>& parent, const std::string& title,
                           const std::string& message, const std::string& ok_text,
                           const std::string& cancel_text, int icon_kind, int default_button) {
    auto box = std::make_shared<MessageBoxWindow>(title, message, ok_text, cancel_text, icon_kind,
                                                  default_button);
    const std::string caption;
    if (!box->Create(parent.get(), &caption)) {
        // A box that cannot be created gives the same answer as Cancel.
        return 0;
    }
    if (parent && parent->minimized()) {
        parent->Restore();
    }
    box->ShowModal();
    return box->result();
}

void MessageBoxWindow::OnCreate() {
    Control* icon = Find("IconImage");
    if (!icon) {
        return;
    }
    // kIconNone matches neither case, so the image stays as the layout defines it.
    if (icon_kind_ == kIconOk) {
        icon->SetImage(ResourceDir() / "skin/common/alert_ok.png");
    } else if (icon_kind_ == kIconError) {
        icon->SetImage(ResourceDir() / "skin/common/alert_error.png");
    }
}

void MessageBoxWindow::OnNotify(const Notification& notification) {
    if (notification.type == "windowinit") {
        LayOut();
    } else if (notification.type == "click") {
        if (notification.sender == "OkBtn") {
            // result_ starts at 0, so only this click makes Show return 1.
            result_ = 1;
            Close();
        } else if (notification.sender == "CancelBtn") {
            result_ = 0;
            Close();
        }
    }
}

void MessageBoxWindow::LayOut() {
    Control* title = Find("TitleLabel");
    Control* text = Find("MessageText");
    Control* icon = Find("IconImage");
    Control* ok = Find("OkBtn");
    Control* cancel = Find("CancelBtn");
    if (!title || !text || !icon || !ok || !cancel) {
        return;
    }
    title->SetText(title_text_);
    text->SetText(message_);
    const Size measured = MeasureText(text, message_, kMaxTextWidth, kMaxTextHeight, true);
    const int w = measured.width;
    const int h = measured.height;
    // Text up to 40 high shares a fixed 88 area; taller text gets 48 extra, so 41 gives 89. For h
    // = 20, top is (88 - 20) / 2 + 28 = 62 and the text spans 62 to 82. The icon spans 52 to 92,
    // so both centre on 72.
    const int content = h < 41 ? 88 : h + 48;
    Resize(Size{std::max(w + 106, 340), content + 68});
    const int top = (content - h) / 2 + 28;
    text->Place(Rect{78, top, 78 + w, top + h});
    icon->Place(Rect{26, content / 2 + 8, 66, content / 2 + 48});
    ok->SetText(ok_text_);
    ok->SetVisible(!ok_text_.empty());
    cancel->SetText(cancel_text_);
    cancel->SetVisible(!cancel_text_.empty());
    // A button without text is hidden and must not take the focus. If the default button is
    // hidden, the focus is not passed to the other one.
    if (ok->visible() && default_button_ == kFocusOk) {
        ok->SetFocus();
    } else if (cancel->visible() && default_button_ == kFocusCancel) {
        cancel->SetFocus();
    }
    Center();
}

}  // namespace taliq::ui
