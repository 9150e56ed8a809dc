// Tries a named mutex once from another process: prints "locked" or "busy".
#include <cstdio>

#include "platform/named_mutex/named_mutex.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    taliq::platform::NamedMutex mutex(argv[1]);
    if (!mutex.valid()) {
        std::puts("invalid");
        return 1;
    }
    if (!mutex.TryLock()) {
        std::puts("busy");
        return 0;
    }
    std::puts("locked");
    mutex.Unlock();
    return 0;
}
