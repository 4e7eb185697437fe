// c4_Storage: the public face of a storage over StorageImpl. Every entry
// point catches allocation failures so that nothing is thrown into callers
// written in C.
#include <algorithm>
#include <new>

#include "mk/guarded.h"
#include "mk/mk.h"
#include "mk/storage_impl.h"

using mk::Field;
using mk::Guarded;
using mk::Layout;
using mk::Seq;
using mk::SubviewColumn;

// Wraps a StorageImpl and turns its work into the calls of a storage: views are the subview
// properties of the root sequence, stored ones first and temporary ones after NumPersistent. Calls
// that can allocate run inside Guarded, which yields the given fallback on failure. Failures leave
// their reason in impl_->error, which Error reports. A deleted stored view lives on as a temporary
// property until a commit. A weak pointer to its rows goes into deletedViews, so that SetStructure
// can tell when a temporary view with the same name holds those old rows.
c4_Storage::c4_Storage()
    : impl_(std::make_unique<mk::StorageImpl>(std::make_unique<c4_Strategy>(), 1, true)) {}

c4_Storage::c4_Storage(const char *fileName, int mode, FileIO *io) {
    auto strategy = std::make_unique<c4_FileStrategy>(nullptr, io);
    strategy->DataOpen(fileName, mode);
    // Validity is read here because the strategy is moved into the StorageImpl on the next line.
    bool valid = strategy->IsValid();
    impl_ = std::make_unique<mk::StorageImpl>(std::move(strategy), mode, false);
    if (!valid) {
        impl_->opened = false;
        impl_->error = "file open failed";
        return;
    }
    // Load's result is not checked here; a failed load shows through IsOpen, IsCorrupt and Error.
    Guarded(false, [&] { return impl_->Load(); });
}

c4_Storage::~c4_Storage() = default;

bool c4_Storage::IsOpen() const {
    return impl_->opened;
}
bool c4_Storage::IsWritable() const {
    // An in-memory storage is never writable; a read-only mode (0 or less) still allows writing
    // when an aside storage is set.
    return impl_->opened && !impl_->inMemory && (impl_->mode > 0 || impl_->HasAside());
}
bool c4_Storage::IsInMemory() const {
    return impl_->inMemory;
}
// Damage found while loading and damage the backing finds later both count.
bool c4_Storage::IsCorrupt() const {
    return impl_->damagedAtLoad || impl_->backing.corrupt();
}

const std::string &c4_Storage::Error() const {
    // An error recorded by the storage itself hides the backing's message; the backing's message
    // shows only when none was recorded.
    if (impl_->error.empty() && impl_->backing.corrupt()) return impl_->backing.error();
    return impl_->error;
}

c4_View c4_Storage::Root() const {
    return c4_View(impl_->root);
}

std::vector<std::string> c4_Storage::ViewNames() const {
    // Every view-typed root property is listed, temporary ones included, in property order.
    std::vector<std::string> names;
    const Seq &root = *impl_->root;
    for (int i = 0; i < root.NumProps(); ++i) {
        if (root.field(i).type == 'V') names.push_back(root.field(i).name);
    }
    return names;
}

c4_View c4_Storage::View(std::string_view name) const {
    return Guarded(c4_View(), [&] { return c4_View(impl_->ViewSeq(impl_->FindView(name))); });
}

bool c4_Storage::IsTemporaryView(std::string_view name) const {
    int i = impl_->FindView(name);
    // FindView gives -1 for an unknown name, so an unknown name reads as not temporary.
    return i >= impl_->root->NumPersistent();
}

std::shared_ptr<const Layout> c4_Storage::ViewLayout(std::string_view name) const {
    int i = impl_->FindView(name);
    // Null both for unknown names and for temporary views.
    if (i < 0 || i >= impl_->root->NumPersistent()) return nullptr;
    return impl_->root->KidLayout(impl_->root->field(i));
}

c4_View c4_Storage::AddTemporaryView(std::string_view name) {
    if (name.empty()) return c4_View();
    return Guarded(c4_View(), [&] {
        int i = impl_->FindView(name);
        if (i < 0) {
            // The name is taken by a property that is not a view, so no view is made.
            if (impl_->root->Find(name) >= 0) return c4_View();
            Field f;
            f.name.assign(name);
            f.type = 'V';
            f.sub = std::make_shared<Layout>();
            i = impl_->root->AddTemp(f);
        }
        return c4_View(impl_->ViewSeq(i));
    });
}

