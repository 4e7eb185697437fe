#include "mk/encode.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "mk/varint.h"

namespace mk {

bool CommitWriter::Fits(int64_t bytes) {
    // Positions are signed 32-bit: larger data cannot be written, so it is
    // not even encoded (a damaged file may claim billions of rows).
    if (bytes > INT32_MAX - placed_) tooLarge_ = true;
    return !tooLarge_;
}

Ref CommitWriter::Place(std::vector<uint8_t> bytes, const Ref &old) {
    if (bytes.empty()) return Ref();
    const int64_t size = int64_t(bytes.size());
    placed_ += size;
    Ref ref{aside_ != nullptr ? ~nextId_++ : alloc_->Allocate(size), size};
    const int64_t origin = aside_ != nullptr ? aside_->Origin(old) : 0;
    writes.push_back(PendingWrite{ref.pos, std::move(bytes), origin});
    return ref;
}

Ref CommitWriter::KeepOrPlace(const Ref &old, std::vector<uint8_t> bytes, Backing *b, const char *what) {
    // A column rewritten to the same bytes keeps its place: nothing to write.
    const uint8_t *oldBytes =
        !Keeps(old) || old.size != int64_t(bytes.size()) || old.size == 0 ? nullptr : b->At(old, what);
    if (oldBytes != nullptr && memcmp(oldBytes, bytes.data(), bytes.size()) == 0) return old;
    return Place(std::move(bytes), old);
}

void CommitWriter::PutRef(std::vector<uint8_t> *out, const Ref &ref) {
    PutVarint(out, ref.size);
    if (ref.size > 0) PutVarint(out, ref.pos);
}

void CommitWriter::EncodeRoot(Seq &root, std::vector<uint8_t> *out) {
    std::string desc = DescribeLayout(*root.layout());
    PutVarint(out, 0);
    PutVarint(out, int64_t(desc.size()));
    out->insert(out->end(), desc.begin(), desc.end());
    std::vector<uint8_t> body;
    EncodeSeq(root, &body);
    // EncodeSeq wrote "0, rows, refs"; the root column has the description
    // between the reserved word and the row count.
    out->insert(out->end(), body.begin() + 1, body.end());
}

void CommitWriter::EncodeSeq(Seq &seq, std::vector<uint8_t> *out) {
    PutVarint(out, 0);
    PutVarint(out, seq.rows());
    for (int i = 0; i < seq.NumPersistent(); ++i) {
        Column *c = seq.column(i);
        switch (seq.field(i).type) {
            case 'S':
            case 'B': {
                auto *bc = static_cast<BytesColumn *>(c);
                if (seq.rows() > 0) {
                    EncodeBytes(*bc, seq.rows(), out);
                } else if (!fresh_) {
                    finishers.push_back([bc] { bc->Committed(Ref(), Ref(), Ref()); });
                }
                break;
            }
            case 'V': {
                auto *sc = static_cast<SubviewColumn *>(c);
                if (seq.rows() > 0) {
                    EncodeSubviews(*sc, seq.backing(), out);
                } else if (!fresh_) {
                    finishers.push_back([sc] { sc->Committed(Ref()); });
                }
                break;
            }
            default: {
                auto *ic = static_cast<IntColumn *>(c);
                if (seq.rows() > 0) {
                    EncodeInt(*ic, seq.backing(), out);
                } else if (!fresh_) {
                    finishers.push_back([ic] { ic->Committed(Ref()); });
                }
                break;
            }
        }
    }
}

void CommitWriter::EncodeInt(IntColumn &col, Backing *b, std::vector<uint8_t> *out) {
    // A column stays only if its stored size is the one its width gives: a
    // new L or D column holds zeros yet takes 8 bytes per row (Metakit reads
    // a shorter one as garbage).
    if (Keeps(col.ref()) && !col.dirty() && col.ref().size == col.EncodedBytes()) {
        PutRef(out, col.ref());
        return;
    }
    if (!Fits(col.EncodedBytes())) {
        PutRef(out, Ref());
        return;
    }
    std::vector<uint8_t> bytes;
    col.Encode(&bytes, bigEndian_);
    const Ref ref = KeepOrPlace(col.ref(), std::move(bytes), b, "integer column");
    PutRef(out, ref);
    if (!fresh_) finishers.push_back([&col, ref] { col.Committed(ref); });
}

void CommitWriter::EncodeBytes(BytesColumn &col, int rows, std::vector<uint8_t> *out) {
    const bool stays = Keeps(col.dataRef()) && Keeps(col.sizesRef()) && Keeps(col.memoRef());
    if ((stays || col.AllEmpty()) && !col.dirty()) {
        PutRef(out, col.dataRef());
        if (col.dataRef().size > 0) PutRef(out, col.sizesRef());
        PutRef(out, col.memoRef());
        return;
    }
    // Large items go out of line, each into a column of its own; with many
    // rows the threshold drops.
    const int64_t threshold = 1000000 / (int64_t(rows) + 1);
    auto isMemo = [threshold](int64_t n) { return n > 10000 || (n > 100 && n > threshold); };
    std::vector<uint8_t> data, memo;
    int64_t lastMemoRow = -1;
    int width = 0;
    for (int r = 0; r < rows; ++r) {
        const int64_t n = col.Length(r);
        if (!Fits(n)) break;
        if (isMemo(n)) {
            // An out-of-line item that did not change stays where it is.
            const Ref *kept = col.Kept(r);
            Ref ref;
            if (kept != nullptr && Keeps(*kept)) {
                ref = *kept;
            } else {
                std::string_view item = col.Get(r);
                ref = Place(std::vector<uint8_t>(item.begin(), item.end()));
            }
            PutVarint(&memo, r - lastMemoRow - 1);
            PutRef(&memo, ref);
            lastMemoRow = r;
        } else {
            std::string_view item = col.Get(r);
            data.insert(data.end(), item.begin(), item.end());
            width = std::max(width, BitsNeeded(int32_t(n)));
        }
    }
    std::vector<uint8_t> sizeBytes;
    if (!data.empty() && Fits(EncodedSize(rows, width))) {
        EncodeInts(&sizeBytes, rows, width, bigEndian_, [&col, &isMemo](int64_t r) {
            const int64_t n = col.Length(int(r));
            return isMemo(n) ? 0 : n;
        });
    }
    Ref dataRef = Place(std::move(data), col.dataRef());
    Ref sizesRef = Place(std::move(sizeBytes), col.sizesRef());
    Ref memoRef = Place(std::move(memo), col.memoRef());
    PutRef(out, dataRef);
    if (dataRef.size > 0) PutRef(out, sizesRef);
    PutRef(out, memoRef);
    if (!fresh_) {
        finishers.push_back(
            [&col, dataRef, sizesRef, memoRef] { col.Committed(dataRef, sizesRef, memoRef); });
    }
}

// True when a stored row can be written again as it is: every column it
// refers to stays where it is and is one EncodeSeq would keep.
bool CommitWriter::KeepsRow(const Layout &layout, std::string_view row) const {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(row.data());
    const uint8_t *end = p + row.size();
    int64_t reserved, rows;
    if (!GetVarint(&p, end, &reserved) || !GetVarint(&p, end, &rows)) return false;
    if (rows == 0) return true;
    for (const Field &f : layout.fields) {
        const bool bytes = f.type == 'S' || f.type == 'B';
        Ref refs[3];
        for (int k = 0; k < (bytes ? 3 : 1); ++k) {
            int64_t size, pos = 0;
            if (!GetVarint(&p, end, &size) || (size > 0 && !GetVarint(&p, end, &pos))) return false;
            refs[k] = Ref{pos, size};
            if (!Keeps(refs[k])) return false;
            if (k == 0 && bytes && size == 0) ++k;  // no sizes column without data
        }
        if (f.type == 'V') {
            // Subviews with no column are written out (see EncodeSubviews).
            if (refs[0].size == 0) return false;
        } else if (!bytes) {
            const bool wide = f.type == 'L' || f.type == 'D';
            if (!IntSizeValid(f.type, rows, refs[0].size) ||
                refs[0].size != EncodedSize(rows, wide ? 64 : InferWidth(rows, refs[0].size))) {
                return false;
            }
        }
    }
    return true;
}

void CommitWriter::EncodeSubviews(SubviewColumn &col, Backing *b, std::vector<uint8_t> *out) {
    // Every row takes at least two bytes ("80 80" for an empty subview):
    // an empty column (a new property, or another writer's) is written out.
    if (Keeps(col.ref()) && !col.Changed() && (col.ref().size > 0 || col.rows() == 0)) {
        PutRef(out, col.ref());
        return;
    }
    if (!Fits(2 * int64_t(col.rows()))) {
        PutRef(out, Ref());
        return;
    }
    std::vector<uint8_t> bytes;
    // The subviews encoded here live until the finishers have run: theirs
    // refer to their columns.
    std::vector<std::shared_ptr<Seq>> encoded;
    for (int r = 0; r < col.rows(); ++r) {
        std::shared_ptr<Seq> kid = col.Held(r);
        std::string_view stored;
        if (kid == nullptr && col.Stored(r, &stored)) {
            if (KeepsRow(*col.kidLayout(), stored)) {
                bytes.insert(bytes.end(), stored.begin(), stored.end());
                continue;
            }
            kid = fresh_ ? col.Parse(r) : col.Get(r);
        }
        if (kid != nullptr) {
            EncodeSeq(*kid, &bytes);
            if (!fresh_) encoded.push_back(std::move(kid));
        } else {
            bytes.push_back(0x80);
            bytes.push_back(0x80);
        }
    }
    const Ref ref = KeepOrPlace(col.ref(), std::move(bytes), b, "subview column");
    PutRef(out, ref);
    if (!fresh_) finishers.push_back([&col, ref, encoded = std::move(encoded)] { col.Committed(ref); });
}

}  // namespace mk
