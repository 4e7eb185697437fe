/*
 * Holds a table of rows as one column per property, built from stored bytes, and the column of
 * nested tables. Seq::ParseColumns reads one reference per column. SubviewColumn checks its stored
 * bytes once in Index, which records a starting offset every kStride rows. It then parses single
 * rows on demand, keeps them in held_ and drops unshared, unchanged ones in Prune. Index charges
 * the bytes it reads to the backing's vParsed counter; Prune and Committed give them back.
 * Committed must follow a write, so that ref_, the row order and the index match the new bytes.
 */
#include "mk/seq.h"

#include <algorithm>
#include <climits>

#include "mk/varint.h"

namespace mk {
namespace {

// Subviews stored with an empty column and more rows than this are damage
// (every writer stores at least two bytes per subview).
constexpr int64_t kMaxEmptySubviews = 1 << 16;

// One function-local shared empty layout, so a column or sequence given a null layout never keeps
// a null pointer.
const std::shared_ptr<const Layout> &EmptyLayout() {
    static const std::shared_ptr<const Layout> empty = std::make_shared<Layout>();
    return empty;
}

// A zero size stores no position varint, so such a reference keeps position 0. It fails on a
// truncated varint, a negative size or a reference the backing does not contain.
bool ReadRef(const uint8_t **p, const uint8_t *end, Backing *b, Ref *ref) {
    int64_t size, pos = 0;
    if (!GetVarint(p, end, &size) || size < 0) return false;
    // A negative position names an aside column; Contains checks it.
    if (size > 0 && !GetVarint(p, end, &pos)) return false;
    *ref = Ref{pos, size};
    if (b->Contains(*ref)) return true;
    if (pos < 0) b->At(*ref, "column");  // records why
    return false;
}

// These are the types ExplainDamage tries to read as strings instead.
bool IsNumeric(char type) {
    return type == 'I' || type == 'L' || type == 'F' || type == 'D';
}

// Whether every value of a parsed sequence reads without damage, and every
// value of string property k is text ending in one 00 (or empty). A damaged
// file may claim billions of rows: false once budget values are read.
bool ReadsSoundly(Seq &seq, size_t k, int64_t *budget) {
    // Failures counted before the loop are compared after it, so any value whose read fails makes
    // the result false.
    const uint64_t failures = seq.backing()->failures();
    for (size_t i = 0; i < seq.layout()->fields.size(); ++i) {
        const char type = seq.field(int(i)).type;
        // Each property charges its whole row count before reading. For example, 3 properties of
        // 1000 rows cost 3000 of the budget.
        if ((*budget -= seq.rows()) < 0) return false;
        for (int r = 0; r < seq.rows(); ++r) {
            if (type == 'S' || type == 'B') {
                std::string_view value = static_cast<BytesColumn *>(seq.column(int(i)))->Get(r);
                // The value must contain exactly one 00, as its last byte. "ab\0" passes (find
                // gives 2, size-1 is 2); "a\0b\0" fails (find gives 1).
                if (i == k && !value.empty() && value.find('\0') != value.size() - 1) return false;
            } else if (type != 'V') {
                // The value is read only so that a damaged read is counted by the backing; the
                // value itself is discarded.
                static_cast<IntColumn *>(seq.column(int(i)))->Get(r);
            }
        }
    }
    return seq.backing()->failures() == failures;
}

// Metakit writes a property's column in the type the property was first
// used with: one used as a string and declared numeric afterwards is
// stored as a string column under a numeric declaration. When reading one
// numeric property of the layout as a string makes every row of a subview
// column parse exactly and read soundly, that property is named; otherwise
// the damage is not explained.
std::string ExplainDamage(Backing *backing, const std::shared_ptr<const Layout> &layout, int rows, int depth,
                          const uint8_t *start, const uint8_t *end) {
    // A single budget is shared by every property tried, so one bad column never costs more than
    // about a million reads.
    constexpr int64_t kMaxWork = 1 << 20;  // column references, and values, read in all tries
    const std::vector<Field> &fields = layout->fields;
    int64_t budget = kMaxWork;
    // Skips all tries when their rough cost exceeds the budget. For example, 10 fields and 10000
    // rows give 1,000,000, which is tried; 11 fields give 1,210,000, which is not.
    if (int64_t(fields.size()) * int64_t(fields.size()) * rows <= kMaxWork) {
        for (size_t k = 0; k < fields.size(); ++k) {
            if (!IsNumeric(fields[k].type)) continue;
            // The layout is a copy with property k alone turned into a string.
            auto text = std::make_shared<Layout>(*layout);
            text->fields[k].type = 'S';
            const uint8_t *p = start;
            bool ok = true;
            // Each row parses where the previous one ended, so the rows must cover the column in
            // sequence.
            for (int r = 0; r < rows && ok; ++r) {
                Seq kid(backing, text, depth + 1, Seq::Unparsed{});
                ok = kid.Parse(&p, end) && ReadsSoundly(kid, k, &budget);
            }
            // The tries must use every byte of the column; trailing bytes leave this property
            // unexplained.
            if (ok && p == end) {
                return "property " + fields[k].name + " holds strings, not values of its declared type " +
                       fields[k].type;
            }
        }
    }
    return "bad subview column";
}

// Reads one stored row ("reserved 0, rows, column references") without
// building it. With check, everything Seq::Parse would find wrong is found
// and recorded the same way; without, the row is known to be sound.
bool SkipRow(Backing *b, const Layout &layout, bool check, const uint8_t **p, const uint8_t *end) {
    int64_t reserved, rows;
    if (!GetVarint(p, end, &reserved) || !GetVarint(p, end, &rows)) return false;
    // Only check mode rejects a nonzero reserved value or a row count outside int. Unchecked skips
    // rely on Index having checked these rows already.
    if (check && (reserved != 0 || rows < 0 || rows > INT_MAX)) return false;
    // A table without rows stores no column references, which matches ParseColumns.
    if (rows == 0) return true;
    for (const Field &f : layout.fields) {
        const bool bytes = f.type == 'S' || f.type == 'B';
        Ref a, sizes, memo;
        if (!check) {
            int64_t size, pos;
            // String and bytes properties store up to three references (data, sizes, memo); the
            // others store one. A zero size has no position varint.
            for (int k = 0; k < (bytes ? 3 : 1); ++k) {
                if (!GetVarint(p, end, &size)) return false;
                if (size > 0 && !GetVarint(p, end, &pos)) return false;
                // Without a data column there is no sizes column.
                if (k == 0 && size == 0) ++k;
            }
            continue;
        }
        // Check mode goes through ReadRef, so every reference is checked against the backing, as
        // Seq::Parse would check it.
        if (!ReadRef(p, end, b, &a)) return false;
        if (bytes) {
            if (a.size > 0 && !ReadRef(p, end, b, &sizes)) return false;
            if (!ReadRef(p, end, b, &memo)) return false;
        } else if (f.type != 'V' && !IntSizeValid(f.type, rows, a.size)) {
            b->Corrupt("integer column of impossible size");
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// SubviewColumn

SubviewColumn::SubviewColumn(Backing *backing, int rows, Ref ref, std::shared_ptr<const Layout> kidLayout,
                             int depth)
    : backing_(backing),
      rows_(rows),
      ref_(ref),
      kidLayout_(std::move(kidLayout)),
      depth_(depth),
      storedRows_(rows) {
    // A null kid layout becomes the shared empty one, so later code can always dereference
    // kidLayout_.
    if (kidLayout_ == nullptr) kidLayout_ = EmptyLayout();
}

// Checks the stored column once (design note 1). A damaged column reads as
// rows of empty subviews, or as no rows when it claims more than a damaged
// file may make us hold.
bool SubviewColumn::Index() {
    // Index runs once per stored column; later calls only report the outcome remembered in
    // broken_.
    if (indexed_) return !broken_;
    indexed_ = true;
    bool damaged = false;
    std::string why = "bad subview column";
    // An empty column has no bytes to check. It is damage only when it claims more than
    // kMaxEmptySubviews rows.
    if (ref_.size == 0) {
        damaged = storedRows_ > kMaxEmptySubviews;
    } else {
        // Bytes are charged both to the backing-wide vParsed and to this column's charged_, so
        // Prune and Committed can refund exactly what this column added.
        backing_->vParsed += ref_.size;
        charged_ += ref_.size;
        // The column is damaged if At gives null, if total parsing exceeds 4 times the file size
        // plus 4096, if nesting is too deep, or if rows exceed size/2. For example, a 10-byte
        // column admits at most 5 rows.
        const uint8_t *begin = backing_->At(ref_, "subview column");
        // Every subview takes at least two bytes, which bounds the row count.
        damaged = begin == nullptr || backing_->vParsed > 4 * backing_->Bytes() + 4096 || depth_ >= kMaxSubviewDepth ||
                  storedRows_ > ref_.size / 2;
        if (!damaged) {
            const uint8_t *p = begin, *end = begin + ref_.size;
            starts_.reserve(size_t(storedRows_ / kStride + 1));
            for (int r = 0; r < storedRows_ && !damaged; ++r) {
                // Offsets are stored as uint32 relative to the column start, one for each kStride
                // rows, so StoredAt skips fewer than kStride rows to reach any row.
                if (r % kStride == 0) starts_.push_back(uint32_t(p - begin));
                // Check mode here means every later skip over these rows can run unchecked.
                damaged = !SkipRow(backing_, *kidLayout_, true, &p, end);
            }
            // Bytes left after the last row are damage too.
            damaged = damaged || p != end;
            if (damaged) why = ExplainDamage(backing_, kidLayout_, storedRows_, depth_, begin, end);
        }
    }
    if (!damaged) return true;
    backing_->Corrupt(why);
    // The rows of a damaged column stand in empty, saying why.
    damage_ = std::make_shared<const std::string>(why);
    broken_ = true;
    starts_.clear();
    starts_.shrink_to_fit();
    // Rows are only shrunk to zero while order_ is empty, that is, while no insert or erase has
    // remapped rows onto stored ones.
    if (storedRows_ > kMaxEmptySubviews && order_.empty()) {
        // A damaged file cannot make us hold billions of empty subviews.
        rows_ = storedRows_ = 0;
        held_.clear();
    }
    return false;
}

// The bytes of a stored row, from its header to the end of the column.
bool SubviewColumn::StoredAt(int stored, const uint8_t **p, const uint8_t **end) {
    // This fails for a broken column, a row with no stored counterpart, or an empty column.
    if (!Index() || stored < 0 || stored >= storedRows_ || ref_.size == 0) return false;
    const uint8_t *begin = backing_->At(ref_, "subview column");
    if (begin == nullptr) return false;
    *end = begin + ref_.size;
    // From the kept position before the row, or from the row found last
    // when it lies between (rows read in order).
    int r = stored / kStride * kStride;
    *p = begin + starts_[size_t(stored / kStride)];
    // It resumes from the last row found when that row lies between the checkpoint and the target.
    // Reading rows in ascending order then skips one row per call instead of up to kStride.
    if (lastStored_ > r && lastStored_ <= stored) {
        r = lastStored_;
        *p = begin + lastOffset_;
    }
    // Index already checked these rows, so the skip does not check them again.
    for (; r < stored; ++r) {
        if (!SkipRow(backing_, *kidLayout_, false, p, *end)) return false;
    }
    lastStored_ = stored;
    lastOffset_ = uint32_t(*p - begin);
    return true;
}

// It yields the raw bytes of one row, header included, without parsing it. A row goes through
// StoredRow first, so rows without a stored counterpart return false.
bool SubviewColumn::Stored(int row, std::string_view *bytes) {
    const uint8_t *p, *end;
    if (row < 0 || row >= rows_ || !StoredAt(StoredRow(row), &p, &end)) return false;
    const uint8_t *from = p;
    if (!SkipRow(backing_, *kidLayout_, false, &p, end)) return false;
    *bytes = std::string_view(reinterpret_cast<const char *>(from), size_t(p - from));
    return true;
}

// If parsing fails or there are no stored bytes, the result is an empty table with the kid layout.
// The damage message is attached only when the column is broken and the row had stored bytes.
std::shared_ptr<Seq> SubviewColumn::Parse(int row) {
    const uint8_t *p, *end;
    if (row >= 0 && row < rows_ && StoredAt(StoredRow(row), &p, &end)) {
        // The Unparsed constructor creates no columns; Parse fills them from the bytes.
        auto kid = std::make_shared<Seq>(backing_, kidLayout_, depth_ + 1, Seq::Unparsed{});
        if (kid->Parse(&p, end)) return kid;
    }
    auto empty = std::make_shared<Seq>(backing_, kidLayout_, depth_ + 1);
    if (broken_ && StoredRow(row) >= 0) empty->SetDamage(damage_);
    return empty;
}

// This only looks rows up and never parses; it gives null for a row not held.
std::shared_ptr<Seq> SubviewColumn::Held(int row) const {
    auto it = held_.find(row);
    return it != held_.end() ? it->second.seq : nullptr;
}

// Index runs first because a damaged column may shrink rows_ to 0 before the bounds check. Parsed
// kids are held unpinned, so Prune may drop them later.
std::shared_ptr<Seq> SubviewColumn::Get(int row) {
    Index();
    if (row < 0 || row >= rows_) return nullptr;
    auto it = held_.find(row);
    if (it != held_.end()) return it->second.seq;
    std::shared_ptr<Seq> kid = Parse(row);
    held_.emplace(row, HeldSeq{kid, false});
    if (held_.size() >= pruneAt_) Prune();
    return kid;
}

// Drops the held subviews that nobody else holds and that equal their
// stored rows (design note 2).
void SubviewColumn::Prune() {
    // A kid is kept if it is pinned, held elsewhere (use_count above 1) or changed. Nested columns
    // of a dropped kid refund their charges first, so vParsed counts only what is still held.
    for (auto it = held_.begin(); it != held_.end();) {
        Seq &kid = *it->second.seq;
        if (!it->second.pinned && it->second.seq.use_count() == 1 && !kid.Changed()) {
            for (int i = 0; i < kid.NumProps(); ++i) {
                if (kid.field(i).type == 'V') static_cast<SubviewColumn *>(kid.column(i))->Refund();
            }
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    // The threshold becomes twice what survived. For example, 300 kept kids give a next prune at
    // 600, never below kMinHeld.
    pruneAt_ = std::max(kMinHeld, 2 * held_.size());
}

// The refund recurses through every held kid, because each nested column charged its own bytes.
void SubviewColumn::Refund() {
    backing_->vParsed -= charged_;
    charged_ = 0;
    for (auto &h : held_) {
        Seq &kid = *h.second.seq;
        for (int i = 0; i < kid.NumProps(); ++i) {
            if (kid.field(i).type == 'V') static_cast<SubviewColumn *>(kid.column(i))->Refund();
        }
    }
}

// Entries are gathered into a separate map first. Moving them in place could collide with keys not
// yet moved: shifting {2,3} by 1 would put 2 onto 3.
void SubviewColumn::ShiftHeld(int from, int by) {
    std::map<int, HeldSeq> moved;
    for (auto it = held_.lower_bound(from); it != held_.end();) {
        moved.emplace(it->first + by, std::move(it->second));
        it = held_.erase(it);
    }
    for (auto &m : moved)
        held_.emplace(m.first, std::move(m.second));
}

// Put pins the kid, so Prune never drops it and Changed reports the column as changed until
// Committed.
void SubviewColumn::Put(int row, std::shared_ptr<Seq> kid) {
    Index();
    if (row >= 0 && row < rows_) held_[row] = HeldSeq{std::move(kid), true};
}

// The position is clamped: row 10 on 4 rows inserts at 4. order_ is built as the identity on first
// use; inserted rows get -1, meaning no stored row.
void SubviewColumn::Insert(int row, int count) {
    Index();
    if (count <= 0) return;
    row = std::max(0, std::min(row, rows_));
    if (order_.empty()) {
        order_.resize(size_t(rows_));
        for (int r = 0; r < rows_; ++r)
            order_[size_t(r)] = r;
    }
    order_.insert(order_.begin() + row, size_t(count), -1);
    ShiftHeld(row, count);
    rows_ += count;
    reshaped_ = true;
}

// The count is clamped to the rows present: row 3 with count 10 on 5 rows erases 2. Held kids in
// the range go, and the later ones shift down.
void SubviewColumn::Erase(int row, int count) {
    Index();
    if (row < 0 || row >= rows_ || count <= 0) return;
    count = std::min(count, rows_ - row);
    if (order_.empty()) {
        order_.resize(size_t(rows_));
        for (int r = 0; r < rows_; ++r)
            order_[size_t(r)] = r;
    }
    order_.erase(order_.begin() + row, order_.begin() + row + count);
    held_.erase(held_.lower_bound(row), held_.lower_bound(row + count));
    ShiftHeld(row + count, -count);
    rows_ -= count;
    reshaped_ = true;
}

bool SubviewColumn::Changed() const {
    if (reshaped_) return true;
    for (const auto &h : held_) {
        if (h.second.pinned || h.second.seq->Changed()) return true;
    }
    return false;
}

// When the structure differs, every row is first read and pinned under the old layout. The stored
// bytes would not parse under the new one.
void SubviewColumn::SetKidLayout(std::shared_ptr<const Layout> layout) {
    if (layout == nullptr) layout = EmptyLayout();
    if (DescribeLayout(*layout) != DescribeLayout(*kidLayout_)) {
        for (int r = 0; r < rows_; ++r) {
            Get(r);
            held_[r].pinned = true;
        }
    }
    kidLayout_ = std::move(layout);
}

// After a write the stored row count equals rows_. The row order becomes the identity again,
// indexing is redone lazily on next use, charges are refunded, and held kids are unpinned and
// marked unchanged.
void SubviewColumn::Committed(const Ref &ref) {
    backing_->vParsed -= charged_;
    charged_ = 0;
    ref_ = ref;
    storedRows_ = rows_;
    reshaped_ = false;
    order_.clear();
    order_.shrink_to_fit();
    indexed_ = false;
    broken_ = false;
    starts_.clear();
    lastStored_ = -1;
    for (auto &h : held_) {
        h.second.pinned = false;
        h.second.seq->ClearChanged();
    }
}

// ---------------------------------------------------------------------------
// Seq

Seq::Seq(Backing *backing, std::shared_ptr<const Layout> layout, int depth)
    : Seq(backing, std::move(layout), depth, Unparsed{}) {
    // This builds one empty column for each persistent field; the Unparsed constructor leaves
    // cols_ empty for Parse to fill.
    for (const Field &f : layout_->fields)
        cols_.push_back(NewColumn(f, 0));
}

Seq::Seq(Backing *backing, std::shared_ptr<const Layout> layout, int depth, Unparsed)
    : backing_(backing), layout_(layout != nullptr ? std::move(layout) : EmptyLayout()), depth_(depth) {
    cols_.reserve(layout_->fields.size());
}

// Indices below the layout's field count are persistent fields; higher ones go to temps_, so index
// n+j gives temps_[j].
const Field &Seq::field(int i) const {
    int n = int(layout_->fields.size());
    return i < n ? layout_->fields[i] : temps_[i - n];
}

int Seq::Find(std::string_view name) const {
    for (int i = 0; i < NumProps(); ++i) {
        if (NamesEqual(field(i).name, name)) return i;
    }
    return -1;
}

// A recursive field nests the same layout as its parent.
std::shared_ptr<const Layout> Seq::KidLayout(const Field &f) const {
    if (f.recursive) return layout_;
    return f.sub != nullptr ? f.sub : EmptyLayout();
}

std::unique_ptr<Column> Seq::NewColumn(const Field &f, int rows) const {
    switch (f.type) {
        case 'S':
        case 'B':
            return std::make_unique<BytesColumn>(backing_, rows, Ref(), Ref(), Ref());
        case 'V':
            return std::make_unique<SubviewColumn>(backing_, rows, Ref(), KidLayout(f), depth_);
        default:
            return std::make_unique<IntColumn>(backing_, f.type, rows, Ref());
    }
}

bool Seq::Parse(const uint8_t **p, const uint8_t *end) {
    int64_t reserved, rows;
    // A row's header is a reserved 0 followed by the row count; ParseColumns reads the references
    // after it.
    if (!GetVarint(p, end, &reserved) || reserved != 0 || !GetVarint(p, end, &rows)) return false;
    return ParseColumns(rows, p, end);
}

bool Seq::ParseColumns(int64_t rows, const uint8_t **p, const uint8_t *end) {
    if (rows < 0 || rows > INT_MAX) return false;
    rows_ = int(rows);
    cols_.clear();
    cols_.reserve(layout_->fields.size());
    for (const Field &f : layout_->fields) {
        Ref a, b, c;
        // A table without rows stores no references, and its columns get default Refs.
        if (rows_ > 0) {
            if (!ReadRef(p, end, backing_, &a)) return false;
            if (f.type == 'S' || f.type == 'B') {
                // A sizes reference follows only a non-empty data column, as in SkipRow.
                if (a.size > 0 && !ReadRef(p, end, backing_, &b)) return false;
                if (!ReadRef(p, end, backing_, &c)) return false;
            }
        }
        switch (f.type) {
            case 'S':
            case 'B':
                cols_.push_back(std::make_unique<BytesColumn>(backing_, rows_, a, b, c));
                break;
            case 'V':
                cols_.push_back(std::make_unique<SubviewColumn>(backing_, rows_, a, KidLayout(f), depth_));
                break;
            default:
                cols_.push_back(std::make_unique<IntColumn>(backing_, f.type, rows_, a));
                break;
        }
    }
    return true;
}

// Every column is grown, temporary ones included, so all columns keep rows_ rows.
void Seq::InsertRows(int pos, int count) {
    if (count <= 0) return;
    for (auto &c : cols_)
        c->Insert(pos, count);
    rows_ += count;
    changed_ = true;
}

void Seq::EraseRows(int pos, int count) {
    if (count <= 0) return;
    for (auto &c : cols_)
        c->Erase(pos, count);
    rows_ -= count;
    changed_ = true;
}

// The new column is created with the current row count and gets the last index, after all
// persistent and earlier temporary properties.
int Seq::AddTemp(const Field &f) {
    temps_.push_back(f);
    cols_.push_back(NewColumn(f, rows_));
    return NumProps() - 1;
}

// Temporary columns always follow the persistent ones, so resizing to the field count drops them
// all.
void Seq::DropTemps() {
    cols_.resize(layout_->fields.size());
    temps_.clear();
}

// The layout is shared and const, so it is copied before a field is erased. Removing a temporary
// property does not mark the table changed.
void Seq::RemoveProp(int i) {
    int n = int(layout_->fields.size());
    if (i < n) {
        auto layout = std::make_shared<Layout>(*layout_);
        layout->fields.erase(layout->fields.begin() + i);
        layout_ = layout;
        changed_ = true;
    } else {
        temps_.erase(temps_.begin() + (i - n));
    }
    cols_.erase(cols_.begin() + i);
}

void Seq::SetLayoutAndColumns(std::shared_ptr<const Layout> layout,
                              std::vector<std::unique_ptr<Column>> cols) {
    layout_ = std::move(layout);
    cols_ = std::move(cols);
    changed_ = true;
}

// Any temporary property counts as a change; otherwise only the persistent columns are asked.
bool Seq::Changed() const {
    if (changed_ || !temps_.empty()) return true;
    for (int i = 0; i < NumPersistent(); ++i) {
        const Column *c = cols_[size_t(i)].get();
        switch (field(i).type) {
            case 'S':
            case 'B':
                if (static_cast<const BytesColumn *>(c)->dirty()) return true;
                break;
            case 'V':
                if (static_cast<const SubviewColumn *>(c)->Changed()) return true;
                break;
            default:
                if (static_cast<const IntColumn *>(c)->dirty()) return true;
                break;
        }
    }
    return false;
}

// Fields match by case-insensitive name, the first unused one. The kid layouts are compared before
// SetKidLayout changes the column, and each held kid is then restructured in turn.
void Seq::Restructure(std::shared_ptr<const Layout> layout) {
    std::vector<Field> oldFields;
    for (int i = 0; i < NumProps(); ++i)
        oldFields.push_back(field(i));
    std::vector<std::unique_ptr<Column>> oldCols = std::move(cols_);
    std::vector<bool> used(oldFields.size(), false);

    layout_ = std::move(layout);
    changed_ = true;
    cols_.clear();
    for (const Field &f : layout_->fields) {
        int match = -1;
        for (size_t i = 0; i < oldFields.size(); ++i) {
            if (!used[i] && NamesEqual(oldFields[i].name, f.name)) {
                match = int(i);
                break;
            }
        }
        if (match >= 0) used[match] = true;
        if (match >= 0 && oldFields[match].type == f.type) {
            std::unique_ptr<Column> col = std::move(oldCols[match]);
            if (f.type == 'V') {
                auto *sub = static_cast<SubviewColumn *>(col.get());
                std::shared_ptr<const Layout> kidLayout = KidLayout(f);
                const bool differs = DescribeLayout(*kidLayout) != DescribeLayout(*sub->kidLayout());
                // Holds every row, read with the old structure, when it changes.
                sub->SetKidLayout(kidLayout);
                for (int r = 0; differs && r < rows_; ++r) {
                    if (auto kid = sub->Get(r)) kid->Restructure(kidLayout);
                }
            }
            cols_.push_back(std::move(col));
        } else {
            cols_.push_back(NewColumn(f, rows_));
        }
    }
    // Properties that are gone stay readable as temporary ones; a property
    // whose type changed is replaced outright.
    temps_.clear();
    for (size_t i = 0; i < oldFields.size(); ++i) {
        if (!used[i]) {
            temps_.push_back(oldFields[i]);
            cols_.push_back(std::move(oldCols[i]));
        }
    }
}

// A value is written only when it is not already the default, so resetting a default row leaves
// columns clean. A subview is replaced by a fresh empty table, pinned by Put.
void Seq::ResetRow(int row) {
    if (row < 0 || row >= rows_) return;
    for (int i = 0; i < NumProps(); ++i) {
        const Field &f = field(i);
        Column *c = cols_[i].get();
        switch (f.type) {
            case 'S':
            case 'B': {
                auto *bc = static_cast<BytesColumn *>(c);
                if (!bc->Get(row).empty()) bc->Set(row, {});
                break;
            }
            case 'V':
                static_cast<SubviewColumn *>(c)->Put(
                    row, std::make_shared<Seq>(backing_, KidLayout(f), depth_ + 1));
                break;
            default: {
                auto *ic = static_cast<IntColumn *>(c);
                if (ic->Get(row) != 0) ic->Set(row, 0);
                break;
            }
        }
    }
}

// Properties are matched by name and type; an unmatched one keeps its current value.
void Seq::CopyRow(int row, Seq &src, int srcRow) {
    if (row < 0 || row >= rows_ || srcRow < 0 || srcRow >= src.rows()) return;
    for (int i = 0; i < NumProps(); ++i) {
        const Field &f = field(i);
        int j = src.Find(f.name);
        Column *c = cols_[i].get();
        if (j < 0 || src.field(j).type != f.type) {
            continue;
        }
        Column *s = src.column(j);
        switch (f.type) {
            case 'S':
            case 'B': {
                // The value is copied first because a returned view stays valid only until its
                // column changes, and src may be this very table.
                std::string value(static_cast<BytesColumn *>(s)->Get(srcRow));
                static_cast<BytesColumn *>(c)->Set(row, value);
                break;
            }
            // A subview is copied deeply into a new table on this backing, so nothing refers to
            // the source's storage afterwards.
            case 'V': {
                std::shared_ptr<Seq> from = static_cast<SubviewColumn *>(s)->Get(srcRow);
                auto kid = std::make_shared<Seq>(backing_, KidLayout(f), depth_ + 1);
                if (from != nullptr && from->rows() > 0) {
                    kid->InsertRows(0, from->rows());
                    for (int r = 0; r < from->rows(); ++r)
                        kid->CopyRow(r, *from, r);
                }
                static_cast<SubviewColumn *>(c)->Put(row, std::move(kid));
                break;
            }
            default:
                static_cast<IntColumn *>(c)->Set(row, static_cast<IntColumn *>(s)->Get(srcRow));
                break;
        }
    }
}

}  // namespace mk