namespace {

// Whether the rows of a temporary view are those of a stored view that was
// deleted.
bool WasDeleted(const mk::StorageImpl &impl, const std::shared_ptr<Seq> &rows) {
    if (rows == nullptr) return false;
    // Pointers are compared, so only the very sequence recorded by DeleteView matches; expired
    // entries lock to null and never match.
    for (const auto &w : impl.deletedViews) {
        if (w.lock() == rows) return true;
    }
    return false;
}

}  // namespace

bool c4_Storage::SetStructure(std::string_view name, std::string_view fields) {
    // An empty field list deletes the view instead.
    if (fields.empty()) return DeleteView(name);
    return Guarded(false, [&] {
        auto sub = std::make_shared<Layout>();
        std::string why;
        if (name.empty() || name.find_first_of(",[]:") != std::string_view::npos) {
            impl_->error = "bad view name";
            return false;
        }
        if (!mk::ParseLayout(fields, sub.get(), &why)) {
            impl_->error = why;
            return false;
        }
        Seq &root = *impl_->root;
        int i = root.Find(name);
        if (i >= 0 && root.field(i).type != 'V') {
            impl_->error = "not a view";
            return false;
        }
        // The root layout is copied and changed, then installed with the columns in the same order
        // as its fields.
        auto layout = std::make_shared<Layout>(*root.layout());
        Field f;
        f.name.assign(name);
        f.type = 'V';
        f.sub = sub;
        // A new view: its field goes after the persistent fields, so its column must go after the
        // persistent columns and before the temporary ones.
        if (i < 0) {
            layout->fields.push_back(f);
            std::vector<std::unique_ptr<mk::Column>> cols;
            for (int k = 0; k < root.NumPersistent(); ++k)
                cols.push_back(std::move(root.columns()[k]));
            std::vector<std::unique_ptr<mk::Column>> temps;
            for (int k = root.NumPersistent(); k < root.NumProps(); ++k)
                temps.push_back(std::move(root.columns()[k]));
            // One row at an empty Ref, depth 0; Get(0) builds that row's empty sequence at once.
            auto col = std::make_unique<SubviewColumn>(&impl_->backing, 1, mk::Ref(), sub, 0);
            col->Get(0);  // materialize the one (empty) view
            cols.push_back(std::move(col));
            for (auto &t : temps)
                cols.push_back(std::move(t));
            root.SetLayoutAndColumns(layout, std::move(cols));
            return true;
        }
        if (i >= root.NumPersistent()) {
            // A temporary view becomes a stored one, at the end of the layout.
            Field temp = root.field(i);
            std::unique_ptr<mk::Column> col = std::move(root.columns()[i]);
            // Rows of a deleted stored view are not brought back: a new empty column replaces
            // them.
            if (WasDeleted(*impl_, static_cast<SubviewColumn *>(col.get())->Get(0))) {
                auto fresh = std::make_unique<SubviewColumn>(&impl_->backing, 1, mk::Ref(), sub, 0);
                fresh->Get(0);
                col = std::move(fresh);
            }
            root.columns().erase(root.columns().begin() + i);
            // The temps vector lists only temporary fields, so its index is i minus NumPersistent,
            // taken before the layout changes.
            root.temps().erase(root.temps().begin() + (i - root.NumPersistent()));
            layout->fields.push_back(f);
            std::vector<std::unique_ptr<mk::Column>> cols;
            for (int k = 0; k < root.NumPersistent(); ++k)
                cols.push_back(std::move(root.columns()[k]));
            std::vector<std::unique_ptr<mk::Column>> temps;
            for (int k = root.NumPersistent(); k < int(root.columns().size()); ++k)
                temps.push_back(std::move(root.columns()[k]));
            cols.push_back(std::move(col));
            for (auto &t : temps)
                cols.push_back(std::move(t));
            root.SetLayoutAndColumns(layout, std::move(cols));
            // The view now sits at the end of the persistent fields.
            i = root.NumPersistent() - 1;
        } else {
            // Layouts with the same description need no change.
            if (mk::DescribeLayout(*sub) == mk::DescribeLayout(*root.KidLayout(root.field(i)))) return true;
            f.name = root.field(i).name;
            layout->fields[i] = f;
            // Columns keep their places; only field i gets the new structure.
            std::vector<std::unique_ptr<mk::Column>> cols = std::move(root.columns());
            root.SetLayoutAndColumns(layout, std::move(cols));
        }
        auto *col = static_cast<SubviewColumn *>(root.column(i));
        // The row must be read before SetKidLayout, while the stored bytes still match the old
        // structure; Restructure then maps its properties onto the new one.
        std::shared_ptr<Seq> view = col->Get(0);  // parsed with its old structure
        col->SetKidLayout(sub);
        if (view) view->Restructure(sub);
        return true;
    });
}

