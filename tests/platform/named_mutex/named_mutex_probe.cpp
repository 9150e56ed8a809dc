// Tries a named mutex once from another process: prints "locked" or "busy".
// With "--static" the mutex is held by a static object made before the
// mutex's own tables, so it is destroyed after them at exit.
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/named_mutex/named_mutex.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--static") {
        static std::optional<taliq::platform::NamedMutex> held;
        held.emplace(argv[2]);
        std::puts(held->Lock() ? "held" : "invalid");
        held->Unlock();
        return 0;
    }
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
