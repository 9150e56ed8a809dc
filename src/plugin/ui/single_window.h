#pragma once

// Windows of which the program has at most one: showing one that exists
// restores it when minimised and brings it to the top; otherwise a new one is
// made, centred, shown and focused. The slot is cleared by the window's final
// message (DropSingleWindow), so the next show makes a new window.

#include <memory>

#include "plugin/ui/window.h"

namespace taliq::ui {

// Returns the window now shown, or nullptr when a new one could not be made.
template <typename T, typename Make>
std::shared_ptr<T> ShowSingleWindow(std::shared_ptr<T>& slot, Make make) {
    if (slot && slot->exists()) {
        if (slot->minimized()) {
            slot->Restore();
        }
        slot->BringToTop();
        return slot;
    }
    slot = make();
    if (!slot->Create(nullptr)) {
        slot.reset();
        return nullptr;
    }
    slot->Center();
    slot->Window::Show(true);
    return slot;
}

template <typename T>
void DropSingleWindow(std::shared_ptr<T>& slot, const Window* window) {
    if (slot.get() == window) {
        slot.reset();
    }
}

// Copies text to the clipboard; true only when the clipboard now holds it.
bool CopyTextToClipboard(const std::string& text);

}  // namespace taliq::ui
