#pragma once

#include <memory>
#include <string>

namespace taliq::platform {
class NamedEvent;
}

namespace taliq::base {

// The auto-reset event of the queue named `queue_name` ("Global\" + name +
// ".Event"): the first end to call creates it, the other opens the same one.
// Null (and logged) on failure.
std::unique_ptr<platform::NamedEvent> CreateGlobalEvent(const std::string& queue_name);

}  // namespace taliq::base
