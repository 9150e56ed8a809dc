#pragma once

// What arrived on one side of the bridge against what was written on the
// other, per conversation: lost, doubled, out of order. For the end-to-end
// tests and the benchmarks that fault the bridge.

#include <algorithm>
#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace taliq::e2e {

// Per conversation, in order.
using Texts = std::map<std::string, std::vector<std::string>>;

// What arrived against what was written, for one direction.
struct Tally {
    std::size_t written = 0;
    std::size_t lost = 0;
    std::size_t doubled = 0;
    std::size_t out_of_order = 0;
    std::size_t unknown = 0;

    std::size_t faults() const { return lost + doubled + out_of_order + unknown; }
};

inline std::ostream& operator<<(std::ostream& out, const Tally& tally) {
    return out << tally.written << " written, " << tally.lost << " lost, " << tally.doubled
               << " doubled, " << tally.out_of_order << " out of order, " << tally.unknown
               << " unknown";
}

// `written` per conversation in writing order; `arrived` in arrival order.
// A repeat is every arrival after an item's first; out of order is a first
// arrival of an item written before one that already arrived.
inline Tally Compare(const Texts& written, const Texts& arrived) {
    Tally tally;
    for (const auto& [conversation, items] : written) {
        tally.written += items.size();
        std::map<std::string, std::size_t> position;
        for (std::size_t i = 0; i < items.size(); ++i) {
            position[items[i]] = i;
        }
        std::map<std::string, std::size_t> seen;
        std::size_t furthest = 0;
        bool any = false;
        const auto found = arrived.find(conversation);
        for (const auto& item : found == arrived.end() ? std::vector<std::string>() : found->second) {
            const auto at = position.find(item);
            if (at == position.end()) {
                ++tally.unknown;
                continue;
            }
            if (seen[item]++ > 0) {
                ++tally.doubled;
                continue;
            }
            if (any && at->second < furthest) {
                ++tally.out_of_order;
            }
            furthest = std::max(furthest, at->second);
            any = true;
        }
        for (const auto& item : items) {
            tally.lost += seen.count(item) ? 0 : 1;
        }
    }
    for (const auto& [conversation, items] : arrived) {
        if (!written.count(conversation)) {
            tally.unknown += items.size();
        }
    }
    return tally;
}

}  // namespace taliq::e2e
