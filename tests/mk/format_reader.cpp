/*
 * Reads a Metakit file by the format's rules alone, without Metakit's classes, stopping at the
 * first rule it breaks, and renders what it holds as Tcl list text; StorageValues renders a
 * storage opened through c4_Storage in the same shape, so the two renderings can be compared.
 * ReadStrict drives the path. It collects columns from an aside storage if one is given, asks
 * ComputeTailOffset where the database ends, and has Reader::Scan walk the tails backwards to the
 * header. Reader::Tree then parses the root column's description and reads every column, recursing
 * through subviews. Any violation throws Broken, which only ReadStrict catches. Scan (or
 * NoDatabase) must run before Tree, because Tree's column bounds and root come from the state Scan
 * sets.
 */
#include "tests/mk/format_reader.h"

#include <tcl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "mk/mk.h"
#include "storage/tail_offset.h"

namespace mkformat {
namespace {

// Tcl_FindExecutable initializes the Tcl library; ReadStrict and StorageValues each hold a static
// of this type, so it has run before they make their first Tcl object.
struct TclInit {
    TclInit() { Tcl_FindExecutable(nullptr); }
};

// The first rule a file breaks.
struct Broken {
    // Becomes ReadStrict's error text.
    std::string what;
};

// Every check in this file stops through here; the exception unwinds to ReadStrict's catches, so a
// broken file never yields a partial rendering.
[[noreturn]] void Break(const std::string &what) {
    throw Broken{what};
}

// ---------------------------------------------------------------------------
// Structure descriptions

struct Field;
using Fields = std::vector<Field>;

// The default type 'S' is what a name without ":T" gets, but Describe always writes the type, so
// such a description fails Tree's canonical check.
struct Field {
    std::string name;
    char type = 'S';
    std::shared_ptr<Fields> sub;  // V; null when recursive
    // Written "[^]": the rows use the fields of the enclosing view, and sub stays null.
    bool recursive = false;
};

class DescriptionParser {
public:
    explicit DescriptionParser(std::string_view text) : text_(text) {}

    // List stops at ']' or at the first character that is not ','; whatever is left is refused, as
    // with the second ']' in "a:I]".
    Fields Parse() {
        Fields fields = List();
        if (pos_ != text_.size()) Break("description: stray ']'");
        return fields;
    }

private:
    // Only called with pos_ inside the text.
    bool Delimiter() const { return strchr(",[]:", text_[pos_]) != nullptr; }

    // An empty list at the end or before ']' lets "a[]" be a view without fields; a trailing comma
    // fails in One as an empty name.
    Fields List() {
        Fields fields;
        if (pos_ == text_.size() || text_[pos_] == ']') return fields;
        for (;;) {
            fields.push_back(One());
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            return fields;
        }
    }

