/*
 * AsideLink reads and writes the columns an aside storage keeps in its change view. The
 * constructor adds the link to the target's asideUsers list and the destructor takes it out again,
 * unless Lost has already cleared both pointers; after that, reads, appends and Clear do nothing
 * or fail. Read checks the view's structure with FindChangeProps and joins each row's record bytes
 * into one AsideColumn per row. Append gives an empty view the change structure if it has none,
 * adds one row per column, and shrinks the view back to its old size if any write fails.
 */
#include "mk/aside.h"

#include <algorithm>

#include "mk/mk.h"
#include "mk/storage_impl.h"

namespace mk {
namespace {

constexpr const char *kChangeView = "_C";
// The structure given to a new change view; FindChangeProps checks the same shape: integer _O, and
// subview _D whose records hold integers _K and _R and bytes _B.
constexpr const char *kChangeLayout = "_O:I,_D[_K:I,_R:I,_B:B]";

// Property indexes of the change view and of its records.
struct ChangeProps {
    // Field indexes found by FindChangeProps; keep, resize and bytes index the records' layout,
    // not the view's.
    int origin, diff, keep, resize, bytes;
};

// Finds the change view's properties in a layout; false when one is
// missing or has another type.
bool FindChangeProps(const Layout &layout, ChangeProps *p) {
    p->origin = layout.Find("_O");
    p->diff = layout.Find("_D");
    if (p->origin < 0 || p->diff < 0 || layout.fields[p->origin].type != 'I') return false;
    const Field &diff = layout.fields[p->diff];
    // _D must be a subview with a non-recursive layout of its own, because the record indexes are
    // looked up in that layout.
    if (diff.type != 'V' || diff.recursive || diff.sub == nullptr) return false;
    const Layout &rec = *diff.sub;
    p->keep = rec.Find("_K");
    p->resize = rec.Find("_R");
    p->bytes = rec.Find("_B");
    return p->keep >= 0 && p->resize >= 0 && p->bytes >= 0 && rec.fields[p->keep].type == 'I' &&
           rec.fields[p->resize].type == 'I' && rec.fields[p->bytes].type == 'B';
}

}  // namespace

AsideLink::AsideLink(c4_Storage *storage, StorageImpl *target) : storage_(storage), target_(target) {
    target_->asideUsers.push_back(this);
}

AsideLink::~AsideLink() {
    // A null target means Lost was called and the target is going away, so its user list is left
    // alone.
    if (target_ == nullptr) return;
    auto &users = target_->asideUsers;
    // Erase-remove takes out every entry equal to this link.
    users.erase(std::remove(users.begin(), users.end(), this), users.end());
}

void AsideLink::Lost() {
    storage_ = nullptr;
    target_ = nullptr;
}

int64_t AsideLink::Rows() const {
    if (storage_ == nullptr) return 0;
    c4_View changes = storage_->View(kChangeView);
    // A storage without a change view counts as having no rows.
    return changes.IsValid() ? changes.GetSize() : 0;
}

bool AsideLink::Read(std::vector<AsideColumn> *out, std::string *error) const {
    out->clear();
    if (storage_ == nullptr) {
        *error = "the aside storage is closed";
        return false;
    }
    c4_View changes = storage_->View(kChangeView);
    // A missing or empty view is not an error; out is left empty.
    if (!changes.IsValid() || changes.GetSize() == 0) return true;
    std::shared_ptr<const Layout> layout = storage_->ViewLayout(kChangeView);
    ChangeProps p;
    if (layout == nullptr || !FindChangeProps(*layout, &p)) {
        *error = "not an aside storage: its view _C has another structure";
        return false;
    }
    // Column i of out comes from row i, so a row's index is the id that aside positions refer to.
    out->resize(changes.GetSize());
    for (int row = 0; row < changes.GetSize(); ++row) {
        AsideColumn &col = (*out)[row];
        col.origin = changes.GetInt(row, p.origin);
        c4_View records = changes.GetSubview(row, p.diff);
        // Each record keeps _K bytes, resizes by _R, then stores _B; only
        // records that write the whole column in order are written here, so
        // only those are read.
        for (int r = 0; r < records.GetSize(); ++r) {
            if (records.GetInt(r, p.keep) != 0 || records.GetInt(r, p.resize) != 0) {
                *error = "damaged datafile: aside change " + std::to_string(row) + " is not a whole column";
                // When false is returned, out keeps the columns filled so far.
                return false;
            }
            std::string_view bytes = records.GetBytes(r, p.bytes);
            // All records of a row are joined in order into one byte vector.
            col.bytes.insert(col.bytes.end(), bytes.begin(), bytes.end());
        }
    }
    // Damage found by the reads above is only reported once the loop ends.
    if (storage_->IsCorrupt()) {
        *error = storage_->Error();
        return false;
    }
    return true;
}

bool AsideLink::Append(const std::vector<AsideColumn> &columns, std::string *error) {
    if (storage_ == nullptr) {
        *error = "the aside storage is closed";
        return false;
    }
    c4_View changes = storage_->View(kChangeView);
    const int rows = changes.IsValid() ? changes.GetSize() : 0;
    ChangeProps p;
    std::shared_ptr<const Layout> layout = storage_->ViewLayout(kChangeView);
    // The layout is missing or does not have the change shape.
    if (layout == nullptr || !FindChangeProps(*layout, &p)) {
        // Only an empty view is given the change structure.
        if (rows > 0 || !storage_->SetStructure(kChangeView, kChangeLayout)) {
            *error = "not an aside storage: its view _C has another structure";
            return false;
        }
        // The handle and layout are fetched again because the ones above were taken before the
        // structure was set.
        changes = storage_->View(kChangeView);
        layout = storage_->ViewLayout(kChangeView);
        if (!changes.IsValid() || layout == nullptr || !FindChangeProps(*layout, &p)) {
            *error = "cannot make the change view of the aside storage";
            return false;
        }
    }
    // The view grows first; each new row then gets its origin and a single record holding the
    // column's bytes.
    bool ok = changes.SetSize(rows + int(columns.size()));
    for (size_t i = 0; ok && i < columns.size(); ++i) {
        const int row = rows + int(i);
        const AsideColumn &col = columns[i];
        c4_View records = changes.GetSubview(row, p.diff);
        ok = changes.SetInt(row, p.origin, int32_t(col.origin)) && records.SetSize(1) &&
             records.SetBytes(
                 0, p.bytes,
                 std::string_view(reinterpret_cast<const char *>(col.bytes.data()), col.bytes.size()));
    }
    if (!ok) {
        // Shrinking back to the old row count drops any rows that were only partly written, so a
        // failed append adds nothing.
        changes.SetSize(rows);
        *error = "cannot add to the aside storage";
        return false;
    }
    return true;
}

void AsideLink::Clear() {
    if (storage_ == nullptr) return;
    c4_View changes = storage_->View(kChangeView);
    // A storage without a change view is left unchanged.
    if (changes.IsValid()) changes.SetSize(0);
}

}  // namespace mk
