#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace taliq::test {

// A clean stop of the service program: "Uninitialize." stands before the
// thread manager's "Waiting" lines of the threads' stop.
inline void ExpectEndsWithUninitialize(const std::vector<std::string>& log) {
    auto it = std::find(log.begin(), log.end(), "Uninitialize.");
    ASSERT_NE(it, log.end());
    EXPECT_TRUE(std::any_of(it, log.end(), [](const std::string& line) {
        return line.rfind("Waiting NetworkThread(", 0) == 0;
    }));
    for (auto before = log.begin(); before != it; ++before) {
        EXPECT_NE(before->rfind("Waiting ", 0), 0u) << *before;
    }
}

}  // namespace taliq::test
