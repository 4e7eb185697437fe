// c4_View: the public face of a view, over a stored sequence (Seq) or a
// viewer, and the value operations that every view shares (comparison,
// copying, a row's stand-alone copy). Every entry point catches allocation
// failures so that nothing is thrown into callers written in C.
//
// Over 600 lines on purpose: c4_View is one class whose every accessor
// chooses between a stored sequence and a viewer, and the value operations
// below it use nothing but those accessors while its row copies use them;
// cut apart, the two halves would call each other.
#include "mk/view.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mk/guarded.h"
#include "mk/mk.h"
#include "mk/seq.h"
#include "mk/value_order.h"
#include "mk/viewer.h"

using mk::BytesColumn;
using mk::Field;
using mk::Guarded;
using mk::IntColumn;
using mk::Layout;
using mk::Seq;
using mk::SubviewColumn;
using mk::Viewer;

namespace {

// Function-local statics, built once on first call: every detached view's Seq shares this one
// backing, which sits over a strategy with nothing behind it.
mk::Backing *DetachedBacking() {
    static c4_Strategy nothing;
    static mk::Backing backing(&nothing);
    return &backing;
}

// A one-row copy of row srcRow of src shaped like dst (temporary properties
// included), so that a row can be copied into dst even from dst itself.
std::unique_ptr<mk::Seq> RowBuffer(const mk::Seq &dst, mk::Seq &src, int srcRow) {
    // The buffer gets dst's backing, layout and depth, then dst's temporary properties in the same
    // order, so its property indexes match dst's one for one. Copying the source row out first
    // lets the caller insert or reset rows of dst afterwards, even when src is dst and those
    // changes would shift or overwrite the source row.
    auto buffer = std::make_unique<mk::Seq>(dst.backing(), dst.layout(), dst.depth());
    for (int i = dst.NumPersistent(); i < dst.NumProps(); ++i)
        buffer->AddTemp(dst.field(i));
    buffer->InsertRows(0, 1);
    buffer->CopyRow(0, src, srcRow);
    return buffer;
}

// Widths of 1, 2 and 4 bits give negative codes; any other width gives its size in bytes. For
// example, 0 gives 0, 2 gives -2, 16 gives 2 and 64 gives 8.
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

// A value read through a derived view: from its cell, or the default.
template <class R, class F>
R FromCell(Viewer &viewer, int row, int prop, R fallback, F get) noexcept {
    // A null cell gives the type's default, as Viewer::Cell promises. get runs at once because the
    // cell pointer is only valid until the next call on this viewer.
    return Guarded(fallback, [&] {
        int r, p;
        const c4_View *cell = viewer.Cell(row, prop, &r, &p);
        return cell != nullptr ? get(*cell, r, p) : fallback;
    });
}

// Stores a value through a derived view, if it allows changes.
bool SetThrough(Viewer &viewer, int row, int prop, const mk::CellStore &store) noexcept {
    // Short-circuit order: Set is reached only for an in-range cell of a viewer that allows
    // changes.
    return Guarded(false, [&] {
        return row >= 0 && row < viewer.Size() && prop >= 0 && prop < viewer.NumProps() && viewer.CanSet() &&
               viewer.Set(row, prop, store);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// c4_View

c4_View::c4_View(std::shared_ptr<Seq> seq) : seq_(std::move(seq)) {}

c4_View::c4_View(std::shared_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

// A new empty view: no properties, depth 0, on the shared detached backing. If building it fails,
// Guarded gives back the default c4_View().
c4_View c4_View::NewDetached() {
    return Guarded(c4_View(), [] {
        return c4_View(std::make_shared<Seq>(DetachedBacking(), std::make_shared<Layout>(), 0));
    });
}

c4_View c4_View::NewDetached(const Layout &layout) {
    return Guarded(c4_View(), [&] {
        return c4_View(std::make_shared<Seq>(DetachedBacking(), std::make_shared<Layout>(layout), 0));
    });
}

// A stored view allows changes whenever it has a Seq. A view with neither a Seq nor a viewer
// allows none.
bool c4_View::CanSet() const {
    return viewer_ ? Guarded(false, [&] { return viewer_->CanSet(); }) : seq_ != nullptr;
}

bool c4_View::CanResize() const {
    return viewer_ ? Guarded(false, [&] { return viewer_->CanResize(); }) : seq_ != nullptr;
}

// Narrows the search range [*pos, *pos + *count) to the rows the viewer's index says equal key's
// row. For example, pos 0, count 10 and a Lookup answer of at 3, n 4 give pos 3, then count 7,
// then count 4. It returns false, with *count 0, when the range was empty or the index finds no
// equal rows.
bool c4_View::RestrictSearch(const c4_View &key, int keyRow, int *pos, int *count) const {
    if (*count > 0) {
        if (!viewer_) return true;
        int n = 0;
        int at = Guarded(-1, [&] { return viewer_->Lookup(key, keyRow, &n); });
        if (at < 0) return true;  // no index to use: every row may match
        if (n > 0) {
            if (*pos < at) {
                *count -= at - *pos;
                *pos = at;
            }
            if (*pos + *count > at + n) *count = at + n - *pos;
            if (*count > 0) return true;
        }
    }
    *count = 0;
    return false;
}

// Only a stored Seq reports damage. A derived view or an empty view reports none.
std::string_view c4_View::Damage() const {
    if (viewer_ || !seq_ || !seq_->damage()) return {};
    return *seq_->damage();
}

int c4_View::GetSize() const {
    if (viewer_) return Guarded(0, [&] { return viewer_->Size(); });
    return seq_ ? seq_->rows() : 0;
}

// A viewer grows by inserting default rows at its end, since the invalid source asks for defaults,
// and shrinks by removing its tail. A stored view with rows equal to its size erases zero rows.
bool c4_View::SetSize(int rows) {
    if (viewer_) {
        if (rows < 0 || !CanResize()) return false;
        return Guarded(false, [&] {
            int size = viewer_->Size();
            if (rows > size) return viewer_->Insert(size, rows - size, c4_View(), 0, nullptr);
            return rows == size || viewer_->Remove(rows, size - rows);
        });
    }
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

// pos may equal the size, which appends. A zero count on a viewer succeeds without calling Insert,
// but it still needs CanResize.
bool c4_View::InsertRows(int pos, int count) {
    if (viewer_) {
        if (pos < 0 || pos > GetSize() || count < 0 || !CanResize()) return false;
        return count == 0 ||
               Guarded(false, [&] { return viewer_->Insert(pos, count, c4_View(), 0, nullptr); });
    }
    if (!seq_ || pos < 0 || pos > seq_->rows() || count < 0) return false;
    return Guarded(false, [&] {
        seq_->InsertRows(pos, count);
        return true;
    });
}

// *at first gets pos; a viewer may then overwrite it with the place the row really went. A derived
// source is turned into a detached one-row copy and the call repeats with row 0, so the later
// branches only see stored sources. Taking the buffer before InsertRows keeps the source row
// intact when src and this view share a Seq.
bool c4_View::InsertCopies(int pos, int count, const c4_View &src, int srcRow, int *at) {
    if (!IsValid() || pos < 0 || pos > GetSize() || count < 0 || srcRow < 0 || srcRow >= src.GetSize()) {
        return false;
    }
    if (at != nullptr) *at = pos;
    if (src.viewer_) {
        c4_View row = mk::MaterializeRow(src, srcRow);
        return row.IsValid() && InsertCopies(pos, count, row, 0, at);
    }
    if (viewer_) {
        return CanResize() && Guarded(false, [&] { return viewer_->Insert(pos, count, src, srcRow, at); });
    }
    return Guarded(false, [&] {
        std::unique_ptr<Seq> buffer = RowBuffer(*seq_, *src.seq_, srcRow);
        seq_->InsertRows(pos, count);
        for (int k = 0; k < count; ++k)
            seq_->CopyRow(pos + k, *buffer, 0);
        return true;
    });
}

// count is clipped to the rows from pos to the end. For example, size 5, pos 3 and count 10 remove
// 2 rows. A count of zero or less succeeds and changes nothing.
bool c4_View::RemoveRows(int pos, int count) {
    if (viewer_) {
        if (pos < 0 || pos > GetSize() || !CanResize()) return false;
        count = std::min(count, GetSize() - pos);
        return count <= 0 || Guarded(false, [&] { return viewer_->Remove(pos, count); });
    }
    if (!seq_ || pos < 0 || pos > seq_->rows()) return false;
    count = std::min(count, seq_->rows() - pos);
    if (count <= 0) return true;
    return Guarded(false, [&] {
        seq_->EraseRows(pos, count);
        return true;
    });
}

// A derived source is materialized first, as in InsertCopies. For a stored view, the buffer is
// filled before ResetRow, because src's row may be this very row.
bool c4_View::ReplaceRow(int row, const c4_View &src, int srcRow) {
    if (!IsValid() || row < 0 || row >= GetSize() || srcRow < 0 || srcRow >= src.GetSize()) return false;
    if (src.viewer_) {
        c4_View copy = mk::MaterializeRow(src, srcRow);
        return copy.IsValid() && ReplaceRow(row, copy, 0);
    }
    if (viewer_) return CanSet() && Guarded(false, [&] { return viewer_->Replace(row, src, srcRow); });
    return Guarded(false, [&] {
        std::unique_ptr<Seq> buffer = RowBuffer(*seq_, *src.seq_, srcRow);
        seq_->ResetRow(row);
        seq_->CopyRow(row, *buffer, 0);
        return true;
    });
}

// On a viewer, Replace with an invalid source stores each property's default, because every source
// index becomes -1.
bool c4_View::ResetRow(int row) {
    if (viewer_) {
        return row >= 0 && row < GetSize() && CanSet() &&
               Guarded(false, [&] { return viewer_->Replace(row, c4_View(), 0); });
    }
    if (!seq_ || row < 0 || row >= seq_->rows()) return false;
    return Guarded(false, [&] {
        seq_->ResetRow(row);
        return true;
    });
}

int c4_View::NumProperties() const {
    if (viewer_) return Guarded(0, [&] { return viewer_->NumProps(); });
    return seq_ ? seq_->NumProps() : 0;
}

// persistent is set only for stored views, where the first NumPersistent properties are the
// persistent ones and temporaries follow. An index out of range leaves info as constructed.
c4_PropInfo c4_View::Property(int index) const {
    c4_PropInfo info;
    if (viewer_) {
        if (index >= 0 && index < NumProperties()) {
            Field f = FieldAt(index);
            info.name = f.name;
            info.type = f.type;
        }
        return info;
    }
    if (seq_ && index >= 0 && index < seq_->NumProps()) {
        const Field &f = seq_->field(index);
        info.name = f.name;
        info.type = f.type;
        info.persistent = index < seq_->NumPersistent();
    }
    return info;
}

// The range check comes first; it also covers a view with no Seq, because NumProperties is then 0.
std::string_view c4_View::PropertyName(int index) const {
    if (index < 0 || index >= NumProperties()) return {};
    if (viewer_) return Guarded(std::string_view(), [&] { return viewer_->PropName(index); });
    return seq_->field(index).name;
}

char c4_View::PropertyType(int index) const {
    if (index < 0 || index >= NumProperties()) return 0;
    if (viewer_) return Guarded(char(0), [&] { return viewer_->PropType(index); });
    return seq_->field(index).type;
}

// A recursive subview field is given the Seq's own layout as its sub, so the field describes its
// rows in full without its parent.
Field c4_View::FieldAt(int index) const {
    if (index < 0 || index >= NumProperties()) return Field();
    if (viewer_) return Guarded(Field(), [&] { return viewer_->PropField(index); });
    Field f = seq_->field(index);
    if (f.type == 'V' && f.recursive) {
        // Stand alone, the field must carry the structure it repeats.
        f.sub = seq_->layout();
        f.recursive = false;
    }
    return f;
}

// A viewer is searched one property at a time with NamesEqual, and the first match wins. A stored
// view uses Seq::Find.
int c4_View::FindProperty(std::string_view name) const {
    if (viewer_) {
        int n = NumProperties();
        for (int i = 0; i < n; ++i) {
            if (mk::NamesEqual(PropertyName(i), name)) return i;
        }
        return -1;
    }
    return seq_ ? seq_->Find(name) : -1;
}

// Works only on stored views. Clearing bit 0x20 upper-cases a letter type (for example 's' becomes
// 'S'), and M is kept as B. An existing name is reused only when its type matches; otherwise the
// result is -1.
int c4_View::AddTempProperty(std::string_view name, char type) {
    if (!seq_ || name.empty()) return -1;
    type = char(type & ~0x20);
    if (type == 'M') type = 'B';
    if (!mk::IsValueType(type)) return -1;
    int i = seq_->Find(name);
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
    // An S value is stored as zero bytes when empty, otherwise as the text and a 00. A non-empty
    // value without the final 00 is reported to the backing as corruption and reads as empty.
    BytesColumn *c = BytesCol(seq, row, prop, "S");
    if (c == nullptr) return {};
    std::string_view v = c->Get(row);
    if (!v.empty() && v.back() != '\0') {
        seq->backing()->Corrupt("string without its terminating zero byte");
        return {};
    }
    return v;
}

// Reinterprets the low 32 bits as a float; memcpy keeps the reinterpretation free of aliasing.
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

// Keeps the low 32 bits, so an L value of 0x100000005 reads as 5. A wrong type or a cell out of
// range reads as 0.
int32_t c4_View::GetInt(int row, int prop) const {
    if (viewer_)
        return FromCell(*viewer_, row, prop, int32_t(0),
                        [](const c4_View &v, int r, int p) { return v.GetInt(r, p); });
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    return c ? int32_t(uint32_t(c->Get(row))) : 0;
}

int64_t c4_View::GetLong(int row, int prop) const {
    if (viewer_)
        return FromCell(*viewer_, row, prop, int64_t(0),
                        [](const c4_View &v, int r, int p) { return v.GetLong(r, p); });
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    if (c == nullptr) return 0;
    return seq_->field(prop).type == 'I' ? int64_t(int32_t(uint32_t(c->Get(row)))) : c->Get(row);
}

// Only F properties qualify; a D property reads as 0.0f here.
float c4_View::GetFloat(int row, int prop) const {
    if (viewer_)
        return FromCell(*viewer_, row, prop, 0.0f,
                        [](const c4_View &v, int r, int p) { return v.GetFloat(r, p); });
    IntColumn *c = IntCol(seq_, row, prop, "F");
    return c ? FloatFromBits(c->Get(row)) : 0.0f;
}

double c4_View::GetDouble(int row, int prop) const {
    if (viewer_)
        return FromCell(*viewer_, row, prop, 0.0,
                        [](const c4_View &v, int r, int p) { return v.GetDouble(r, p); });
    IntColumn *c = IntCol(seq_, row, prop, "FD");
    if (c == nullptr) return 0.0;
    return seq_->field(prop).type == 'F' ? double(FloatFromBits(c->Get(row))) : DoubleFromBits(c->Get(row));
}

// Cuts at the first 00, which drops the terminator and anything after an embedded zero byte. For
// example, stored "ab\0" gives "ab".
std::string_view c4_View::GetString(int row, int prop) const {
    if (viewer_)
        return FromCell(*viewer_, row, prop, std::string_view(),
                        [](const c4_View &v, int r, int p) { return v.GetString(r, p); });
    std::string_view v = StoredString(seq_, row, prop);
    return v.substr(0, v.find('\0'));
}

// Accepts S as well, and then returns the raw stored bytes, terminator included.
std::string_view c4_View::GetBytes(int row, int prop) const {
    if (viewer_)
        return FromCell(*viewer_, row, prop, std::string_view(),
                        [](const c4_View &v, int r, int p) { return v.GetBytes(r, p); });
    BytesColumn *c = BytesCol(seq_, row, prop, "SB");
    return c ? c->Get(row) : std::string_view();
}

// A stored view wraps the subview column's value for the row; any other property type gives an
// empty view.
c4_View c4_View::GetSubview(int row, int prop) const {
    if (viewer_) {
        if (row < 0 || row >= GetSize() || prop < 0 || prop >= NumProperties()) return c4_View();
        return Guarded(c4_View(), [&] { return viewer_->Subview(row, prop); });
    }
    if (!seq_ || row < 0 || row >= seq_->rows() || prop < 0 || prop >= seq_->NumProps() ||
        seq_->field(prop).type != 'V') {
        return c4_View();
    }
    return Guarded(c4_View(),
                   [&] { return c4_View(static_cast<SubviewColumn *>(seq_->column(prop))->Get(row)); });
}

bool c4_View::SetInt(int row, int prop, int32_t value) {
    if (viewer_)
        return SetThrough(*viewer_, row, prop,
                          [&](c4_View &v, int r, int p) { return v.SetInt(r, p, value); });
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    return c && Guarded(false, [&] {
               c->Set(row, value);
               return true;
           });
}

bool c4_View::SetLong(int row, int prop, int64_t value) {
    if (viewer_)
        return SetThrough(*viewer_, row, prop,
                          [&](c4_View &v, int r, int p) { return v.SetLong(r, p, value); });
    IntColumn *c = IntCol(seq_, row, prop, "IL");
    if (c && seq_->field(prop).type == 'I') value = int32_t(uint32_t(uint64_t(value)));
    return c && Guarded(false, [&] {
               c->Set(row, value);
               return true;
           });
}

// The float's bit pattern is stored as a 32-bit integer; GetFloat takes the same low 32 bits back.
bool c4_View::SetFloat(int row, int prop, float value) {
    if (viewer_)
        return SetThrough(*viewer_, row, prop,
                          [&](c4_View &v, int r, int p) { return v.SetFloat(r, p, value); });
    IntColumn *c = IntCol(seq_, row, prop, "F");
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return c && Guarded(false, [&] {
               c->Set(row, int32_t(bits));
               return true;
           });
}

// An F property takes float(value) and loses precision. A D property stores the double's raw
// 64-bit pattern.
bool c4_View::SetDouble(int row, int prop, double value) {
    if (viewer_)
        return SetThrough(*viewer_, row, prop,
                          [&](c4_View &v, int r, int p) { return v.SetDouble(r, p, value); });
    if (IntCol(seq_, row, prop, "F") != nullptr) return SetFloat(row, prop, float(value));
    IntColumn *c = IntCol(seq_, row, prop, "D");
    int64_t bits;
    memcpy(&bits, &value, 8);
    return c && Guarded(false, [&] {
               c->Set(row, bits);
               return true;
           });
}

// Stores the same form that StoredString expects. Text with an embedded 00 is stored whole, but
// GetString later stops at that zero byte.
bool c4_View::SetString(int row, int prop, std::string_view value) {
    if (viewer_)
        return SetThrough(*viewer_, row, prop,
                          [&](c4_View &v, int r, int p) { return v.SetString(r, p, value); });
    BytesColumn *c = BytesCol(seq_, row, prop, "S");
    return c && Guarded(false, [&] {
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

// Only B properties qualify, although GetBytes also reads S.
bool c4_View::SetBytes(int row, int prop, std::string_view value) {
    if (viewer_)
        return SetThrough(*viewer_, row, prop,
                          [&](c4_View &v, int r, int p) { return v.SetBytes(r, p, value); });
    BytesColumn *c = BytesCol(seq_, row, prop, "B");
    return c && Guarded(false, [&] {
               c->Set(row, value);
               return true;
           });
}

// Gives the value's place in the stored data: the strategy's base offset plus the value's
// position, with offset 0 for an empty value. It is false for derived views, wrong types and
// values without a position.
bool c4_View::StoredBytes(int row, int prop, int64_t *offset, int64_t *length) const {
    BytesColumn *c = BytesCol(seq_, row, prop, "SB");
    mk::Ref at;
    if (c == nullptr || !c->Where(row, &at) || at.pos < 0) return false;
    const c4_Strategy *strategy = seq_->backing()->strategy();
    *offset = at.size == 0 ? 0 : int64_t(strategy != nullptr ? strategy->_baseOffset : 0) + at.pos;
    *length = at.size;
    return true;
}

int c4_View::WidthCode(int prop) const {
    if (viewer_)
        return GetSize() > 0 ? FromCell(*viewer_, 0, prop, 0,
                                        [](const c4_View &v, int, int p) { return v.WidthCode(p); })
                             : 0;
    if (!seq_ || prop < 0 || prop >= seq_->NumProps()) return 0;
    char type = seq_->field(prop).type;
    if (type == 'L' || type == 'D') return 8;
    if (type != 'I' && type != 'F') return 0;
    return WidthCodeOf(static_cast<IntColumn *>(seq_->column(prop))->width());
}

// A derived subview is sized through GetSubview, so a viewer's own Subview is used. Stored S
// values exclude their terminator, so "ab\0" gives 2. Number types give their width code.
int c4_View::ItemSize(int row, int prop) const {
    if (viewer_) {
        if (row >= 0 && row < GetSize() && FieldAt(prop).type == 'V') return GetSubview(row, prop).GetSize();
        return FromCell(*viewer_, row, prop, 0,
                        [](const c4_View &v, int r, int p) { return v.ItemSize(r, p); });
    }
    if (!seq_ || row < 0 || row >= seq_->rows() || prop < 0 || prop >= seq_->NumProps()) return 0;
    switch (seq_->field(prop).type) {
        case 'S': {
            std::string_view v = StoredString(seq_, row, prop);
            return int(v.empty() ? 0 : v.size() - 1);
        }
        case 'B':
            return int(static_cast<BytesColumn *>(seq_->column(prop))->Length(row));
        case 'V':
            return GetSubview(row, prop).GetSize();
        default:
            return WidthCode(prop);
    }
}

uint64_t c4_View::FailedReads() const {
    return seq_ ? seq_->backing()->failures() : 0;
}

std::string c4_View::LastFailedRead() const {
    return seq_ ? seq_->backing()->lastFailure() : std::string();
}

namespace mk {

// ---------------------------------------------------------------------------
// What every viewer can do through its cells

c4_View Viewer::Subview(int row, int prop) {
    // By default, the subview of the underlying cell; it is empty when there is no cell.
    int r, p;
    const c4_View *cell = Cell(row, prop, &r, &p);
    return cell != nullptr ? cell->GetSubview(r, p) : c4_View();
}

// Cell hands back a pointer to const that is only valid until the next call, so store gets a
// non-const view made from the cell.
bool Viewer::Set(int row, int prop, const CellStore &store) {
    int r, p;
    const c4_View *cell = Cell(row, prop, &r, &p);
    if (cell == nullptr) return false;
    c4_View target = *cell;
    return store(target, r, p);
}

namespace {

// Whether a value is stored somewhere (a derived view may show properties
// that no view below it holds).
bool Stored(const c4_View &view, int row, int prop) {
    // Follows the cells down through derived views until it reaches a view that is not derived;
    // the value is stored only if that last row and property are in range.
    if (!view.IsDerived())
        return row >= 0 && row < view.GetSize() && prop >= 0 && prop < view.NumProperties();
    int r, p;
    const c4_View *cell = view.viewer()->Cell(row, prop, &r, &p);
    return cell != nullptr && Stored(*cell, r, p);
}

}  // namespace

// Properties without storage are skipped. The others take src's property of the same name and
// type, or their default when there is none. The first failed Set stops the loop, and properties
// already written stay written.
bool Viewer::Replace(int row, const c4_View &src, int srcRow) {
    const int n = NumProps();
    for (int i = 0; i < n; ++i) {
        int r, p;
        const c4_View *cell = Cell(row, i, &r, &p);
        if (cell == nullptr || !Stored(*cell, r, p)) continue;  // nothing to store
        int from = src.IsValid() ? src.FindProperty(PropName(i)) : -1;
        if (from >= 0 && src.PropertyType(from) != PropType(i)) from = -1;
        if (!Set(row, i, [&](c4_View &v, int r, int p) { return CopyValue(v, r, p, src, srcRow, from); })) {
            return false;
        }
    }
    return true;
}

// The base viewer cannot insert or remove rows, matching CanResize's default of false.
bool Viewer::Insert(int, int, const c4_View &, int, int *) {
    return false;
}

bool Viewer::Remove(int, int) {
    return false;
}

// No index: RestrictSearch then keeps the whole range.
int Viewer::Lookup(const c4_View &, int, int *) {
    return -1;
}

// ---------------------------------------------------------------------------
// Values

Layout StructureOf(const c4_View &view) {
    // Goes through FieldAt so that recursive subview fields carry their full structure.
    Layout layout;
    for (int i = 0; i < view.NumProperties(); ++i)
        layout.fields.push_back(view.FieldAt(i));
    return layout;
}

int CompareRowsOn(const c4_View &a, int rowA, const c4_View &b, int rowB) {
    for (int i = 0; i < a.NumProperties(); ++i) {
        char type = a.PropertyType(i);
        int j = b.FindProperty(a.PropertyName(i));
        if (j >= 0 && b.PropertyType(j) != type) j = -1;
        int c = CompareValues(type, a, rowA, i, b, rowB, j);
        if (c != 0) return c;
    }
    return 0;
}

int CompareValues(char type, const c4_View &a, int rowA, int propA, const c4_View &b, int rowB, int propB) {
    switch (type) {
        case 'I':
        case 'L':
            return CompareNumbers(propA < 0 ? 0 : a.GetLong(rowA, propA),
                                  propB < 0 ? 0 : b.GetLong(rowB, propB));
        case 'F':
        case 'D':
            return CompareNumbers(propA < 0 ? 0.0 : a.GetDouble(rowA, propA),
                                  propB < 0 ? 0.0 : b.GetDouble(rowB, propB));
        case 'B':
            return CompareBytes(propA < 0 ? std::string_view() : a.GetBytes(rowA, propA),
                                propB < 0 ? std::string_view() : b.GetBytes(rowB, propB));
        case 'V': {
            c4_View x = propA < 0 ? c4_View() : a.GetSubview(rowA, propA);
            c4_View y = propB < 0 ? c4_View() : b.GetSubview(rowB, propB);
            int n = std::min(x.GetSize(), y.GetSize());
            for (int r = 0; r < n; ++r) {
                int c = CompareRowsOn(x, r, y, r);
                if (c != 0) return c;
            }
            return CompareNumbers(x.GetSize(), y.GetSize());
        }
        default:
            return CompareNoCase(propA < 0 ? std::string_view() : a.GetString(rowA, propA),
                                 propB < 0 ? std::string_view() : b.GetString(rowB, propB));
    }
}

// An unknown destination type fails. S and B values are copied into a std::string before Set,
// because the view read may point into the column being written.
bool CopyValue(c4_View &dst, int row, int prop, const c4_View &src, int srcRow, int srcProp) {
    const bool has = srcProp >= 0 && src.IsValid();
    switch (dst.PropertyType(prop)) {
        case 'I':
        case 'L':
            return dst.SetLong(row, prop, has ? src.GetLong(srcRow, srcProp) : 0);
        case 'F':
        case 'D':
            return dst.SetDouble(row, prop, has ? src.GetDouble(srcRow, srcProp) : 0.0);
        case 'S':
            // A copy first: source and destination may share a column.
            return dst.SetString(row, prop,
                                 has ? std::string(src.GetString(srcRow, srcProp)) : std::string());
        case 'B':
            return dst.SetBytes(row, prop, has ? std::string(src.GetBytes(srcRow, srcProp)) : std::string());
        // When both subviews share one Seq there is nothing to copy; clearing the destination
        // would also erase the source. Sizing to 0 and then to from's size starts every row from
        // defaults. Properties are then matched by name and type, and an invalid source leaves the
        // subview empty.
        case 'V': {
            c4_View to = dst.GetSubview(row, prop);
            if (!to.IsValid()) return false;
            c4_View from = has ? src.GetSubview(srcRow, srcProp) : c4_View();
            if (from.IsValid() && from.seq() != nullptr && from.seq() == to.seq()) return true;
            if (!to.SetSize(0) || !to.SetSize(from.GetSize())) return false;
            for (int i = 0; i < to.NumProperties(); ++i) {
                int j = from.FindProperty(to.PropertyName(i));
                if (j >= 0 && from.PropertyType(j) != to.PropertyType(i)) j = -1;
                for (int r = 0; r < from.GetSize(); ++r) {
                    if (!CopyValue(to, r, i, from, r, j)) return false;
                }
            }
            return true;
        }
        default:
            return false;
    }
}

// The detached copy has src's structure, so property indexes line up one to one. Any failure gives
// an empty c4_View(), and callers such as InsertCopies and ReplaceRow check it with IsValid.
c4_View MaterializeRow(const c4_View &src, int srcRow) {
    c4_View row = c4_View::NewDetached(StructureOf(src));
    if (!row.SetSize(1)) return c4_View();
    for (int i = 0; i < row.NumProperties(); ++i) {
        if (!CopyValue(row, 0, i, src, srcRow, i)) return c4_View();
    }
    return row;
}

}  // namespace mk