    // A '[' after the name turns the field into a view even after ":T", so "a:I[x:I]" parses but
    // Describe writes "a[x:I]" and Tree rejects it.
    Field One() {
        Field f;
        size_t start = pos_;
        while (pos_ < text_.size() && !Delimiter())
            ++pos_;
        f.name.assign(text_.substr(start, pos_ - start));
        if (f.name.empty()) Break("description: empty name");
        if (pos_ < text_.size() && text_[pos_] == ':') {
            if (++pos_ == text_.size()) Break("description: no type");
            f.type = text_[pos_++];
            // V is only reachable through brackets, never as ":V".
            if (strchr("ILFDSB", f.type) == nullptr) Break("description: type " + std::string(1, f.type));
        }
        if (pos_ < text_.size() && text_[pos_] == '[') {
            ++pos_;
            f.type = 'V';
            if (pos_ < text_.size() && text_[pos_] == '^') {
                ++pos_;
                f.recursive = true;
            } else {
                f.sub = std::make_shared<Fields>(List());
            }
            if (pos_ == text_.size() || text_[pos_] != ']') Break("description: missing ']'");
            ++pos_;
        }
        return f;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// Rebuilds the text from parsed fields; Tree compares the result with the stored description, so
// only this exact spelling passes.
void Describe(const Fields &fields, std::string *out) {
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field &f = fields[i];
        if (i > 0) out->push_back(',');
        out->append(f.name);
        if (f.type != 'V') {
            out->push_back(':');
            out->push_back(f.type);
        } else if (f.recursive) {
            out->append("[^]");
        } else {
            out->push_back('[');
            Describe(*f.sub, out);
            out->push_back(']');
        }
    }
}

// ---------------------------------------------------------------------------
// Values read from a file

struct Value;
using Row = std::vector<Value>;

// One cell; only the member for its type is set, and for V each row holds one Value per field of
// the subview.
struct Value {
    char type = 'I';
    long long i = 0;    // I, L
    double d = 0;       // F, D
    std::string bytes;  // S (without its 00), B
    std::vector<Row> rows;
};

// A column's place: size 0 means empty, and no position is stored for it. A negative pos ~id names
// aside column id (pos -1 is column 0); otherwise pos counts from the database's header.
struct Ref {
    long long pos = 0;
    long long size = 0;
};

// Values are 7-bit groups, most significant first, and the byte with the high bit set is the last:
// 05 83 gives 5*128+3 = 643. A leading 00 marks a negative value stored as its complement: 00 80
// gives ~0 = -1.
long long Varint(const uint8_t **p, const uint8_t *end) {
    if (*p == end) Break("varint past the end of its column");
    const bool negative = **p == 0;
    if (negative) ++*p;
    unsigned long long v = 0;
    for (int groups = 0;; ++groups) {
        if (*p == end || groups == 5) Break("bad varint");
        const uint8_t b = *(*p)++;
        // After the sign byte, a zero group adds nothing to the value, so it is refused rather
        // than read as padding.
        if (groups == 0 && b == 0) Break("varint with a leading zero group");
        v = (v << 7) | (b & 0x7F);
        if (b & 0x80) break;
    }
    // Five groups hold 35 bits; anything above 32 bits is refused.
    if (v > 0xFFFFFFFFull) Break("varint beyond 32 bits");
    return negative ? ~(long long)v : (long long)v;
}

// Sizes a writer must use for widths 1, 2, 4 with 1 to 4 rows.
long long CanonicalSize(long long rows, int width) {
    // For widths 1, 2 and 4 (table rows 0, 1, 2) with one to four rows, the size comes from this
    // table rather than from the bit count.
    static const int kSmall[3][4] = {{3, 3, 4, 5}, {5, 5, 1, 1}, {6, 1, 2, 2}};
    if (width == 0 || rows == 0) return 0;
    int w = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : -1;
    if (w >= 0 && rows <= 4) return kSmall[w][rows - 1];
    // Otherwise whole bytes for the bits: 10 rows of width 4 take (40+7)/8 = 5 bytes.
    return (rows * width + 7) / 8;
}

// The file stores no width; it is derived from the row count and byte size, and the size must be
// exactly the canonical one for that width. For 100 rows in 200 bytes, 1600/100 = 16 bits, and
// CanonicalSize(100,16) = 200, so the width is 16; 201 bytes also give 16 bits but fail the size
// check.
int InferWidth(long long rows, long long size) {
    static const int kTable[7][6] = {{8, 16, 1, 32, 2, 4}, {4, 8, 1, 16, 2, -1}, {2, 4, 8, 1, -1, 16},
                                     {2, 4, -1, 8, 1, -1}, {1, 2, 4, -1, 8, -1}, {1, 2, 4, -1, -1, 8},
                                     {1, 2, -1, 4, -1, -1}};
    // Width 0: every row reads as 0.
    if (size == 0) return 0;
    int w = -1;
    // Small columns are looked up by rows-1 and size-1, where -1 marks no width; rows is at least
    // 1 because Columns returns early for 0.
    if (rows <= 7 && size <= 6) {
        w = kTable[rows - 1][size - 1];
    } else {
        long long bits = size * 8 / rows;
        if (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 32 || bits == 64)
            w = int(bits);
    }
    if (w < 0 || CanonicalSize(rows, w) != size) {
        Break("integer column of " + std::to_string(size) + " bytes for " + std::to_string(rows) + " rows");
    }
    return w;
}

// Holds the whole file in memory. Scan or NoDatabase set base_, length_ and root_; Tree reads from
// there, and used_ collects the file ranges of every column read so that overlaps are checked once
// at the end.
class Reader {
public:
    Reader(std::string file, std::vector<std::string> aside)
        : file_(std::move(file)), aside_(std::move(aside)) {}

