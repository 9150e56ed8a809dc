// KeltoTaliqService: the bridge daemon.
//
//   KeltoTaliqService                run as registered (service or local server)
//   KeltoTaliqService -RegServer     register the AppID (local server)
//   KeltoTaliqService -Service       register and install the service record
//   KeltoTaliqService -UnregServer   remove both
#include <iostream>

#include "platform/service_control/control_signals.h"
#include "service/program/registration.h"
#include "service/program/service_module.h"

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the mask and the
    // controls reach only the thread that waits for them.
    taliq::platform::BlockControlSignals();
    // Not a static: it must go before the process-wide tables its members'
    // locks use are destroyed at exit.
    std::int32_t code = 0;
    {
        taliq::service::CTaliqServiceModule module;
        code = module.WinMain(argc, argv);
    }
    if (code != 0) {
        std::cerr << taliq::service::kServiceName << ": exit code 0x" << std::hex
                  << static_cast<std::uint32_t>(code) << std::endl;
    }
    return taliq::service::ExitStatusFromCode(code);
}
