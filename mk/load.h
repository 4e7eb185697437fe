// Reading a committed state: parsing its root column, and the walk that
// checks every reference of the state and finds every byte it uses.
#pragma once

#include <memory>
#include <string>

#include "mk/allocator.h"
#include "mk/column.h"
#include "mk/seq.h"

namespace mk {

// Reserves every column that the state rooted at root uses (root column,
// data, sizes, memo columns and memo items, subview columns, recursively).
// False with a message when the stored tree is damaged.
bool ReserveCommitted(Backing *backing, const Ref &root, Allocator *alloc, std::string *error);

// Parses a root column into its layout and root sequence.
bool ParseRoot(Backing *backing, const Ref &root, std::shared_ptr<Seq> *out, std::string *error);

}  // namespace mk
