#include "ext/payload/payload_rows.h"

#if VARNEX_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace payload {
namespace {

// The bytes a row's sum is taken over: each number as 8 bytes, least
// significant first, each name preceded by its length. Gathered in a
// buffer of the stack and summed a bufferful at a time (every row of a kit
// is summed when it is written and when it is read).
class SumInput {
public:
    explicit SumInput(char kind) { buffer_[used_++] = static_cast<unsigned char>(kind); }
    void Number(int64_t value) {
        if (used_ + 8 > sizeof buffer_) Drain();
        for (int i = 0; i < 8; ++i)
            buffer_[used_++] = static_cast<unsigned char>(uint64_t(value) >> (8 * i));
    }
    void Text(std::string_view text) {
        Number(int64_t(text.size()));
        Add(text.data(), text.size());
    }
    uint32_t Sum() {
        Drain();
        return uint32_t(sum_);
    }

private:
    void Add(const char *bytes, size_t length) {
        while (length > 0) {
            if (used_ == sizeof buffer_) Drain();
            const size_t piece = std::min(length, sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, bytes, piece);
            used_ += piece;
            bytes += piece;
            length -= piece;
        }
    }
    void Drain() {
#if VARNEX_LIBDEFLATE
        // The same CRC-32, some five times as fast on a row's few dozen
        // bytes (a kit of many files sums as many rows).
        sum_ = libdeflate_crc32(uint32_t(sum_), buffer_, used_);
#else
        sum_ = crc32(sum_, buffer_, uInt(used_));
#endif
        used_ = 0;
    }

    uLong sum_ = 0;  // the CRC-32 of nothing
    unsigned char buffer_[256];
    size_t used_ = 0;
};

// The length of the UTF-8 sequence at the start of text and its code point,
// or 0 when text does not start with a valid one (overlong forms, surrogates
// and values beyond U+10FFFF are not valid).
size_t Utf8Sequence(std::string_view text, uint32_t *codePoint) {
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    const size_t length = lead < 0x80                   ? 1
                          : lead >= 0xc2 && lead < 0xe0 ? 2
                          : lead >= 0xe0 && lead < 0xf0 ? 3
                          : lead >= 0xf0 && lead < 0xf5 ? 4
                                                        : 0;
    if (length == 0 || length > text.size()) return 0;
    uint32_t value = length == 1 ? lead : lead & (0x7fu >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xc0) != 0x80) return 0;
        value = value << 6 | (c & 0x3f);
    }
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value < 0xe000)) return 0;
    *codePoint = value;
    return length;
}

// A name as stored: a string is stored with its terminating NUL; one before
// it would cut the name short for every reader that stops there.
std::string StoredName(std::string_view stored) {
    if (!stored.empty() && stored.back() == '\0') stored.remove_suffix(1);
    return std::string(stored);
}

}  // namespace

const char *BadName(std::string_view name) {
    if (name.empty()) return "an empty name";
    if (name.find('\0') != std::string_view::npos) return "a name holding a NUL byte";
    if (name.find('/') != std::string_view::npos) return "a name holding a slash";
    if (name == "." || name == "..") return "a name that refers to a directory itself";
    return nullptr;
}

