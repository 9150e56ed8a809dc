/*
 * Writes the log lines of discarded messages, at once or as closures run later, one of which can
 * also post a follow-up task.
 */
#include "service/message/journal/held_items.h"

#include "common/base/log/log.h"
#include "common/base/thread/thread.h"

namespace taliq::logic {

void LogDiscard(std::string_view tag, std::string_view id) {
    base::LogRecord() << tag << "Queue item exceeds max count. Discard message: " << id << ".";
}

DiscardLine DiscardLineFor(std::string_view tag, std::string_view id) {
    // The views are copied into strings, as their characters may be gone when the line is run.
    return [tag = std::string(tag), id = std::string(id)] { LogDiscard(tag, id); };
}

DiscardLine LineSaying(std::string text) {
    return [text = std::move(text)] { base::LogRecord() << text; };
}

DiscardLine ThenPost(DiscardLine line, std::shared_ptr<base::Thread> thread,
                     std::function<void()> then) {
    return [line = std::move(line), thread = std::move(thread), then = std::move(then)] {
        line();
        // Captures are const here, so `then` is copied.
        thread->Post(then);
    };
}

}  // namespace taliq::logic
