#include "service/message/journal/held_items.h"

#include "common/base/log/log.h"

namespace taliq::logic {

void LogDiscard(std::string_view tag, std::string_view id) {
    base::LogRecord() << tag << "Queue item exceeds max count. Discard message: " << id << ".";
}

}  // namespace taliq::logic
