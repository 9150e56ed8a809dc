#pragma once

// A menu item that can draw a small picture at the right of its text (the
// main menu's "new version" dot on its update-check item).

#include <string>

#include "plugin/ui/backend.h"

namespace taliq::ui {

struct RightIconMenuItem {
    std::string name;
    std::string text;
    bool showIcon = false;
    std::string iconFile;  // relative to the resource folder
    int iconWidth = 16;
    int iconHeight = 16;
    int iconX = 0;
    int iconY = 0;

    // The "new version" dot the main menu puts on its update-check item.
    void ShowNewVersionDot();
    MenuItemSpec ToMenuItem() const;
};

}  // namespace taliq::ui