    // Finds the database that ends tail bytes before the end of the file
    // (at the payload marker, if there is one).
    void Scan(long long tail, Extent *extent) {
        // pos starts where the database must end; each step reads the 8-byte tail just below it.
        long long pos = (long long)file_.size() - tail;
        long long last = pos;
        long long rootPos = 0, rootLen = 0;
        enum { kAtEnd, kCommit, kHead } state = kAtEnd;
        for (;;) {
            pos -= 8;
            if (pos < 0) Break("no database at the end of the file");
            const uint8_t *m = reinterpret_cast<const uint8_t *>(file_.data()) + pos;
            // Tails are a flag byte, a 24-bit count and a 32-bit offset, big-endian whatever the
            // file's byte order: 80 00 00 2A 00 00 01 00 is a commit tail naming a 42-byte root
            // column at 256.
            const long long count = (int64_t(m[1]) << 16) | (m[2] << 8) | m[3];
            const long long offset = (int64_t(m[4]) << 24) | (m[5] << 16) | (m[6] << 8) | m[7];
            const bool isSkip = ((m[0] & 0xF0) == 0x90 || (m[0] == 0x80 && count == 0)) && offset > 0;
            const bool isCommit = m[0] == 0x80 && count > 0 && offset > 0;
            if (state == kAtEnd) {
                // Trailing skip tails hop back over the bytes they cover; last follows each hop
                // and ends up as the extent's end.
                if (isSkip) {
                    pos -= offset;
                    last = pos;
                } else if (isCommit) {
                    rootPos = offset;
                    rootLen = count;
                    state = kCommit;
                } else {
                    Break("the file does not end in tails");
                }
            } else if (state == kCommit) {
                // The commit tail must sit directly above a skip tail with flag 80 and count 0.
                // Its offset, taken from that tail's own position, leads to the header, because
                // the loop subtracts 8 again.
                if (!isSkip || m[0] != 0x80) Break("no skip tail before the commit tail");
                pos = pos - offset + 8;
                state = kHead;
            } else {
                // A header is JL (little-endian) or LJ (big-endian), then 1A 00; its offset field
                // becomes headerLength.
                if (!((m[0] == 'J' && m[1] == 'L') || (m[0] == 'L' && m[1] == 'J')) || m[2] != 0x1A ||
                    m[3] != 0) {
                    Break("no header where the skip tail points");
                }
                base_ = pos;
                bigEndian_ = m[0] == 'L';
                extent->base = pos;
                extent->end = last;
                extent->headerLength = offset;
                break;
            }
        }
        // Spans from the header to the commit tail. Column only accepts file columns between the
        // 8-byte header and the final 16 bytes of skip and commit tails.
        length_ = last - base_;
        root_ = Ref{rootPos, rootLen};
    }

    // For an aside storage over a datafile without a database.
    void NoDatabase() {
        base_ = 0;
        length_ = 16;
        root_ = Ref{~(long long)(aside_.size() - 1), (long long)aside_.back().size()};
    }

    // The last aside column is the root; with three columns its pos is ~2 = -3.
    void UseAsideRoot() { root_ = Ref{~(long long)(aside_.size() - 1), (long long)aside_.back().size()}; }

