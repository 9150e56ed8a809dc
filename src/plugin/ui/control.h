#pragma once

// One named element of a window's layout. The values here are the truth; a
// change is handed to the window's native side. Main thread only.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "plugin/ui/geometry.h"
#include "plugin/ui/layout.h"

namespace zaf {
class Timer;
}

namespace taliq::ui {

class WindowPeer;

class Control {
public:
    Control(const LayoutObject& object, const std::filesystem::path& resource_dir);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const std::string& name() const { return name_; }
    const std::string& parent() const { return parent_; }
    ControlKind kind() const { return kind_; }

    const std::string& text() const { return text_; }
    void SetText(const std::string& text);
    bool visible() const { return visible_; }
    void SetVisible(bool visible);
    bool enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    bool checked() const { return checked_; }
    void SetChecked(bool checked);
    // Images and animations: a file under the window's resource folder.
    const std::filesystem::path& image() const { return image_; }
    void SetImage(const std::filesystem::path& file);
    // A button drawn with pictures in place of its text: normal, under the
    // pointer, pressed (relative paths are under the layout's folder).
    using ButtonImages = std::array<std::filesystem::path, 3>;
    const ButtonImages& button_images() const { return button_images_; }
    void SetButtonImages(const ButtonImages& images);
    void SetFocus();
    bool focused() const { return focused_; }
    // Position inside the parent container; empty until placed.
    const Rect& placed() const { return placed_; }
    void Place(const Rect& rect);

    // Animations: plays until stopped; PlayOnce calls back after one run of
    // the frames (then keeps showing the last frame).
    bool playing() const { return playing_; }
    void Play();
    void PlayOnce(std::function<void()> done);
    void Stop();
    // One run of the frames; zero for a still picture or an unreadable file.
    std::chrono::milliseconds duration() const;

    // The window's native side and its focus bookkeeping; set by Window.
    void Attach(WindowPeer* peer, std::function<void(Control&)> on_focus);
    void SetFocusedFlag(bool focused) { focused_ = focused; }

private:
    void Changed(int field);

    std::string name_;
    std::string parent_;
    ControlKind kind_;
    std::filesystem::path resource_dir_;
    std::string text_;
    bool visible_ = true;
    bool enabled_ = true;
    bool checked_ = false;
    bool focused_ = false;
    bool playing_ = false;
    std::filesystem::path image_;
    ButtonImages button_images_;
    Rect placed_;
    WindowPeer* peer_ = nullptr;
    std::function<void(Control&)> on_focus_;
    std::unique_ptr<zaf::Timer> play_once_timer_;
};

// Length of one run of an animation file's frames (gdk-pixbuf); zero when the
// file is not an animation.
std::chrono::milliseconds AnimationDuration(const std::filesystem::path& file);

}  // namespace taliq::ui
