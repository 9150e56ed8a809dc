/*
 * Injects a pointer move, a press and a release through XTest, then flushes them to the X server
 * without waiting for a reaction.
 */
#include "x_click.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace taliq::test {

void FakeClick(int x, int y, unsigned button) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, button, True, 0);
    XTestFakeButtonEvent(display, button, False, 0);
    XFlush(display);
}

}  // namespace taliq::test
