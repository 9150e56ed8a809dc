#pragma once

// The window kit on GTK 3: windows built by GtkBuilder from the layouts, the
// X11 tray through GtkStatusIcon, the GTK clipboard, a GDK event handler for
// the program-wide mouse filter, and the GLib main loop for posts and timers.
// Main thread only, except Post.

#include <memory>
#include <string>

#include "plugin/ui/backend.h"

namespace taliq::ui {

// Opens the display; nullptr (and `error`) when there is none.
std::shared_ptr<Backend> MakeGtkBackend(std::string& error);

}  // namespace taliq::ui
