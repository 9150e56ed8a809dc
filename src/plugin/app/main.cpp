// The set-up wizard and tray program.
#include <sys/stat.h>

#include "plugin/startup/wizard_startup.h"

int main() {
    ::umask(0027);  // nothing it makes is open to other accounts
    return taliq::ui::RunWizard();
}
