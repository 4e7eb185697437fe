// Sorting the rows of a view.
#pragma once

#include <vector>

#include "mk/mk.h"

namespace mk {

struct SortKey {
    int prop;
    bool descending = false;
};

// Sorts rows (indices into view) stably on the keys: strings ignoring ASCII
// case, bytes exactly, numbers numerically, subviews row by row.
void SortRows(const c4_View &view, const std::vector<SortKey> &keys, std::vector<int> *rows);

}  // namespace mk