    // The tree: description and the top-level views' rows.
    std::pair<std::string, Row> Tree() {
        // The root column holds a reserved 0, the description's length and text, the row count 1,
        // then the column refs of the top-level views.
        std::string_view col = Column(root_, "root column");
        const uint8_t *p = reinterpret_cast<const uint8_t *>(col.data());
        const uint8_t *end = p + col.size();
        if (Varint(&p, end) != 0) Break("root column: reserved value not 0");
        const long long len = Varint(&p, end);
        if (len < 0 || len > end - p) Break("root column: description too long");
        const std::string desc(reinterpret_cast<const char *>(p), size_t(len));
        p += len;
        top_ = DescriptionParser(desc).Parse();
        std::string canonical;
        Describe(top_, &canonical);
        if (canonical != desc) Break("description not canonical: " + desc);
        for (const Field &f : top_) {
            if (f.type != 'V') Break("top-level property " + f.name + " is not a view");
        }
        if (Varint(&p, end) != 1) Break("root column: not one row");
        auto shared = std::make_shared<Fields>(top_);
        // Columns advances p past every ref it reads; the single row's cells are the top-level
        // views.
        Row root = Columns(*shared, shared, 1, &p, end)[0];
        if (p != end) Break("root column: bytes left over");
        // Run only here, after nested subviews have added their ranges as well.
        CheckOverlaps();
        return {desc, root};
    }

private:
    // Empty refs return at once without a bounds check, since they carry no position. Aside
    // columns must exist and match the size exactly.
    std::string_view Column(const Ref &ref, const std::string &what) {
        if (ref.size == 0) return {};
        if (ref.pos < 0) {
            const unsigned long long id = ~(unsigned long long)ref.pos;
            if (id >= aside_.size() || (long long)aside_[id].size() != ref.size) {
                Break(what + " names no aside column of its size");
            }
            return aside_[id];
        }
        if (ref.pos < 8 || ref.pos + ref.size > length_ - 16) {
            Break(what + " at " + std::to_string(ref.pos) + " outside the database");
        }
        // Only file columns are recorded; aside columns live outside the file.
        used_.emplace_back(ref.pos, ref.pos + ref.size);
        return std::string_view(file_).substr(size_t(base_ + ref.pos), size_t(ref.size));
    }

    // Sorted by start, each column must begin at or after the previous one's end: (8,20) and
    // (20,30) pass, while (8,20) and (19,30) break at 19.
    void CheckOverlaps() {
        std::sort(used_.begin(), used_.end());
        for (size_t i = 1; i < used_.size(); ++i) {
            if (used_[i].first < used_[i - 1].second) {
                Break("columns overlap at " + std::to_string(used_[i].first));
            }
        }
    }

    // The position follows only for a nonzero size.
    static Ref ReadRef(const uint8_t **p, const uint8_t *end) {
        Ref ref;
        ref.size = Varint(p, end);
        if (ref.size < 0) Break("negative column size");
        if (ref.size > 0) ref.pos = Varint(p, end);
        return ref;
    }

    // Widths below 8 bits are packed low bits first: width 2, row 5 reads byte 1, bits 2 and 3,
    // unsigned.
    long long Int(const uint8_t *data, int width, long long row) const {
        if (width == 0) return 0;
        if (width < 8) return (data[row * width / 8] >> (row * width % 8)) & ((1 << width) - 1);
        const int n = width / 8;
        unsigned long long v = 0;
        for (int k = 0; k < n; ++k)
            v = (v << 8) | data[row * n + (bigEndian_ ? k : n - 1 - k)];
        // Whole-byte widths of 1, 2 and 4 are sign-extended; 8 bytes are returned as they are.
        if (n == 1) return (int8_t)v;
        if (n == 2) return (int16_t)v;
        if (n == 4) return (int32_t)v;
        return (long long)v;
    }