bool c4_Storage::DeleteView(std::string_view name) {
    int i = impl_->FindView(name);
    if (i < 0) {
        impl_->error = "no view with this name";
        return false;
    }
    return Guarded(false, [&] {
        Seq &root = *impl_->root;
        // A temporary view is simply removed.
        if (i >= root.NumPersistent()) {
            root.RemoveProp(i);
            return true;
        }
        // A stored view stays readable, as a temporary one, until the next
        // commit drops it.
        Field f = root.field(i);
        // The temporary field gets the resolved layout itself, so it no longer depends on the root
        // layout it is leaving.
        f.sub = root.KidLayout(f);
        f.recursive = false;
        // The column is taken out before RemoveProp so that its rows survive and can fill the new
        // temporary slot.
        std::unique_ptr<mk::Column> col = std::move(root.columns()[i]);
        root.RemoveProp(i);
        int at = root.AddTemp(f);
        root.columns()[at] = std::move(col);
        auto &deleted = impl_->deletedViews;
        // Expired entries are pruned before the new one is added, so the list does not keep
        // growing.
        deleted.erase(
            std::remove_if(deleted.begin(), deleted.end(), [](const auto &w) { return w.expired(); }),
            deleted.end());
        // The record is the view's row 0 sequence, the same object a later SetStructure gets from
        // Get(0).
        deleted.push_back(static_cast<SubviewColumn *>(root.column(at))->Get(0));
        return true;
    });
}

std::string c4_Storage::Description() const {
    return mk::DescribeLayout(*impl_->root->layout());
}

bool c4_Storage::Commit(bool full) {
    // The error is cleared first so that a failure leaving none can be told apart and given a
    // generic message; the whole expression is still false then.
    impl_->error.clear();
    return Guarded(false, [&] { return impl_->Commit(full); }) ||
           (impl_->error.empty() ? (impl_->error = "I/O error during commit", false) : false);
}

bool c4_Storage::Rollback(bool full) {
    // An in-memory storage has no file to read back from.
    if (impl_->inMemory) {
        impl_->error = "cannot rollback temporary dataset";
        return false;
    }
    return Guarded(false, [&] { return impl_->Rollback(full); });
}

bool c4_Storage::SetAside(c4_Storage &aside) {
    impl_->error.clear();
    // Same pattern as Commit: a failure without a reason gets a generic one.
    return Guarded(false, [&] { return impl_->SetAside(&aside, aside.impl_.get()); }) ||
           (impl_->error.empty() ? (impl_->error = "cannot declare the aside storage", false) : false);
}

bool c4_Storage::HasAside() const {
    return impl_->HasAside();
}

bool c4_Storage::IsAsideOfAnother() const {
    // Other storages have declared this one as their aside.
    return !impl_->asideUsers.empty();
}

bool c4_Storage::SaveTo(c4_Stream &stream) {
    impl_->error.clear();
    return Guarded(false, [&] { return impl_->SaveTo(stream); });
}

bool c4_Storage::LoadFrom(c4_Stream &stream) {
    impl_->error.clear();
    return Guarded(false, [&] { return impl_->LoadFrom(stream); }) ||
           (impl_->error.empty() ? (impl_->error = "load error", false) : false);
}

std::vector<std::pair<int64_t, int64_t>> c4_Storage::UsedSpace() const {
    using Regions = std::vector<std::pair<int64_t, int64_t>>;
    return Guarded(Regions(), [&] { return impl_->UsedSpace(); });
}

int64_t c4_Storage::EndOfData(const char *fileName, std::string *error) {
    c4_FileStrategy strategy;
    // Mode 0 opens the file for reading only.
    if (!strategy.DataOpen(fileName, 0) || !strategy.IsValid()) {
        if (error) *error = "no such file";
        return -1;
    }
    t4_i32 end = strategy.EndOfData(-1);
    // A negative end means no data recognised as this format was found.
    if (end < 0) {
        if (error) *error = "not a Metakit datafile";
        return -1;
    }
    return end;
}

c4_Strategy &c4_Storage::Strategy() {
    return *impl_->strategy;
}
