// c4_Storage and c4_View: the public face of the engine over StorageImpl
// and Seq. Every entry point catches allocation failures so that nothing
// is thrown into callers written in C.
#include <cstring>
#include <new>

#include "mk/mk.h"
#include "mk/storage_impl.h"

using mk::BytesColumn;
using mk::Field;
using mk::IntColumn;
using mk::Layout;
using mk::Seq;
using mk::SubviewColumn;

namespace {

// Returns body's result, or fallback when body throws anything at all. Being noexcept, nothing
// escapes to the caller.
template <class R, class F>
R Guarded(R fallback, F body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// A single backing over a default c4_Strategy, built on first use and shared by every detached
// view.
mk::Backing *DetachedBacking() {
    static c4_Strategy nothing;
    static mk::Backing backing(&nothing);
    return &backing;
}

// A one-row copy of row srcRow of src shaped like dst (temporary properties
// included), so that a row can be copied into dst even from dst itself.
std::unique_ptr<mk::Seq> RowBuffer(const mk::Seq &dst, mk::Seq &src, int srcRow) {
    // The buffer takes dst's backing, layout and depth, plus dst's temporary fields in the same
    // order, so it has exactly dst's properties.
    auto buffer = std::make_unique<mk::Seq>(dst.backing(), dst.layout(), dst.depth());
    for (int i = dst.NumPersistent(); i < dst.NumProps(); ++i)
        buffer->AddTemp(dst.field(i));
    buffer->InsertRows(0, 1);
    buffer->CopyRow(0, src, srcRow);
    return buffer;
}

// Turns a column's bit width into the code that WidthCode reports. Widths under a byte become
// negative bit counts (4 → -4), and the rest become bytes (16 → 2, 32 → 4).
int WidthCodeOf(int bits) {
    switch (bits) {
        case 0:
            return 0;
        case 1:
            return -1;
        case 2:
            return -2;
        case 4:
            return -4;
        default:
            return bits / 8;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// c4_View

c4_View::c4_View(std::shared_ptr<Seq> seq) : seq_(std::move(seq)) {}

// A rowless view with an empty layout on the shared detached backing. A default view is returned
// if construction throws.
c4_View c4_View::NewDetached() {
    return Guarded(c4_View(), [] {
        return c4_View(std::make_shared<Seq>(DetachedBacking(), std::make_shared<Layout>(), 0));
    });
}

int c4_View::GetSize() const {
    return seq_ ? seq_->rows() : 0;
}

// Appends rows at the end, or erases the tail: 5 rows set to 3 erases rows 3 and 4. An equal size
// erases nothing.
bool c4_View::SetSize(int rows) {
    if (!seq_ || rows < 0) return false;
    return Guarded(false, [&] {
        if (rows > seq_->rows()) {
            seq_->InsertRows(seq_->rows(), rows - seq_->rows());
        } else {
            seq_->EraseRows(rows, seq_->rows() - rows);
        }
        return true;
    });
}

bool c4_View::InsertRows(int pos, int count) {
    // pos may equal rows(), which appends. A count of 0 is accepted.
    if (!seq_ || pos < 0 || pos > seq_->rows() || count < 0) return false;
    return Guarded(false, [&] {
        seq_->InsertRows(pos, count);
        return true;
    });
}

bool c4_View::InsertCopies(int pos, int count, const c4_View &src, int srcRow) {
    if (!seq_ || !src.seq_ || pos < 0 || pos > seq_->rows() || count < 0 || srcRow < 0 ||
        srcRow >= src.seq_->rows()) {
        return false;
    }
    return Guarded(false, [&] {
        // The source row is buffered before the insert, so inserting into the very view that src
        // names cannot shift the row being copied. Each of the count new rows is filled from that
        // one buffer.
        std::unique_ptr<Seq> buffer = RowBuffer(*seq_, *src.seq_, srcRow);
        seq_->InsertRows(pos, count);
        for (int k = 0; k < count; ++k)
            seq_->CopyRow(pos + k, *buffer, 0);
        return true;
    });
}

bool c4_View::RemoveRows(int pos, int count) {
    if (!seq_ || pos < 0 || pos > seq_->rows()) return false;
    // A count running past the end is clipped: with 10 rows, pos 8 and count 5 remove 2. A pos
    // equal to rows(), or a count of zero or less, succeeds without removing anything.
    count = std::min(count, seq_->rows() - pos);
    if (count <= 0) return true;
    return Guarded(false, [&] {
        seq_->EraseRows(pos, count);
        return true;
    });
}

bool c4_View::ReplaceRow(int row, const c4_View &src, int srcRow) {
    if (!seq_ || !src.seq_ || row < 0 || row >= seq_->rows() || srcRow < 0 || srcRow >= src.seq_->rows()) {
        return false;
    }
    return Guarded(false, [&] {
        // Buffered first as in InsertCopies, so replacing a row with itself still copies its old
        // values after the reset.
        std::unique_ptr<Seq> buffer = RowBuffer(*seq_, *src.seq_, srcRow);
        seq_->ResetRow(row);
        seq_->CopyRow(row, *buffer, 0);
        return true;
    });
}

bool c4_View::ResetRow(int row) {
    if (!seq_ || row < 0 || row >= seq_->rows()) return false;
    return Guarded(false, [&] {
        seq_->ResetRow(row);
        return true;
    });
}

int c4_View::NumProperties() const {
    return seq_ ? seq_->NumProps() : 0;
}

c4_PropInfo c4_View::Property(int index) const {
    c4_PropInfo info;
    // An out-of-range index gives a default c4_PropInfo. Persistent properties come first, so any
    // index at or above NumPersistent is temporary.
    if (seq_ && index >= 0 && index < seq_->NumProps()) {
        const Field &f = seq_->field(index);
        info.name = f.name;
        info.type = f.type;
        info.persistent = index < seq_->NumPersistent();
    }
    return info;
}

int c4_View::FindProperty(std::string_view name) const {
    return seq_ ? seq_->Find(name) : -1;
}

int c4_View::AddTempProperty(std::string_view name, char type) {
    if (!seq_ || name.empty()) return -1;
    // Clearing bit 0x20 upper-cases an ASCII letter ('s' → 'S'). An 'M' is then taken as 'B'.
    type = char(type & ~0x20);
    if (type == 'M') type = 'B';
    if (!mk::IsValueType(type)) return -1;
    int i = seq_->Find(name);
    // A property of the same name is reused only when its type matches; otherwise the result is
    // -1, and a second property with that name is never added.
    if (i >= 0) return seq_->field(i).type == type ? i : -1;
    return Guarded(-1, [&] {
        Field f;
        f.name.assign(name);
        f.type = type;
        if (type == 'V') f.sub = std::make_shared<Layout>();
        return seq_->AddTemp(f);
    });
}

namespace {

// Gives a column only when row and prop are in range and the field's type is one of the letters in
// types. Every getter and setter relies on this check before it casts and indexes.
IntColumn *IntCol(const std::shared_ptr<Seq> &seq, int row, int prop, const char *types) {
    if (!seq || row < 0 || row >= seq->rows() || prop < 0 || prop >= seq->NumProps()) return nullptr;
    if (strchr(types, seq->field(prop).type) == nullptr) return nullptr;
    return static_cast<IntColumn *>(seq->column(prop));
}

BytesColumn *BytesCol(const std::shared_ptr<Seq> &seq, int row, int prop, const char *types) {
    if (!seq || row < 0 || row >= seq->rows() || prop < 0 || prop >= seq->NumProps()) return nullptr;
    if (strchr(types, seq->field(prop).type) == nullptr) return nullptr;
    return static_cast<BytesColumn *>(seq->column(prop));
}

// The stored bytes of an S value: empty, or the string and its 00. Anything
// else (a value of another type read as a string) is damage and reads as
// empty.
std::string_view StoredString(const std::shared_ptr<Seq> &seq, int row, int prop) {
    BytesColumn *c = BytesCol(seq, row, prop, "S");
    if (c == nullptr) return {};
    std::string_view v = c->Get(row);
    // The damage is also recorded on the backing, where IsCorrupt and Error report it.
    if (!v.empty() && v.back() != '\0') {
        seq->backing()->Corrupt("string without its terminating zero byte");
        return {};
    }
    return v;
}

// Takes the low 32 bits as the bytes of a float, without numeric conversion. DoubleFromBits does
// the same with all 64 bits.
float FloatFromBits(int64_t bits) {
    uint32_t u = uint32_t(bits);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

double DoubleFromBits(int64_t bits) {
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

}  // namespace

int32_t c4_View::GetInt(int row, int prop) const {
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    // An L value keeps only its low 32 bits: 0x100000005 reads as 5.
    return c ? int32_t(uint32_t(c->Get(row))) : 0;
}

int64_t c4_View::GetLong(int row, int prop) const {
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    if (c == nullptr) return 0;
    return seq_->field(prop).type == 'I' ? int64_t(int32_t(uint32_t(c->Get(row)))) : c->Get(row);
}

float c4_View::GetFloat(int row, int prop) const {
    IntColumn *c = IntCol(seq_, row, prop, "F");
    return c ? FloatFromBits(c->Get(row)) : 0.0f;
}

double c4_View::GetDouble(int row, int prop) const {
    IntColumn *c = IntCol(seq_, row, prop, "FD");
    if (c == nullptr) return 0.0;
    // An F value is widened from its float bits, and a D value is read from all 64 bits.
    return seq_->field(prop).type == 'F' ? double(FloatFromBits(c->Get(row))) : DoubleFromBits(c->Get(row));
}

std::string_view c4_View::GetString(int row, int prop) const {
    std::string_view v = StoredString(seq_, row, prop);
    // Reading stops at the first zero byte, dropping the terminator and anything after an embedded
    // zero: stored "a\0b\0" reads as "a".
    return v.substr(0, v.find('\0'));
}

std::string_view c4_View::GetBytes(int row, int prop) const {
    // These are the raw stored bytes; for an S property they include the terminating zero.
    BytesColumn *c = BytesCol(seq_, row, prop, "SB");
    return c ? c->Get(row) : std::string_view();
}

c4_View c4_View::GetSubview(int row, int prop) const {
    // A bad row or prop, or a type other than V, gives a default view whose GetSize is 0.
    if (!seq_ || row < 0 || row >= seq_->rows() || prop < 0 || prop >= seq_->NumProps() ||
        seq_->field(prop).type != 'V') {
        return c4_View();
    }
    return Guarded(c4_View(),
                   [&] { return c4_View(static_cast<SubviewColumn *>(seq_->column(prop))->Get(row)); });
}

bool c4_View::SetInt(int row, int prop, int32_t value) {
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    return c && Guarded(false, [&] {
               c->Set(row, value);
               return true;
           });
}

bool c4_View::SetLong(int row, int prop, int64_t value) {
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    if (c && seq_->field(prop).type == 'I') value = int32_t(uint32_t(uint64_t(value)));
    return c && Guarded(false, [&] {
               c->Set(row, value);
               return true;
           });
}

bool c4_View::SetFloat(int row, int prop, float value) {
    IntColumn *c = IntCol(seq_, row, prop, "F");
    uint32_t bits;
    // The float's 32 bits are stored as an integer, and GetFloat turns them back.
    memcpy(&bits, &value, 4);
    return c && Guarded(false, [&] {
               c->Set(row, int32_t(bits));
               return true;
           });
}

bool c4_View::SetDouble(int row, int prop, double value) {
    // An F property receives the value narrowed to a float, losing precision. Only a D property
    // keeps all 64 bits.
    if (IntCol(seq_, row, prop, "F") != nullptr) return SetFloat(row, prop, float(value));
    IntColumn *c = IntCol(seq_, row, prop, "D");
    int64_t bits;
    memcpy(&bits, &value, 8);
    return c && Guarded(false, [&] {
               c->Set(row, bits);
               return true;
           });
}

bool c4_View::SetString(int row, int prop, std::string_view value) {
    BytesColumn *c = BytesCol(seq_, row, prop, "S");
    return c && Guarded(false, [&] {
               // An empty string is stored as no bytes, and any other string as its bytes plus one
               // zero: the two shapes that StoredString accepts.
               if (value.empty()) {
                   c->Set(row, {});
               } else {
                   std::string stored(value);
                   stored.push_back('\0');
                   c->Set(row, stored);
               }
               return true;
           });
}

bool c4_View::SetBytes(int row, int prop, std::string_view value) {
    // S properties are refused here. SetString adds their terminator.
    BytesColumn *c = BytesCol(seq_, row, prop, "B");
    return c && Guarded(false, [&] {
               c->Set(row, value);
               return true;
           });
}

int c4_View::WidthCode(int prop) const {
    if (!seq_ || prop < 0 || prop >= seq_->NumProps()) return 0;
    char type = seq_->field(prop).type;
    if (type == 'L' || type == 'D') return 8;
    if (type != 'I' && type != 'F') return 0;
    return WidthCodeOf(static_cast<IntColumn *>(seq_->column(prop))->width());
}

int c4_View::ItemSize(int row, int prop) const {
    if (!seq_ || row < 0 || row >= seq_->rows() || prop < 0 || prop >= seq_->NumProps()) return 0;
    // S counts the string without its terminator (stored "ab\0" gives 2). B counts its bytes and V
    // the subview's rows. Numeric types give their width code, which is negative below a byte.
    switch (seq_->field(prop).type) {
        case 'S': {
            std::string_view v = StoredString(seq_, row, prop);
            return int(v.empty() ? 0 : v.size() - 1);
        }
        case 'B':
            return int(static_cast<BytesColumn *>(seq_->column(prop))->Get(row).size());
        case 'V':
            return GetSubview(row, prop).GetSize();
        default:
            return WidthCode(prop);
    }
}

// ---------------------------------------------------------------------------
// c4_Storage

c4_Storage::c4_Storage()
    : impl_(std::make_unique<mk::StorageImpl>(std::make_unique<c4_Strategy>(), 1, true)) {}

c4_Storage::c4_Storage(const char *fileName, int mode, FileIO *io) {
    auto strategy = std::make_unique<c4_FileStrategy>(nullptr, io);
    strategy->DataOpen(fileName, mode);
    // Validity is read before the strategy is moved into StorageImpl. A failed open sets an error
    // and skips Load, and Load's own result is dropped; callers read the outcome through IsOpen,
    // IsCorrupt and Error.
    bool valid = strategy->IsValid();
    impl_ = std::make_unique<mk::StorageImpl>(std::move(strategy), mode, false);
    if (!valid) {
        impl_->opened = false;
        impl_->error = "file open failed";
        return;
    }
    Guarded(false, [&] { return impl_->Load(); });
}

c4_Storage::~c4_Storage() = default;

bool c4_Storage::IsOpen() const {
    return impl_->opened;
}
bool c4_Storage::IsWritable() const {
    // A storage opened with mode 0 still counts as writable when an aside storage has been
    // declared for it.
    return impl_->opened && !impl_->inMemory && (impl_->mode > 0 || impl_->HasAside());
}
bool c4_Storage::IsInMemory() const {
    return impl_->inMemory;
}
bool c4_Storage::IsCorrupt() const {
    return impl_->damagedAtLoad || impl_->backing.corrupt();
}

const std::string &c4_Storage::Error() const {
    // The storage's own message comes first. The backing's corruption message shows only when that
    // message is empty.
    if (impl_->error.empty() && impl_->backing.corrupt()) return impl_->backing.error();
    return impl_->error;
}

c4_View c4_Storage::Root() const {
    return c4_View(impl_->root);
}

std::vector<std::string> c4_Storage::ViewNames() const {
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
    // A missing name gives -1, which is below NumPersistent, so it reads as not temporary.
    return i >= impl_->root->NumPersistent();
}

std::shared_ptr<const Layout> c4_Storage::ViewLayout(std::string_view name) const {
    int i = impl_->FindView(name);
    // Only stored views have a layout here; temporary or missing ones give null.
    if (i < 0 || i >= impl_->root->NumPersistent()) return nullptr;
    return impl_->root->KidLayout(impl_->root->field(i));
}

c4_View c4_Storage::AddTemporaryView(std::string_view name) {
    if (name.empty()) return c4_View();
    return Guarded(c4_View(), [&] {
        int i = impl_->FindView(name);
        if (i < 0) {
            // A non-view property of that name blocks the new view, and a default view comes back.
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

bool c4_Storage::SetStructure(std::string_view name, std::string_view fields) {
    if (fields.empty()) return DeleteView(name);
    return Guarded(false, [&] {
        auto sub = std::make_shared<Layout>();
        std::string why;
        // Names with any of , [ ] : are refused, and so is an empty name.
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
        auto layout = std::make_shared<Layout>(*root.layout());
        Field f;
        f.name.assign(name);
        f.type = 'V';
        f.sub = sub;
        // A new stored view goes after the persistent columns and before the temporary ones. The
        // columns are moved out, the subview column is appended, and then the temps are
        // re-appended, so persistent columns stay first.
        if (i < 0) {
            layout->fields.push_back(f);
            std::vector<std::unique_ptr<mk::Column>> cols;
            for (int k = 0; k < root.NumPersistent(); ++k)
                cols.push_back(std::move(root.columns()[k]));
            std::vector<std::unique_ptr<mk::Column>> temps;
            for (int k = root.NumPersistent(); k < root.NumProps(); ++k)
                temps.push_back(std::move(root.columns()[k]));
            auto col = std::make_unique<SubviewColumn>(&impl_->backing, 1, mk::Ref(), sub, 0);
            // The root has one row, so this column holds a single subview, created empty here.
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
            root.columns().erase(root.columns().begin() + i);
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
            i = root.NumPersistent() - 1;
        } else {
            // An unchanged described structure leaves everything as it is. Otherwise the field is
            // replaced in place under the name as stored.
            if (mk::DescribeLayout(*sub) == mk::DescribeLayout(*root.KidLayout(root.field(i)))) return true;
            f.name = root.field(i).name;
            layout->fields[i] = f;
            std::vector<std::unique_ptr<mk::Column>> cols = std::move(root.columns());
            root.SetLayoutAndColumns(layout, std::move(cols));
        }
        auto *col = static_cast<SubviewColumn *>(root.column(i));
        std::shared_ptr<Seq> view = col->Get(0);  // parsed with its old structure
        // SetKidLayout follows the Get, so the existing rows are converted to sub by Restructure
        // instead of being reread under it.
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
        // Removes the root property, whether stored or temporary.
        impl_->root->RemoveProp(i);
        return true;
    });
}

std::string c4_Storage::Description() const {
    return mk::DescribeLayout(*impl_->root->layout());
}

bool c4_Storage::Commit(bool full) {
    impl_->error.clear();
    // The error is cleared first, so a failure that set no message of its own gets the generic
    // one. The comma expression sets it and still yields false; SetAside and LoadFrom work the
    // same way.
    return Guarded(false, [&] { return impl_->Commit(full); }) ||
           (impl_->error.empty() ? (impl_->error = "I/O error during commit", false) : false);
}

bool c4_Storage::Rollback(bool full) {
    if (impl_->inMemory) {
        // An in-memory storage has nothing on file to return to, so rollback is refused.
        impl_->error = "cannot rollback temporary dataset";
        return false;
    }
    return Guarded(false, [&] { return impl_->Rollback(full); });
}

bool c4_Storage::SetAside(c4_Storage &aside) {
    impl_->error.clear();
    return Guarded(false, [&] { return impl_->SetAside(&aside, aside.impl_.get()); }) ||
           (impl_->error.empty() ? (impl_->error = "cannot declare the aside storage", false) : false);
}

bool c4_Storage::HasAside() const {
    return impl_->HasAside();
}

bool c4_Storage::IsAsideOfAnother() const {
    // True while other storages use this one as their aside.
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

int64_t c4_Storage::EndOfData(const char *fileName, std::string *error) {
    c4_FileStrategy strategy;
    // Opens the file with mode 0 on a strategy of its own, apart from any storage. A missing file,
    // or one with no data end to be found, gives -1 and a message; otherwise the 32-bit end offset
    // is returned widened.
    if (!strategy.DataOpen(fileName, 0) || !strategy.IsValid()) {
        if (error) *error = "no such file";
        return -1;
    }
    t4_i32 end = strategy.EndOfData(-1);
    if (end < 0) {
        if (error) *error = "not a Metakit datafile";
        return -1;
    }
    return end;
}

c4_Strategy &c4_Storage::Strategy() {
    return *impl_->strategy;
}