    // Reads the columns of rows rows of fields (container: the fields of the
    // view they belong to, for recursive subviews).
    std::vector<Row> Columns(const Fields &fields, const std::shared_ptr<Fields> &container, long long rows,
                             const uint8_t **p, const uint8_t *end) {
        // Zero rows read nothing from *p, so a subview without rows has no column refs in its
        // parent's column.
        std::vector<Row> out(size_t(rows), Row(fields.size()));
        if (rows == 0) return out;
        for (size_t k = 0; k < fields.size(); ++k) {
            const Field &f = fields[k];
            const std::string what = f.name + ":" + f.type;
            Ref a = ReadRef(p, end);
            switch (f.type) {
                case 'I':
                case 'F':
                case 'L':
                case 'D': {
                    const int width = InferWidth(rows, a.size);
                    const bool wide = f.type == 'L' || f.type == 'D';
                    if (wide && width != 64) Break(what + " column not 8 bytes per row");
                    if (!wide && width > 32) Break(what + " column wider than 32 bits");
                    const uint8_t *data = reinterpret_cast<const uint8_t *>(Column(a, what).data());
                    for (long long r = 0; r < rows; ++r) {
                        Value &v = out[r][k];
                        v.type = f.type;
                        const long long raw = Int(data, width, r);
                        if (f.type == 'I') {
                            // Truncated to a 32-bit signed value; packed widths stay unsigned, so
                            // width 4 holding 15 gives 15.
                            v.i = (int32_t)(uint32_t)raw;
                        } else if (f.type == 'L') {
                            v.i = raw;
                        } else if (f.type == 'F') {
                            // F reinterprets the 32 bits as a float and D copies all 8 bytes into
                            // the double, so bit patterns survive exactly.
                            const uint32_t bits = uint32_t(raw);
                            float x;
                            memcpy(&x, &bits, 4);
                            v.d = x;
                        } else {
                            memcpy(&v.d, &raw, 8);
                        }
                    }
                    break;
                }
                case 'S':
                case 'B': {
                    // Strings and bytes use up to three refs: data, a sizes column only when data
                    // is not empty, and a memo column. With empty data every inline length stays
                    // 0.
                    Ref sizes;
                    if (a.size > 0) sizes = ReadRef(p, end);
                    const Ref memo = ReadRef(p, end);
                    std::string_view data = Column(a, what + " data");
                    std::vector<long long> lengths(size_t(rows), 0);
                    if (a.size > 0) {
                        const int width = InferWidth(rows, sizes.size);
                        if (width > 32) Break(what + " sizes wider than 32 bits");
                        const uint8_t *s =
                            reinterpret_cast<const uint8_t *>(Column(sizes, what + " sizes").data());
                        long long sum = 0;
                        for (long long r = 0; r < rows; ++r) {
                            lengths[r] = Int(s, width, r);
                            if (lengths[r] < 0) Break(what + " negative size");
                            sum += lengths[r];
                        }
                        if (sum != a.size) Break(what + " sizes do not add up to the data");
                    }
                    std::vector<std::pair<long long, Ref>> memos;
                    std::string_view memoBytes = Column(memo, what + " memo");
                    const uint8_t *m = reinterpret_cast<const uint8_t *>(memoBytes.data());
                    const uint8_t *mend = m + memoBytes.size();
                    // The memo is a list of (skip, ref) pairs. The row starts at -1 and advances
                    // by 1+skip, so skips 0 and 2 name rows 0 and 3. Such a row must have no
                    // inline bytes, and its value comes from the memo item's own column.
                    long long row = -1;
                    while (m < mend) {
                        const long long skip = Varint(&m, mend);
                        if (skip < 0) Break(what + " memo: negative skip");
                        row += 1 + skip;
                        Ref item = ReadRef(&m, mend);
                        if (row >= rows) Break(what + " memo: row out of range");
                        if (lengths[row] != 0) Break(what + " memo row has inline bytes too");
                        memos.emplace_back(row, item);
                    }
                    // Skips are never negative, so memos come in ascending row order and one
                    // cursor (next) finds them while at walks the inline data.
                    size_t at = 0;
                    size_t next = 0;
                    for (long long r = 0; r < rows; ++r) {
                        std::string_view item = data.substr(at, size_t(lengths[r]));
                        at += size_t(lengths[r]);
                        if (next < memos.size() && memos[next].first == r) {
                            item = Column(memos[next].second, what + " memo item");
                            ++next;
                        }
                        Value &v = out[r][k];
                        v.type = f.type;
                        // A non-empty string must end in 00 and is cut at its first 00; an empty
                        // item stays an empty string.
                        if (f.type == 'S' && !item.empty()) {
                            if (item.back() != '\0') Break(what + " string without its 00");
                            item = item.substr(0, item.find('\0'));
                        }
                        v.bytes.assign(item);
                    }
                    break;
                }
                case 'V': {
                    // Each of the at least one rows needs its reserved value and count, so an
                    // empty column is refused.
                    if (a.size == 0) Break(what + " empty subview column for rows");
                    std::string_view col = Column(a, what);
                    const uint8_t *q = reinterpret_cast<const uint8_t *>(col.data());
                    const uint8_t *qend = q + col.size();
                    // A recursive field takes the enclosing fields and passes them on as
                    // container, so deeper [^] fields still mean the same fields.
                    std::shared_ptr<Fields> kid = f.recursive ? container : f.sub;
                    for (long long r = 0; r < rows; ++r) {
                        if (Varint(&q, qend) != 0) Break(what + " reserved value not 0");
                        const long long n = Varint(&q, qend);
                        // Bounds the count by the bytes left plus a million, which limits the rows
                        // vector that the nested Columns allocates before reading.
                        if (n < 0 || n > qend - q + 1000000) Break(what + " bad row count");
                        Value &v = out[r][k];
                        v.type = 'V';
                        v.rows = Columns(*kid, kid, n, &q, qend);
                    }
                    // All rows' subviews are read from this one column in turn, and together they
                    // must use it up exactly.
                    if (q != qend) Break(what + " subview column not consumed exactly");
                    break;
                }
            }
        }
        return out;
    }

