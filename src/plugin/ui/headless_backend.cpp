/*
 * Stands in for a desktop by keeping window rectangles, tray state, menus, clipboard text and
 * spawned commands in plain members that a caller can set and read. Posted tasks go into one
 * mutex-guarded queue, which RunPending drains and RunUntil works through during a modal run.
 * Windows and trays hold a reference to the backend, so it must outlive them. Only the task queue
 * is locked; the other state has no protection between threads.
 */
#include "plugin/ui/headless_backend.h"

#include <algorithm>

#include "plugin/ui/control.h"
#include "plugin/ui/window.h"

namespace taliq::ui {
namespace {

// UTF-8 code points with their widths; a bad byte counts as one narrow char.
std::vector<std::pair<char32_t, int>> Widths(const HeadlessMetrics& metrics, const std::string& text) {
    std::vector<std::pair<char32_t, int>> out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence length: 110 means 2, 1110 means 3, 11110
        // means 4. A stray continuation byte falls through to 1, so the loop always advances.
        int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is read as single bytes, which keeps the loop
        // below from reading past the end.
        if (i + length > text.size()) length = 1;
        // The mask strips the length bits from the lead byte. For C3 A9 it leaves 3, and the loop
        // makes (3 << 6) | 0x29 = 0xE9, a narrow character.
        char32_t code = length == 1 ? c : (c & (0xFF >> (length + 1)));
        for (int k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3F);
        out.emplace_back(code, code < 0x800 ? metrics.narrow : metrics.wide);
        i += length;
    }
    return out;
}

}  // namespace

// Places text greedily, unit by unit. With the default metrics, "ab cd" at max_width 30 puts "ab"
// at 16 and the blank at 24; "cd" would reach 40, so it wraps and the result is 16 by 40. Empty
// text still measures one line high.
Size MeasureHeadless(const HeadlessMetrics& metrics, const std::string& text, int max_width, int max_height,
                     bool wrap) {
    const auto chars = Widths(metrics, text);
    int widest = 0;
    int lines = 1;
    int line = 0;      // width of the current line
    int trailing = 0;  // blanks at its end, which do not count
    auto break_line = [&] {
        widest = std::max(widest, line - trailing);
        line = 0;
        trailing = 0;
        ++lines;
    };
    std::size_t i = 0;
    while (i < chars.size()) {
        if (chars[i].first == U'\n') {
            break_line();
            ++i;
            continue;
        }
        if (chars[i].first == U' ') {
            // Blanks at the start of a line take no room, so text that wraps after a blank starts
            // flush.
            if (line > 0) {
                line += chars[i].second;
                trailing += chars[i].second;
            }
            ++i;
            continue;
        }
        // The next unit: a word (up to a blank) of narrow text, one wide char.
        std::size_t end = i + 1;
        int width = chars[i].second;
        if (chars[i].second == metrics.narrow) {
            while (end < chars.size() && chars[end].first != U' ' && chars[end].first != U'\n' &&
                   chars[end].second == metrics.narrow) {
                width += chars[end].second;
                ++end;
            }
        }
        // The line > 0 test keeps a unit that is too wide from leaving an empty line before it.
        if (wrap && line > 0 && line + width > max_width) {
            break_line();
        }
        if (wrap && width > max_width) {
            // A word longer than the line breaks inside.
            for (std::size_t k = i; k < end; ++k) {
                // At max_width 20, "abcde" in 8-wide characters becomes "ab", "cd", "e". A
                // character wider than the whole line still gets placed, alone on its line.
                if (line > 0 && line + chars[k].second > max_width) {
                    break_line();
                }
                line += chars[k].second;
            }
        } else {
            line += width;
        }
        // Text now follows the blanks counted so far, so they become part of the line's width.
        trailing = 0;
        i = end;
    }
    widest = std::max(widest, line - trailing);
    Size size{widest, lines * metrics.line_height};
    // Without wrapping, max_width is ignored and the full width is reported; the height is capped
    // either way.
    if (wrap) {
        size.width = std::min(size.width, max_width);
    }
    size.height = std::min(size.height, max_height);
    return size;
}

class HeadlessWindowPeer : public WindowPeer {
public:
    HeadlessWindowPeer(HeadlessBackend& backend, const Layout& layout, Point position)
        : backend_(backend) {
        // A size missing from the layout falls back to 200, while one that is present but not
        // numeric becomes 0, as atoi returns.
        auto get = [&](const char* key, int fallback) {
            auto it = layout.window_properties.find(key);
            return it == layout.window_properties.end() ? fallback : std::atoi(it->second.c_str());
        };
        rect_ = Rect{position.x, position.y, position.x + get("default-width", 200),
                     position.y + get("default-height", 200)};
    }
    void SetTitle(const std::string& title) override { title_ = title; }
    void Show(bool) override {
        visible_ = true;
        minimized_ = false;
    }
    void Hide() override { visible_ = false; }
    bool IsVisible() const override { return visible_; }
    void Resize(Size size) override {
        rect_.right = rect_.left + size.width;
        rect_.bottom = rect_.top + size.height;
    }
    void Move(Point p) override {
        // The right side is computed in full before the assignment, so the width and height are
        // still those of the old rectangle.
        rect_ = Rect{p.x, p.y, p.x + rect_.width(), p.y + rect_.height()};
    }
    Rect ScreenRect() const override { return rect_; }
    void Minimize() override { minimized_ = true; }
    void Restore() override { minimized_ = false; }
    bool IsMinimized() const override { return minimized_; }
    void BringToTop() override { visible_ = true; }
    void ControlChanged(const Control&, ControlField) override {}
    Size MeasureText(const Control*, const std::string& text, int max_width, int max_height,
                     bool wrap) override {
        return MeasureHeadless(backend_.metrics(), text, max_width, max_height, wrap);
    }
    void Destroy() override { visible_ = false; }

private:
    HeadlessBackend& backend_;
    std::string title_;
    Rect rect_;
    bool visible_ = false;
    bool minimized_ = false;
};

