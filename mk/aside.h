// A storage that takes the commits of another ("aside storage"). It holds
// them in its top-level change view _C[_O:I,_D[_K:I,_R:I,_B:B]]: one row per
// column written, _O the datafile position of the column it replaced, _D
// one row with _K 0, _R 0 and _B the column's bytes; the last row holds the
// root column. The tree refers to the column of row id by the position ~id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mk/column.h"

class c4_Storage;

namespace mk {

class StorageImpl;

class AsideLink {
public:
    // Links to the aside storage whose state is target; registers with it so
    // that it can report going away.
    AsideLink(c4_Storage *storage, StorageImpl *target);
    ~AsideLink();
    AsideLink(const AsideLink &) = delete;
    AsideLink &operator=(const AsideLink &) = delete;

    // The aside storage is being destroyed; later reads and appends fail.
    void Lost();
    bool lost() const { return storage_ == nullptr; }
    StorageImpl *target() const { return target_; }

    // Rows of the change view now (0 without one).
    int64_t Rows() const;
    // All columns of the change view; false with a message when the view
    // has another structure, holds records that are not whole columns, or
    // the aside storage is damaged.
    bool Read(std::vector<AsideColumn> *out, std::string *error) const;
    // Appends columns as new rows (making the view when there is none);
    // nothing is added on failure.
    bool Append(const std::vector<AsideColumn> &columns, std::string *error);
    // Empties the change view.
    void Clear();

private:
    c4_Storage *storage_;
    StorageImpl *target_;
};

}  // namespace mk
