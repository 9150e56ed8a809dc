#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace taliq::logic {

// One usage record, stamped when it is made.
struct StatisticItem {
    StatisticItem();
    virtual ~StatisticItem() = default;

    // Seconds since 1970-01-01 UTC.
    std::int64_t time = 0;
};

// An event of the event table and a number.
struct SimpleStatisticItem : StatisticItem {
    std::int32_t eventCode = 0;
    double value = 0;
    // Written as a last field only when not empty.
    std::string extra;
};

// A kind (1 or 2) and free texts.
struct ComplexStatisticItem : StatisticItem {
    std::int32_t type = 0;
    std::vector<std::string> texts;
};

}  // namespace taliq::logic
