#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace curlion {

// An ordered map that keeps the nodes of erased entries for later inserts: a
// map that gains and loses one entry per transfer then allocates nothing once
// it has seen its busiest moment. Single-threaded like the map it wraps.
template <typename Key, typename Value>
class RecyclingMap {
public:
    using Map = std::map<Key, Value>;

    // Replaces the value of a key already there.
    void Insert(const Key& key, Value value) {
        auto at = map_.lower_bound(key);
        if (at != map_.end() && !(key < at->first)) {
            at->second = std::move(value);
            return;
        }
        if (spare_.empty()) {
            map_.emplace_hint(at, key, std::move(value));
            return;
        }
        typename Map::node_type node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = key;
        node.mapped() = std::move(value);
        map_.insert(at, std::move(node));
    }

    // The value of an erased entry is destroyed before the call returns.
    bool Erase(const Key& key) {
        typename Map::node_type node = map_.extract(key);
        if (node.empty()) {
            return false;
        }
        node.mapped() = Value();
        if (spare_.size() < kMaxSpare) {
            spare_.push_back(std::move(node));
        }
        return true;
    }

    std::size_t count(const Key& key) const { return map_.count(key); }
    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }
    typename Map::const_iterator begin() const { return map_.begin(); }
    typename Map::const_iterator end() const { return map_.end(); }
    typename Map::iterator find(const Key& key) { return map_.find(key); }
    typename Map::iterator begin() { return map_.begin(); }
    typename Map::iterator end() { return map_.end(); }

    void clear() {
        map_.clear();
        spare_.clear();
    }

private:
    static constexpr std::size_t kMaxSpare = 64;
    Map map_;
    std::vector<typename Map::node_type> spare_;
};

}  // namespace curlion
