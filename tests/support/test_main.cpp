// Every test process gets a machine root of its own, so tests that use the
// machine's shared objects (registry, services, run/) can run in parallel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    taliq::test::TempDir root("ktq-root");
    ::setenv("KELTO_TALIQ_MACHINE_ROOT", root.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
