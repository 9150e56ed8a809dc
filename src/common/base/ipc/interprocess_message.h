#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

namespace taliq::base {

// The record exchanged between the service and the wizard: 8 bytes in host
// byte order, written and read as raw bytes.
struct InterprocessMessage {
    std::int32_t id = 0;
    std::int32_t parameter = 0;

    friend bool operator==(const InterprocessMessage&, const InterprocessMessage&) = default;
};
static_assert(sizeof(InterprocessMessage) == 8);
static_assert(std::is_trivially_copyable_v<InterprocessMessage>);
static_assert(std::is_standard_layout_v<InterprocessMessage>);

// The ids the two programs use; the channel itself carries any id.
enum InterprocessMessageType : std::int32_t {
    SyncOrganizationFinished = 1,  // service to wizard: 0 on success, else an error code
    UpgradeToTaliq = 2,            // wizard to service
    Reinitialize = 3,              // wizard to service
    SwitchCgiDomain = 4,           // wizard to service: 1 test hosts, 0 production hosts
    NetworkError = 8,              // service to wizard
    NetworkSuccess = 9,            // service to wizard
    PluginStartUp = 10,            // wizard to service
    CheckUpgrade = 11,             // service to wizard
};

// Handlers run on the receiver's dispatch thread and must not throw.
using InterprocessMessageHandler = std::function<void(const InterprocessMessage&)>;

}  // namespace taliq::base
