#include "common/base/ipc/global_event.h"

#include "common/base/log/log.h"
#include "platform/named_event/named_event.h"

namespace taliq::base {

std::unique_ptr<platform::NamedEvent> CreateGlobalEvent(const std::string& queue_name) {
    // Not open to every account as a null DACL would make it: the stand-in
    // creates it 0660 under a 0770 folder.
    std::error_code error;
    auto event = platform::NamedEvent::Create("Global\\" + queue_name + ".Event", error);
    if (!event) {
        LogRecord() << "Creat event(" << queue_name << ") failed. Error: " << error.value() << ".";
    }
    return event;
}

}  // namespace taliq::base
