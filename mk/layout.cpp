/*
 * Turns structure description text into Layout trees and writes them back as text. A Parser walks
 * the text with one cursor, ParseList and ParseField calling each other for every bracketed
 * subview, with depth counting the nesting. Describe is the reverse walk, recursing into each
 * non-recursive subview's Layout. Names are matched through FoldCase, so a later field repeating
 * an earlier name in any case is dropped.
 */
#include "mk/layout.h"

#include "mk/value_order.h"

namespace mk {
namespace {

// Nesting deeper than this is treated as damage rather than structure.
constexpr int kMaxDepth = 200;

class Parser {
public:
    Parser(std::string_view text, std::string *error) : text_(text), error_(error) {}

    bool ParseAll(Layout *out) {
        if (!ParseList(out, 0)) return false;
        // ParseList returns at ']' or the end, and ParseField leaves the cursor only at a
        // delimiter, so anything left over at the top level is a ']' without a matching '['.
        if (pos_ != text_.size()) return Fail("unexpected ']' in structure description");
        return true;
    }

private:
    bool Fail(const char *message) {
        if (error_ != nullptr) *error_ = message;
        return false;
    }

    bool AtDelimiter() const {
        // Callers check that pos_ is below the text size before calling this.
        char c = text_[pos_];
        return c == ',' || c == '[' || c == ']' || c == ':';
    }

    // list := "" | field { "," field }; stops before "]" or at the end.
    bool ParseList(Layout *out, int depth) {
        if (depth > kMaxDepth) return Fail("structure description nested too deeply");
        // An empty list is valid, so "" and "sub[]" both parse to no fields.
        if (pos_ == text_.size() || text_[pos_] == ']') return true;
        for (;;) {
            Field field;
            if (!ParseField(&field, depth)) return false;
            // The first of two fields with the same name wins; the later one is parsed, to move
            // the cursor past it, and then discarded.
            if (out->Find(field.name) < 0) out->fields.push_back(std::move(field));
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            return true;
        }
    }

    bool ParseField(Field *field, int depth) {
        size_t start = pos_;
        while (pos_ < text_.size() && !AtDelimiter())
            ++pos_;
        field->name.assign(text_.substr(start, pos_ - start));
        if (field->name.empty()) return Fail("empty property name in structure description");
        field->type = 'S';
        if (pos_ < text_.size() && text_[pos_] == ':') {
            ++pos_;
            if (pos_ == text_.size()) return Fail("missing property type in structure description");
            // Clearing bit 0x20 upper-cases an ASCII letter: 'i' (0x69) becomes 'I' (0x49).
            field->type = char(text_[pos_] & ~0x20);
            // Anything after the type letter up to the next delimiter is ignored.
            while (pos_ < text_.size() && !AtDelimiter())
                ++pos_;
            // A second ':' such as "a:I:S" stops here, because the skip loop above halts at ':'.
            if (pos_ < text_.size() && text_[pos_] == ':') return Fail("bad property type");
            if (field->type == 'M') field->type = 'B';
        }
        if (pos_ < text_.size() && text_[pos_] == '[') {
            ++pos_;
            field->type = 'V';
            // "name[^]" takes its row structure from the containing view, so no sub layout is
            // parsed.
            if (pos_ < text_.size() && text_[pos_] == '^') {
                ++pos_;
                field->recursive = true;
            } else {
                auto sub = std::make_shared<Layout>();
                if (!ParseList(sub.get(), depth + 1)) return false;
                field->sub = std::move(sub);
            }
            if (pos_ == text_.size() || text_[pos_] != ']')
                return Fail("missing ']' in structure description");
            ++pos_;
            return true;
        }
        // An explicit ":V" without brackets is rejected, since a subview needs a bracketed field
        // list.
        if (!IsValueType(field->type) || field->type == 'V') {
            return Fail("unknown property type in structure description");
        }
        return true;
    }

    std::string_view text_;
    std::string *error_;
    size_t pos_ = 0;
};

void Describe(const Layout &layout, std::string *out) {
    bool first = true;
    for (const Field &f : layout.fields) {
        if (!first) out->push_back(',');
        first = false;
        out->append(f.name);
        // The stored letter is written, so a field parsed from ":M" comes back as ":B".
        if (f.type != 'V') {
            out->push_back(':');
            out->push_back(f.type);
        } else if (f.recursive) {
            out->append("[^]");
        } else {
            out->push_back('[');
            if (f.sub != nullptr) Describe(*f.sub, out);
            out->push_back(']');
        }
    }
}

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) {
    // Strings of different lengths never match, so the loop below only compares strings of equal
    // length.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool IsValueType(char type) {
    switch (type) {
        case 'I':
        case 'L':
        case 'F':
        case 'D':
        case 'S':
        case 'B':
        case 'V':
            return true;
        default:
            return false;
    }
}

int Layout::Find(std::string_view name) const {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (NamesEqual(fields[i].name, name)) return int(i);
    }
    return -1;
}

bool ParseLayout(std::string_view text, Layout *out, std::string *error) {
    // On failure, out keeps whatever fields were parsed before the error.
    out->fields.clear();
    return Parser(text, error).ParseAll(out);
}

std::string DescribeLayout(const Layout &layout) {
    std::string out;
    Describe(layout, &out);
    return out;
}

}  // namespace mk
