#pragma once

namespace taliq::base {

// Starts writing crash dumps of this process into GetDumpDir(): a fatal signal
// (segmentation fault, abort, ...) leaves one dump file "*.dmp" there. Called
// once, early at start-up. Failures are logged and do not stop the program.
void StartCrashDumper();

}  // namespace taliq::base
