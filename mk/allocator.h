// First-fit allocation of the space of a datafile.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace mk {

// First-fit allocator over the free space of a datafile.
class Allocator {
public:
    // Marks [start, end) as in use; call before Finalize.
    void Reserve(int64_t start, int64_t end);
    // The reservations so far, sorted, overlapping and adjacent ones merged.
    std::vector<std::pair<int64_t, int64_t>> Used() const;
    // Turns the reservations into a list of free gaps.
    void Finalize();
    // Lowest free position where size bytes fit.
    int64_t Allocate(int64_t size);
    // End of the highest byte in use.
    int64_t limit() const { return end_; }

private:
    std::vector<std::pair<int64_t, int64_t>> used_;
    std::vector<std::pair<int64_t, int64_t>> gaps_;
    int64_t end_ = 0;
};

}  // namespace mk
