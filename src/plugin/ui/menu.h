#pragma once

// Pop-up menus built in code. A chosen item reaches the owner window as
// kWmMenuClick (lparam: MenuClick*) through its SendMessage, so the window
// sees it first and then its message filters (the tray), each learning whether
// someone before handled it. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "plugin/ui/backend.h"

namespace taliq::ui {

class Window;

class Menu {
public:
    void Add(MenuItemSpec item) { items_.push_back(std::move(item)); }
    const std::vector<MenuItemSpec>& items() const { return items_; }
    // The corner `alignment` names lies at `at` (screen coordinates).
    void Show(const std::shared_ptr<Window>& owner, Point at, MenuAlignment alignment = {}) const;

private:
    std::vector<MenuItemSpec> items_;
};

}  // namespace taliq::ui
