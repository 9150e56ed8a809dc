#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace taliq::test {

// Runs the default main context until `done` holds; false after `timeout`
// (generous: a web process starting on a loaded machine takes its time).
inline bool RunMainLoopUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wakes the loop now and then, so the deadline is seen without events.
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                     nullptr);
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(tick);
    return reached;
}

}  // namespace taliq::test
