/*
 * Keeps the state of one layout element and passes its changes to the window's native side. A
 * setter stores the value first, then Changed names the field, and the peer reads the value back
 * through the getters; before Attach a setter only stores. The GIF reader at the end gives
 * PlayOnce the time after which to call back.
 */
#include "plugin/ui/control.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "plugin/ui/backend.h"
#include "plugin/ui/timer.h"

namespace taliq::ui {
namespace {

// An absent property gives `fallback`; a present one with another spelling, such as "TRUE", counts
// as false even when the fallback is true.
bool Flag(const LayoutObject& object, const char* name, bool fallback) {
    auto it = object.properties.find(name);
    if (it == object.properties.end()) {
        return fallback;
    }
    return it->second == "True" || it->second == "true" || it->second == "1" || it->second == "yes";
}

}  // namespace

Control::Control(const LayoutObject& object, const std::filesystem::path& resource_dir)
    : name_(object.id), parent_(object.parent), kind_(object.kind), resource_dir_(resource_dir) {
    // "text" is read second, so it wins when the layout gives both.
    for (const char* key : {"label", "text"}) {
        if (auto it = object.properties.find(key); it != object.properties.end()) {
            text_ = it->second;
        }
    }
    visible_ = Flag(object, "visible", false);
    enabled_ = Flag(object, "sensitive", true);
    checked_ = Flag(object, "active", false);
    if (auto it = object.properties.find("file"); it != object.properties.end()) {
        image_ = resource_dir_ / it->second;
    }
}

Control::~Control() = default;

void Control::Attach(WindowPeer* peer, std::function<void(Control&)> on_focus) {
    peer_ = peer;
    on_focus_ = std::move(on_focus);
}

// The field travels as an int because control.h only forward-declares the peer and does not see
// ControlField.
void Control::Changed(int field) {
    if (peer_) {
        peer_->ControlChanged(*this, static_cast<ControlField>(field));
    }
}

void Control::SetText(const std::string& text) {
    text_ = text;
    Changed(static_cast<int>(ControlField::kText));
}

void Control::SetVisible(bool visible) {
    visible_ = visible;
    Changed(static_cast<int>(ControlField::kVisible));
}

void Control::SetEnabled(bool enabled) {
    enabled_ = enabled;
    Changed(static_cast<int>(ControlField::kEnabled));
}

void Control::SetChecked(bool checked) {
    checked_ = checked;
    Changed(static_cast<int>(ControlField::kChecked));
}

void Control::SetImage(const std::filesystem::path& file) {
    image_ = file.is_absolute() ? file : resource_dir_ / file;
    Changed(static_cast<int>(ControlField::kImage));
}

void Control::SetButtonImages(const ButtonImages& images) {
    for (std::size_t i = 0; i < images.size(); ++i) {
        button_images_[i] = images[i].is_absolute() ? images[i] : resource_dir_ / images[i];
    }
    Changed(static_cast<int>(ControlField::kButtonImages));
}

// The window's bookkeeping runs before the native side moves the focus.
void Control::SetFocus() {
    if (on_focus_) {
        on_focus_(*this);
    }
    Changed(static_cast<int>(ControlField::kFocus));
}

void Control::Place(const Rect& rect) {
    placed_ = rect;
    Changed(static_cast<int>(ControlField::kPlace));
}

void Control::Play() {
    play_once_timer_.reset();
    playing_ = true;
    Changed(static_cast<int>(ControlField::kPlaying));
}

// Play drops the timer of an earlier run, so that run's `done` is not called any more. A still
// picture has duration zero and calls back after 1 ms.
void Control::PlayOnce(std::function<void()> done) {
    Play();
    auto timer = std::make_unique<zaf::Timer>(std::max(duration(), std::chrono::milliseconds(1)));
    timer->SetCallback([this, done = std::move(done)](zaf::Timer& fired) {
        fired.Stop();
        if (done) {
            done();
        }
    });
    timer->Start();
    play_once_timer_ = std::move(timer);
}

void Control::Stop() {
    play_once_timer_.reset();
    playing_ = false;
    Changed(static_cast<int>(ControlField::kPlaying));
}

std::chrono::milliseconds Control::duration() const { return AnimationDuration(image_); }

std::chrono::milliseconds AnimationDuration(const std::filesystem::path& file) {
    // The GIF block structure: every frame's delay sits in the graphic control
    // extension before it (hundredths of a second; below 2 is shown as 100 ms,
    // as browsers and gdk-pixbuf do). Every length is checked before use.
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened leaves this empty, and the length check below then returns
    // zero.
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Six bytes of signature and seven of screen descriptor come before the optional colour table.
    std::size_t at = 13;
    if (data.size() < at || (data[0] != 'G' || data[1] != 'I' || data[2] != 'F')) {
        return std::chrono::milliseconds(0);
    }
    if (data[10] & 0x80) {
        // The low three bits n stand for 2^(n+1) colours of three bytes each: n = 7 skips 256 * 3
        // = 768 bytes.
        at += 3u * (1u << ((data[10] & 0x07) + 1));
    }
    // Steps over length-prefixed chunks up to and past the zero byte that ends them. Cut-off data
    // leaves `at` beyond the end, which stops the outer loop.
    auto skip_sub_blocks = [&] {
        while (at < data.size() && data[at] != 0) {
            at += 1u + data[at];
        }
        ++at;
    };
    std::chrono::milliseconds total(0);
    int frames = 0;
    int pending_delay = 0;
    while (at < data.size()) {
        const unsigned char block = data[at++];
        if (block == 0x3B) {
            break;
        }
        if (block == 0x21) {
            if (at >= data.size()) break;
            const unsigned char label = data[at++];
            if (label == 0xF9 && at + 4 < data.size() && data[at] == 4) {
                // Low byte first: 0A 00 is 10, shown as 100 ms. `at` stays on the length byte so
                // that the skip below walks the whole block.
                pending_delay = data[at + 2] | (data[at + 3] << 8);
            }
            skip_sub_blocks();
        } else if (block == 0x2C) {
            if (at + 9 > data.size()) break;
            const unsigned char packed = data[at + 8];
            at += 9;
            if (packed & 0x80) {
                at += 3u * (1u << ((packed & 0x07) + 1));
            }
            ++at;  // LZW minimum code size
            skip_sub_blocks();
            ++frames;
            total += std::chrono::milliseconds(pending_delay < 2 ? 100 : pending_delay * 10);
            // A delay belongs to one frame; the next frame without its own extension counts as 100
            // ms.
            pending_delay = 0;
        } else {
            break;
        }
    }
    return frames > 1 ? total : std::chrono::milliseconds(0);
}

}  // namespace taliq::ui
