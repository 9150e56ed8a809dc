#pragma once

// A display for tests that show windows: the one in DISPLAY, else an Xvfb of
// this test process (started once, ended at exit) on a display number it
// picks itself.

#include <string>

namespace taliq::test {

// Empty when a display is ready (and GTK initialised on it); otherwise why
// not, for GTEST_SKIP.
std::string EnsureDisplay();

}  // namespace taliq::test
