/*
 * Works in two phases over the byte ranges of a datafile. Reserve collects used ranges, and
 * Finalize sorts them once into the free gaps between 0 and the highest end. Allocate then takes
 * space from the front of the first gap that fits, or else grows the end. Used only reads the
 * reservations, so it must run before Finalize clears them.
 */
#include "mk/allocator.h"

#include <algorithm>

namespace mk {

void Allocator::Reserve(int64_t start, int64_t end) {
    // Empty or inverted ranges are dropped: Reserve(8, 8) records nothing.
    if (end > start) used_.emplace_back(start, end);
}

std::vector<std::pair<int64_t, int64_t>> Allocator::Used() const {
    std::vector<std::pair<int64_t, int64_t>> sorted = used_, merged;
    std::sort(sorted.begin(), sorted.end());
    for (const auto &u : sorted) {
        // Touching ranges merge as well: [0,10) and [10,20) become [0,20).
        if (!merged.empty() && u.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, u.second);
        } else {
            merged.push_back(u);
        }
    }
    return merged;
}

void Allocator::Finalize() {
    std::sort(used_.begin(), used_.end());
    int64_t at = 0;
    for (const auto &u : used_) {
        // at is the highest end seen so far, so overlaps open no gap. Reservations [10,20) and
        // [15,30) give the single gap [0,10) and an end of 30.
        if (u.first > at) gaps_.emplace_back(at, u.first);
        at = std::max(at, u.second);
    }
    end_ = at;
    used_.clear();
}

int64_t Allocator::Allocate(int64_t size) {
    for (auto it = gaps_.begin(); it != gaps_.end(); ++it) {
        if (it->second - it->first >= size) {
            int64_t pos = it->first;
            // The gap shrinks from its front and is erased once empty. With gap [0,10),
            // Allocate(4) returns 0 and leaves [4,10).
            it->first += size;
            if (it->first == it->second) gaps_.erase(it);
            return pos;
        }
    }
    // No gap fits, so the space comes from the end, which then moves past it.
    int64_t pos = end_;
    end_ += size;
    return pos;
}

}  // namespace mk
