#pragma once

// The installation commands of the KELTO peer program's standard-input script.

#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>

#include "peers/kelto/kelto_installation.h"

namespace taliq::peer::kelto {

// The usage lines of the commands below.
extern const char kInstallationUsage[];

// Carries out `command` (its arguments still in `in`) when it is one of the
// installation commands, answering on `out`; false when it is not one.
// "install" makes `installation`; the others need it.
bool HandleInstallationCommand(std::unique_ptr<KeltoInstallation>& installation,
                               const std::string& command, std::istringstream& in,
                               std::ostream& out);

}  // namespace taliq::peer::kelto
