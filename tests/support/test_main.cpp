// Every test process gets a machine root of its own, so tests that use the
// machine's shared objects (registry, services, run/) can run in parallel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A death test's child (the program run again for one statement) takes
    // its parent's root: it ends with _exit, which would leave one of its own
    // behind.
    std::optional<taliq::test::TempDir> root;
    if (GTEST_FLAG_GET(internal_run_death_test).empty() || ::getenv("KELTO_TALIQ_MACHINE_ROOT") == nullptr) {
        root.emplace("ktq-root");
        ::setenv("KELTO_TALIQ_MACHINE_ROOT", root->path().c_str(), 1);
    }
    return RUN_ALL_TESTS();
}
