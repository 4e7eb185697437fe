#include "mk/seq.h"

#include <climits>

#include "mk/varint.h"

namespace mk {
namespace {

// Subviews stored with an empty column and more rows than this are damage
// (every writer stores at least two bytes per subview).
constexpr int64_t kMaxEmptySubviews = 1 << 16;

const std::shared_ptr<const Layout> &EmptyLayout() {
    static const std::shared_ptr<const Layout> empty = std::make_shared<Layout>();
    return empty;
}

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

bool IsNumeric(char type) {
    return type == 'I' || type == 'L' || type == 'F' || type == 'D';
}

// Whether every value of a parsed sequence reads without damage, and every
// value of string property k is text ending in one 00 (or empty). A damaged
// file may claim billions of rows: false once budget values are read.
bool ReadsSoundly(Seq &seq, size_t k, int64_t *budget) {
    const uint64_t failures = seq.backing()->failures();
    for (size_t i = 0; i < seq.layout()->fields.size(); ++i) {
        const char type = seq.field(int(i)).type;
        if ((*budget -= seq.rows()) < 0) return false;
        for (int r = 0; r < seq.rows(); ++r) {
            if (type == 'S' || type == 'B') {
                std::string_view value = static_cast<BytesColumn *>(seq.column(int(i)))->Get(r);
                if (i == k && !value.empty() && value.find('\0') != value.size() - 1) return false;
            } else if (type != 'V') {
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
    constexpr int64_t kMaxWork = 1 << 20;  // column references, and values, read in all tries
    const std::vector<Field> &fields = layout->fields;
    int64_t budget = kMaxWork;
    if (int64_t(fields.size()) * int64_t(fields.size()) * rows <= kMaxWork) {
        for (size_t k = 0; k < fields.size(); ++k) {
            if (!IsNumeric(fields[k].type)) continue;
            auto text = std::make_shared<Layout>(*layout);
            text->fields[k].type = 'S';
            const uint8_t *p = start;
            bool ok = true;
            for (int r = 0; r < rows && ok; ++r) {
                Seq kid(backing, text, depth + 1, Seq::Unparsed{});
                ok = kid.Parse(&p, end) && ReadsSoundly(kid, k, &budget);
            }
            if (ok && p == end) {
                return "property " + fields[k].name + " holds strings, not values of its declared type " +
                       fields[k].type;
            }
        }
    }
    return "bad subview column";
}

}  // namespace

// ---------------------------------------------------------------------------
// SubviewColumn

SubviewColumn::SubviewColumn(Backing *backing, int rows, Ref ref, std::shared_ptr<const Layout> kidLayout,
                             int depth)
    : backing_(backing), rows_(rows), ref_(ref), kidLayout_(std::move(kidLayout)), depth_(depth) {
    if (kidLayout_ == nullptr) kidLayout_ = EmptyLayout();
}

void SubviewColumn::Parse() {
    if (parsed_) return;
    parsed_ = true;
    kids_.clear();
    bool damaged = false;
    std::string why = "bad subview column";
    if (ref_.size == 0) {
        damaged = rows_ > kMaxEmptySubviews;
    } else {
        backing_->vBudget -= ref_.size;
        const uint8_t *p = backing_->At(ref_, "subview column");
        const uint8_t *start = p;
        // Every subview takes at least two bytes, which bounds the row count.
        damaged =
            p == nullptr || backing_->vBudget < 0 || depth_ >= kMaxSubviewDepth || rows_ > ref_.size / 2;
        if (!damaged) {
            const uint8_t *end = p + ref_.size;
            kids_.reserve(rows_);
            for (int r = 0; r < rows_ && !damaged; ++r) {
                auto kid = std::make_shared<Seq>(backing_, kidLayout_, depth_ + 1, Seq::Unparsed{});
                damaged = !kid->Parse(&p, end);
                kids_.push_back(std::move(kid));
            }
            damaged = damaged || p != end;
            if (damaged) why = ExplainDamage(backing_, kidLayout_, rows_, depth_, start, end);
        }
    }
    std::shared_ptr<const std::string> damage;
    if (damaged) {
        backing_->Corrupt(why);
        kids_.clear();
        if (rows_ > kMaxEmptySubviews) {
            // A damaged file cannot make us hold billions of empty subviews.
            rows_ = 0;
            return;
        }
        damage = std::make_shared<const std::string>(why);
    }
    // The rows of a damaged column stand in empty, saying why.
    while (int(kids_.size()) < rows_) {
        kids_.push_back(std::make_shared<Seq>(backing_, kidLayout_, depth_ + 1));
        kids_.back()->SetDamage(damage);
    }
}

std::shared_ptr<Seq> SubviewColumn::Get(int row) {
    Parse();
    if (row < 0 || row >= int(kids_.size())) return nullptr;
    return kids_[row];
}

void SubviewColumn::Put(int row, std::shared_ptr<Seq> kid) {
    Parse();
    if (row >= 0 && row < int(kids_.size())) kids_[row] = std::move(kid);
}

void SubviewColumn::Insert(int row, int count) {
    Parse();
    std::vector<std::shared_ptr<Seq>> fresh;
    fresh.reserve(count);
    for (int i = 0; i < count; ++i) {
        fresh.push_back(std::make_shared<Seq>(backing_, kidLayout_, depth_ + 1));
    }
    row = std::min(row, int(kids_.size()));
    kids_.insert(kids_.begin() + row, fresh.begin(), fresh.end());
    rows_ = int(kids_.size());
}

void SubviewColumn::Erase(int row, int count) {
    Parse();
    if (row >= int(kids_.size())) return;
    count = std::min(count, int(kids_.size()) - row);
    kids_.erase(kids_.begin() + row, kids_.begin() + row + count);
    rows_ = int(kids_.size());
}

// ---------------------------------------------------------------------------
// Seq

Seq::Seq(Backing *backing, std::shared_ptr<const Layout> layout, int depth)
    : Seq(backing, std::move(layout), depth, Unparsed{}) {
    for (const Field &f : layout_->fields)
        cols_.push_back(NewColumn(f, 0));
}

Seq::Seq(Backing *backing, std::shared_ptr<const Layout> layout, int depth, Unparsed)
    : backing_(backing), layout_(layout != nullptr ? std::move(layout) : EmptyLayout()), depth_(depth) {
    cols_.reserve(layout_->fields.size());
}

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
        if (rows_ > 0) {
            if (!ReadRef(p, end, backing_, &a)) return false;
            if (f.type == 'S' || f.type == 'B') {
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

void Seq::InsertRows(int pos, int count) {
    if (count <= 0) return;
    for (auto &c : cols_)
        c->Insert(pos, count);
    rows_ += count;
}

void Seq::EraseRows(int pos, int count) {
    if (count <= 0) return;
    for (auto &c : cols_)
        c->Erase(pos, count);
    rows_ -= count;
}

int Seq::AddTemp(const Field &f) {
    temps_.push_back(f);
    cols_.push_back(NewColumn(f, rows_));
    return NumProps() - 1;
}

void Seq::DropTemps() {
    cols_.resize(layout_->fields.size());
    temps_.clear();
}

void Seq::RemoveProp(int i) {
    int n = int(layout_->fields.size());
    if (i < n) {
        auto layout = std::make_shared<Layout>(*layout_);
        layout->fields.erase(layout->fields.begin() + i);
        layout_ = layout;
    } else {
        temps_.erase(temps_.begin() + (i - n));
    }
    cols_.erase(cols_.begin() + i);
}

void Seq::SetLayoutAndColumns(std::shared_ptr<const Layout> layout,
                              std::vector<std::unique_ptr<Column>> cols) {
    layout_ = std::move(layout);
    cols_ = std::move(cols);
}

void Seq::Restructure(std::shared_ptr<const Layout> layout) {
    std::vector<Field> oldFields;
    for (int i = 0; i < NumProps(); ++i)
        oldFields.push_back(field(i));
    std::vector<std::unique_ptr<Column>> oldCols = std::move(cols_);
    std::vector<bool> used(oldFields.size(), false);

    layout_ = std::move(layout);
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
                if (DescribeLayout(*kidLayout) != DescribeLayout(*sub->kidLayout())) {
                    sub->Get(0);  // parse the subviews with their old structure first
                    sub->SetKidLayout(kidLayout);
                    for (int r = 0; r < rows_; ++r) {
                        if (auto kid = sub->Get(r)) kid->Restructure(kidLayout);
                    }
                } else {
                    sub->SetKidLayout(kidLayout);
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
                std::string value(static_cast<BytesColumn *>(s)->Get(srcRow));
                static_cast<BytesColumn *>(c)->Set(row, value);
                break;
            }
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
