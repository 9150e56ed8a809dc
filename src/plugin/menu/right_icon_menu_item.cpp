/*
 * Switches on a small dot beside a menu item and copies the item's picture settings into the
 * toolkit's menu item description.
 */
#include "plugin/menu/right_icon_menu_item.h"

#include "plugin/ui/window.h"

namespace taliq::ui {

void RightIconMenuItem::ShowNewVersionDot() {
    showIcon = true;
    iconFile = "skin/common/new_version_icon.png";
    iconWidth = 6;
    iconHeight = 6;
    iconX = 5;
    iconY = 9;
}

MenuItemSpec RightIconMenuItem::ToMenuItem() const {
    MenuItemSpec item = MakeMenuItem(name, text);
    // An empty file name would leave only the resource folder as the path.
    item.show_right_icon = showIcon && !iconFile.empty();
    if (item.show_right_icon) {
        item.right_icon = ResourceDir() / iconFile;
        item.right_icon_size = Size{iconWidth, iconHeight};
        item.right_icon_offset = Point{iconX, iconY};
    }
    return item;
}

}  // namespace taliq::ui
