// Uninstall [/SkipCheck=yes]: takes the KELTO Taliq plug-in off this machine
// (see uninstaller.h). Exit status 0 when everything went, 1 when something
// stayed, 2 when refused.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/system_info/system_info.h"
#include "plugin/uninstall/uninstaller.h"

int main(int argc, char** argv) {
    namespace un = taliq::uninstall;
    un::UninstallOptions options;
    options.root = taliq::platform::ExecutablePath().parent_path().parent_path();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == un::kSkipCheckSwitch) {
            options.skip_check = true;
        } else {
            std::fprintf(stderr, "Uninstall: unknown argument %s\nUsage: Uninstall [%s]\n", argv[i],
                         un::kSkipCheckSwitch);
            return 2;
        }
    }
    return un::RunUninstall(options).status;
}