    std::string file_;
    std::vector<std::string> aside_;
    long long base_ = 0;
    long long length_ = 0;
    bool bigEndian_ = false;
    Ref root_;
    Fields top_;
    std::vector<std::pair<long long, long long>> used_;
};

// Reads the whole file; a file that cannot be opened breaks.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Break("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The payload marker search's result for a file: how far from the end the
// database ends.
long long TailOffset(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) Break("cannot read " + path);
    const long long tail = ComputeTailOffset(file);
    fclose(file);
    return tail;
}

// Two lowercase digits per byte ("ab" gives 6162), so bytes and strings containing 00 or binary
// data show as plain list text.
std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Both renderings print doubles through Tcl_PrintDouble, so equal values give equal text.
Tcl_Obj *DoubleObj(double d) {
    char buf[TCL_DOUBLE_SPACE];
    Tcl_PrintDouble(nullptr, d, buf);
    return Tcl_NewStringObj(buf, -1);
}

Tcl_Obj *RowsObj(const std::vector<Row> &rows);

// Integers become wide ints, floats their printed text, subviews nested lists, and S and B hex.
Tcl_Obj *ValueObj(const Value &v) {
    switch (v.type) {
        case 'I':
        case 'L':
            return Tcl_NewWideIntObj(v.i);
        case 'F':
        case 'D':
            return DoubleObj(v.d);
        case 'V':
            return RowsObj(v.rows);
        default:
            return Tcl_NewStringObj(Hex(v.bytes).c_str(), -1);
    }
}

// One list per row, with one element per field in description order.
Tcl_Obj *RowsObj(const std::vector<Row> &rows) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const Row &row : rows) {
        Tcl_Obj *r = Tcl_NewListObj(0, nullptr);
        for (const Value &v : row)
            Tcl_ListObjAppendElement(nullptr, r, ValueObj(v));
        Tcl_ListObjAppendElement(nullptr, list, r);
    }
    return list;
}

// New Tcl objects start with no references; the increment and decrement free the object after its
// string is copied.
std::string Text(Tcl_Obj *obj) {
    Tcl_IncrRefCount(obj);
    std::string s = Tcl_GetString(obj);
    Tcl_DecrRefCount(obj);
    return s;
}

// The columns an aside storage holds: its view _C[_O:I,_D[_K:I,_R:I,_B:B]],
// each row one column (records of whole columns only).
std::vector<std::string> AsideColumns(const std::string &path) {
    // The aside storage is read strictly too, with no aside of its own.
    std::string bytes = Slurp(path);
    if (bytes.empty()) return {};  // a storage without views is not written
    Reader reader(std::move(bytes), {});
    Extent extent;
    reader.Scan(TailOffset(path), &extent);
    auto [desc, root] = reader.Tree();
    Fields top = DescriptionParser(desc).Parse();
    std::vector<std::string> columns;
    // Only the view _C is used, and its layout must match exactly.
    for (size_t k = 0; k < top.size(); ++k) {
        if (top[k].name != "_C") continue;
        std::string layout;
        Describe(*top[k].sub, &layout);
        if (layout != "_O:I,_D[_K:I,_R:I,_B:B]") Break("aside: _C has layout " + layout);
        for (const Row &row : root[k].rows) {
            std::string bytes;
            // row[1] is _D; each record must cover a whole column (_K and _R both 0), and the _B
            // bytes are joined in record order. The column's index is its _C row, which is what
            // ~index refs name.
            for (const Row &rec : row[1].rows) {
                if (rec[0].i != 0 || rec[1].i != 0) Break("aside: a record that is not a whole column");
                bytes += rec[2].bytes;
            }
            columns.push_back(bytes);
        }
    }
    return columns;
}

}  // namespace