std::string Printable(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    auto escape = [&out](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    while (!name.empty()) {
        uint32_t c = 0;
        const size_t length = Utf8Sequence(name, &c);
        if (length == 0) {
            // Not UTF-8: a terminal in an 8-bit locale takes a byte of 0x80
            // to 0x9f for a C1 control, and the others for letters.
            const unsigned char byte = static_cast<unsigned char>(name[0]);
            if (byte < 0xa0) {
                escape(byte);
            } else {
                out += char(byte);
            }
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            // C0 and C1 controls (U+009B begins a control sequence where a
            // terminal honours C1 controls), every byte of them.
            for (size_t i = 0; i < length; ++i)
                escape(static_cast<unsigned char>(name[i]));
        } else {
            out.append(name.substr(0, length));
        }
        name.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

bool Rows::Open(c4_Storage &storage, std::string *why) {
    dirs_ = storage.View(kDirsView);
    if (!dirs_.IsValid() || dirs_.GetSize() == 0) {
        *why = "no directory table";
        return false;
    }
    const std::string description = storage.Description();
    layout_ = nullptr;
    for (const KnownLayout &known : kKnownLayouts) {
        if (description == std::string(kDirsView) + "[" + known.text + "]") layout_ = &known;
    }
    if (layout_ == nullptr) {
        *why = "a layout that no kit has (\"" + Printable(description) + "\")";
        return false;
    }
    name_ = dirs_.FindProperty(kNameProp);
    parent_ = dirs_.FindProperty(kParentProp);
    date_ = dirs_.FindProperty(kDateProp);
    mode_ = dirs_.FindProperty(kModeProp);
    files_ = dirs_.FindProperty(kFilesProp);
    sum_ = dirs_.FindProperty(kSumProp);
    // Every files view has the layout's one structure: its properties are
    // found once, in row 0's.
    const c4_View files = dirs_.GetSubview(0, files_);
    fileName_ = files.FindProperty(kNameProp);
    fileSize_ = files.FindProperty(kSizeProp);
    fileDate_ = files.FindProperty(kDateProp);
    fileMode_ = files.FindProperty(kModeProp);
    fileCrc_ = files.FindProperty(kCrcProp);
    fileSum_ = files.FindProperty(kSumProp);
    return true;
}

Rows::Problem Rows::Dir(int row, DirRow *dir, std::string *why) const {
    dir->name = StoredName(dirs_.GetBytes(row, name_));
    dir->parent = dirs_.GetInt(row, parent_);
    dir->date = date_ >= 0 ? dirs_.GetLong(row, date_) : 0;
    dir->mode = mode_ >= 0 ? dirs_.GetInt(row, mode_) : kDefaultDirMode;
    if (layout_->sums &&
        uint32_t(dirs_.GetInt(row, sum_)) != DirSum(row, dirs_.GetSize(), *dir, layout_->text)) {
        *why = "its directory row does not match its checksum";
        return kDamaged;
    }
    if (row > 0 && dir->parent != kDeletedParent) {
        if (const char *bad = BadName(dir->name)) {
            *why = std::string(bad) + " (\"" + Printable(dir->name) + "\")";
            return kUnsafeName;
        }
    }
    return kSound;
}

c4_View Rows::Files(int dirRow) const {
    return dirs_.GetSubview(dirRow, files_);
}

Rows::Problem Rows::File(const c4_View &files, int dirRow, int index, FileRow *file,
                         std::string *why) const {
    file->name = StoredName(files.GetBytes(index, fileName_));
    file->size = files.GetLong(index, fileSize_);
    file->date = fileDate_ >= 0 ? files.GetLong(index, fileDate_) : 0;
    file->mode = fileMode_ >= 0 ? files.GetInt(index, fileMode_) : kDefaultFileMode;
    file->hasCrc = fileCrc_ >= 0;
    file->crc = fileCrc_ >= 0 ? uint32_t(files.GetInt(index, fileCrc_)) : 0;
    if (layout_->sums &&
        uint32_t(files.GetInt(index, fileSum_)) != FileSum(dirRow, index, files.GetSize(), *file)) {
        *why = "its file row does not match its checksum";
        return kDamaged;
    }
    if (const char *bad = BadName(file->name)) {
        *why = std::string(bad) + " (\"" + Printable(file->name) + "\")";
        return kUnsafeName;
    }
    if (file->size < 0 || file->size > kMaxFileSize) {
        *why = "a size out of range (" + std::to_string(file->size) + ")";
        return kDamaged;
    }
    return kSound;
}

uint32_t Rows::DirSum(int row, int rows, const DirRow &dir, std::string_view layout) {
    SumInput input('d');
    input.Number(row);
    input.Number(rows);
    input.Text(dir.name);
    input.Number(dir.parent);
    input.Number(dir.date);
    input.Number(dir.mode);
    if (row == 0) input.Text(layout);
    return input.Sum();
}

uint32_t Rows::FileSum(int dirRow, int index, int rows, const FileRow &file) {
    SumInput input('f');
    input.Number(dirRow);
    input.Number(index);
    input.Number(rows);
    input.Text(file.name);
    input.Number(file.size);
    input.Number(file.date);
    input.Number(file.mode);
    input.Number(file.crc);
    return input.Sum();
}

}  // namespace payload
