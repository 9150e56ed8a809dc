/*
 * Passes the items to the backend, whose callback holds the owner weakly, so a choice made after
 * the window is gone is dropped.
 */
#include "plugin/ui/menu.h"

#include "plugin/ui/window.h"

namespace taliq::ui {

void Menu::Show(const std::shared_ptr<Window>& owner, Point at, MenuAlignment alignment) const {
    std::weak_ptr<Window> weak = owner;
    CurrentBackend().ShowMenu(items_, at, alignment, [weak](const std::string& name) {
        if (auto window = weak.lock(); window && window->exists()) {
            // Lives on the stack, so handlers must not keep the pointer.
            MenuClick click{name};
            window->SendMessage(kWmMenuClick, 0, reinterpret_cast<std::intptr_t>(&click));
        }
    });
}

}  // namespace taliq::ui
