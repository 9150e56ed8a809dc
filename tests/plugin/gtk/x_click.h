#pragma once

namespace taliq::test {

// A real pointer click at a screen point of the default GDK display (XTest).
void FakeClick(int x, int y, unsigned button);

}  // namespace taliq::test