// On success out holds the description and a flat list of view names and their rows; otherwise
// error holds the first broken rule. The extent is filled when a database is found.
bool ReadStrict(const std::string &path, const std::string &asidePath, std::string *out, std::string *error,
                Extent *extent) {
    static TclInit init;
    Extent ignored;
    if (extent == nullptr) extent = &ignored;
    try {
        std::vector<std::string> aside;
        if (!asidePath.empty()) aside = AsideColumns(asidePath);
        std::string bytes = Slurp(path);
        const long long tail = TailOffset(path);
        // Without an aside, an empty file or one with a nonzero tail may hold no database at all,
        // and that reads as an empty storage; if a database is found, the scan is done again below
        // on a fresh Reader.
        if (aside.empty() && (bytes.empty() || tail > 0)) {
            // A storage without views is not written at all, not even into a
            // payload file.
            try {
                Reader(bytes, {}).Scan(tail, extent);
            } catch (const Broken &) {
                *out = "{} {}";
                return true;
            }
        }
        Reader reader(std::move(bytes), aside);
        if (aside.empty()) {
            reader.Scan(tail, extent);
        } else {
            // With an aside, the datafile may lack a database; either way the root is the aside's
            // last column, not the datafile's.
            try {
                reader.Scan(tail, extent);
            } catch (const Broken &) {
                reader.NoDatabase();
            }
            reader.UseAsideRoot();
        }
        auto [desc, root] = reader.Tree();
        Fields top = DescriptionParser(desc).Parse();
        // Names and row lists alternate, in description order.
        Tcl_Obj *views = Tcl_NewListObj(0, nullptr);
        for (size_t k = 0; k < top.size(); ++k) {
            Tcl_ListObjAppendElement(nullptr, views, Tcl_NewStringObj(top[k].name.c_str(), -1));
            Tcl_ListObjAppendElement(nullptr, views, RowsObj(root[k].rows));
        }
        Tcl_Obj *pair[2] = {Tcl_NewStringObj(desc.c_str(), -1), views};
        *out = Text(Tcl_NewListObj(2, pair));
        return true;
    } catch (const Broken &b) {
        *error = b.what;
        return false;
    }
}

namespace {

// Renders through the library in RowsObj's shape. Non-persistent properties are skipped, and any
// type not listed is read as a subview.
Tcl_Obj *ViewObj(const c4_View &view) {
    Tcl_Obj *rows = Tcl_NewListObj(0, nullptr);
    for (int r = 0; r < view.GetSize(); ++r) {
        Tcl_Obj *row = Tcl_NewListObj(0, nullptr);
        for (int p = 0; p < view.NumProperties(); ++p) {
            c4_PropInfo info = view.Property(p);
            if (!info.persistent) continue;
            Tcl_Obj *v = nullptr;
            switch (info.type) {
                case 'I':
                    v = Tcl_NewWideIntObj(view.GetInt(r, p));
                    break;
                case 'L':
                    v = Tcl_NewWideIntObj(view.GetLong(r, p));
                    break;
                case 'F':
                case 'D':
                    v = DoubleObj(view.GetDouble(r, p));
                    break;
                case 'S':
                    v = Tcl_NewStringObj(Hex(view.GetString(r, p)).c_str(), -1);
                    break;
                case 'B':
                    v = Tcl_NewStringObj(Hex(view.GetBytes(r, p)).c_str(), -1);
                    break;
                default:
                    v = ViewObj(view.GetSubview(r, p));
                    break;
            }
            Tcl_ListObjAppendElement(nullptr, row, v);
        }
        Tcl_ListObjAppendElement(nullptr, rows, row);
    }
    return rows;
}

}  // namespace

// Produces the same shape as ReadStrict's out; temporary views are left out.
std::string StorageValues(const c4_Storage &storage) {
    static TclInit init;
    Tcl_Obj *views = Tcl_NewListObj(0, nullptr);
    for (const std::string &name : storage.ViewNames()) {
        if (storage.IsTemporaryView(name)) continue;
        Tcl_ListObjAppendElement(nullptr, views, Tcl_NewStringObj(name.c_str(), -1));
        Tcl_ListObjAppendElement(nullptr, views, ViewObj(storage.View(name)));
    }
    Tcl_Obj *pair[2] = {Tcl_NewStringObj(storage.Description().c_str(), -1), views};
    return Text(Tcl_NewListObj(2, pair));
}

}  // namespace mkformat