// Models a desktop with room for one icon. The shown flag lives in the backend, and owns_ records
// which tray set it, so destroying a tray whose Add failed does not take down another tray's icon.
class HeadlessTray : public TrayPeer {
public:
    explicit HeadlessTray(HeadlessBackend& backend) : backend_(backend) {}
    ~HeadlessTray() override { Remove(); }
    bool Add(const std::filesystem::path&, const std::string& tip) override {
        ++backend_.tray_add_calls;
        // With tray_add_failures at 2, two calls return false and the third succeeds, leaving
        // tray_add_calls at 3. An icon that is already shown also makes Add fail, even for the
        // tray that owns it.
        if (backend_.tray_add_failures > 0 || backend_.tray_shown) {
            if (backend_.tray_add_failures > 0) --backend_.tray_add_failures;
            return false;
        }
        backend_.tray_shown = true;
        backend_.tray_tip = tip;
        owns_ = true;
        return true;
    }
    void Remove() override {
        if (owns_) {
            backend_.tray_shown = false;
            owns_ = false;
        }
    }
    bool IsShown() const override { return owns_; }

private:
    HeadlessBackend& backend_;
    bool owns_ = false;
};

HeadlessBackend::HeadlessBackend(HeadlessMetrics metrics, Size screen) : metrics_(metrics), screen_(screen) {}

std::unique_ptr<WindowPeer> HeadlessBackend::CreateWindowPeer(WindowEvents&, const Layout& layout,
                                                              const std::filesystem::path&, Window*,
                                                              std::string&) {
    // Each window opens 20 further right and down than the one before: 40,40, then 60,60.
    auto peer = std::make_unique<HeadlessWindowPeer>(*this, layout, next_position_);
    next_position_.x += 20;
    next_position_.y += 20;
    return peer;
}

void HeadlessBackend::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

int HeadlessBackend::RunPending() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return ran;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with the mutex released, because the task may itself call Post, which locks it.
        // What it posts is picked up by this same loop, so a task that always reposts itself would
        // keep RunPending from returning.
        task();
        ++ran;
    }
}

void HeadlessBackend::RunUntil(const std::function<bool()>& done) {
    while (!done()) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The wait starts afresh for each task. `done` is checked only between tasks, so a
            // change made without a post goes unnoticed until the next task or the limit; at the
            // limit the function returns with `done` still false.
            if (!wake_.wait_for(lock, modal_idle_limit, [&] { return !tasks_.empty(); })) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void HeadlessBackend::OnModalStart(Window& window) {
    if (modal_script) {
        // The queued task must not keep the window alive, and the window may be gone or closed
        // before its turn; then the script is skipped. The script is copied, so replacing
        // modal_script later does not affect this run.
        std::weak_ptr<Window> weak = window.weak_from_this();
        auto script = modal_script;
        Post([weak, script] {
            if (auto target = weak.lock(); target && target->exists()) {
                script(*target);
            }
        });
    }
}

std::unique_ptr<TrayPeer> HeadlessBackend::CreateTray(std::function<void(TrayMouse)> on_mouse) {
    tray_mouse = std::move(on_mouse);
    return std::make_unique<HeadlessTray>(*this);
}

void HeadlessBackend::ShowMenu(const std::vector<MenuItemSpec>& items, Point at, MenuAlignment alignment,
                               std::function<void(const std::string&)> on_click) {
    last_menu = ShownMenu{items, at, alignment.upwards, alignment.leftwards, std::move(on_click)};
}

bool HeadlessBackend::ChooseMenuItem(const std::string& name) {
    if (!last_menu) {
        return false;
    }
    // The menu is taken out before the callback runs, so on_click can show a new menu and have it
    // stay in last_menu. A disabled or unknown name uses up the menu too.
    auto menu = std::move(*last_menu);
    last_menu.reset();
    for (const auto& item : menu.items) {
        if (item.name == name) {
            if (!item.enabled) {
                return false;
            }
            menu.on_click(name);
            return true;
        }
    }
    return false;
}

bool HeadlessBackend::SetClipboardText(const std::string& text) {
    if (clipboard_fails) {
        return false;
    }
    clipboard = text;
    return true;
}

std::optional<std::string> HeadlessBackend::ClipboardText() { return clipboard; }

std::uint64_t HeadlessBackend::AddMouseFilter(std::function<void(const MouseEvent&)> filter) {
    // Ids count up from 1 and are not reused, so a late removal cannot hit a newer filter.
    const auto id = next_filter_++;
    filters_[id] = std::move(filter);
    return id;
}

void HeadlessBackend::RemoveMouseFilter(std::uint64_t id) { filters_.erase(id); }

void HeadlessBackend::ReleaseMouse(Point at, MouseButtonUp button) {
    cursor = at;
    // Iterating over a copy lets a filter add or remove filters while it runs. The lookup skips
    // those removed by an earlier filter; those added now first see the next event.
    auto filters = filters_;
    for (auto& [id, filter] : filters) {
        if (filters_.count(id)) {
            filter(MouseEvent{button, at});
        }
    }
}

bool HeadlessBackend::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>&) {
    // The command is recorded even when the spawn is set to fail, so attempts can be counted.
    spawned.push_back(argv);
    return !spawn_fails;
}

}  // namespace taliq::ui
