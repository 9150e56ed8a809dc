// The set-up wizard and tray program.
#include "plugin/startup/wizard_startup.h"

int main() { return taliq::ui::RunWizard(); }
