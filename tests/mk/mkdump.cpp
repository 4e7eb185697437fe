/*
 * Builds the "mkdump 1" text of a storage: a header with the data end found by a separate scan,
 * one "views" line, one "layout" line per view, then each view's rows with every value on its own
 * indented line. Escaping, list quoting and double formatting go through Tcl's own routines,
 * called without an interpreter. Dumper collects lines in out, and Rows and Value call each other
 * to descend into subviews, each level adding two spaces of indent. A function-local TclInit in
 * each entry point runs before any Tcl call is made.
 */
#include "tests/mk/mkdump.h"

#include <tcl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mk/mk.h"

namespace {

// Tcl's own formatting is used for lists and doubles, so the text matches
// what the binding would produce character for character.
struct TclInit {
    // Tcl_FindExecutable sets up Tcl's library state so the string and list routines can be called
    // with no interpreter.
    TclInit() { Tcl_FindExecutable(nullptr); }
};

std::string Escape(std::string_view utf, bool quote) {
    std::string out;
    const char *p = utf.data();
    const char *end = p + utf.size();
    while (p < end) {
        Tcl_UniChar ch = 0;
        // Tcl_UtfToUniChar returns the number of bytes it consumed, so p always stays on a
        // character boundary.
        p += Tcl_UtfToUniChar(p, &ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if (quote && ch == '"') {
            out += "\\\"";
        } else if (ch >= 0x20 && ch <= 0x7e) {
            out.push_back(char(ch));
        } else {
            char buf[16];
            snprintf(buf, sizeof buf, "\\u%04x", unsigned(ch));
            out += buf;
        }
    }
    return out;
}

// For list text that is not inside quotes: a double quote passes through unchanged.
std::string Ascii(std::string_view s) {
    return Escape(s, false);
}
std::string Esc(std::string_view s) {
    return Escape(s, true);
}

// A fresh list has reference count zero, so the increment and decrement pair frees it once its
// string has been copied into s.
std::string ListOf(Tcl_Obj *list) {
    Tcl_IncrRefCount(list);
    std::string s = Tcl_GetString(list);
    Tcl_DecrRefCount(list);
    return s;
}

// The explicit length keeps embedded NUL bytes that a C-string call would cut off.
Tcl_Obj *Str(const std::string &s) {
    return Tcl_NewStringObj(s.data(), int(s.size()));
}

// One element wrapped as a list, like [list $x].
std::string Wrap(Tcl_Obj *element) {
    // Shows how Tcl would quote the element, so "a b" comes out as {a b} and an empty element as
    // {}.
    return ListOf(Tcl_NewListObj(1, &element));
}

// Each field becomes one list element: a subview as "name {sub}", a string field as its bare name,
// and any other field as "name:T". A recursive field or a subview with no layout prints "name {}".
Tcl_Obj *LayoutList(const mk::Layout &layout) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const mk::Field &f : layout.fields) {
        if (f.type == 'V') {
            // The binding writes a subview as "name {sublayout}", braces always.
            std::string sub = f.recursive || f.sub == nullptr ? "" : ListOf(LayoutList(*f.sub));
            Tcl_ListObjAppendElement(nullptr, list, Str(f.name + " {" + sub + "}"));
        } else if (f.type == 'S') {
            Tcl_ListObjAppendElement(nullptr, list, Str(f.name));
        } else {
            Tcl_ListObjAppendElement(nullptr, list, Str(f.name + ":" + f.type));
        }
    }
    return list;
}

std::string Hex(std::string_view bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Writes the exact 64-bit pattern as 16 hex digits, followed by the text Tcl prints for the value.
std::string DoubleText(double v) {
    char buf[TCL_DOUBLE_SPACE];
    Tcl_PrintDouble(nullptr, v, buf);
    uint64_t bits;
    memcpy(&bits, &v, 8);
    char hex[20];
    snprintf(hex, sizeof hex, "%016" PRIx64, bits);
    return std::string(hex) + " " + Esc(buf);
}

class Dumper {
public:
    void Put(int indent, const std::string &line) {
        out.append(2 * indent, ' ');
        out += line;
        out += '\n';
    }

    // An "info" line lists each property as its bare name for S or name:type otherwise, as in the
    // layout line; each row then lists its values one level deeper.
    void Rows(int indent, const c4_View &view) {
        Tcl_Obj *info = Tcl_NewListObj(0, nullptr);
        for (int i = 0; i < view.NumProperties(); ++i) {
            c4_PropInfo p = view.Property(i);
            Tcl_ListObjAppendElement(nullptr, info, Str(p.type == 'S' ? p.name : p.name + ":" + p.type));
        }
        Put(indent, "info " + Ascii(Wrap(info)));
        for (int r = 0; r < view.GetSize(); ++r) {
            Put(indent, "row " + std::to_string(r));
            for (int i = 0; i < view.NumProperties(); ++i)
                Value(indent + 1, view, r, i);
        }
    }

    // Each line starts with the name, the type letter and the item's stored size. Other type
    // letters produce no line at all.
    void Value(int indent, const c4_View &view, int row, int prop) {
        c4_PropInfo p = view.Property(prop);
        std::string head =
            Ascii(p.name) + " " + p.type + " " + std::to_string(view.ItemSize(row, prop)) + " ";
        switch (p.type) {
            case 'I':
                Put(indent, head + std::to_string(view.GetInt(row, prop)));
                break;
            case 'L':
                Put(indent, head + std::to_string(view.GetLong(row, prop)));
                break;
            case 'F':
            case 'D':
                Put(indent, head + DoubleText(view.GetDouble(row, prop)));
                break;
            case 'B': {
                std::string_view v = view.GetBytes(row, prop);
                // Bytes are printed as hex, 64 bytes to a line; a longer item gets a ">>" head, so
                // 150 bytes print as lines of 64, 64 and 22.
                if (v.size() <= 64) {
                    Put(indent, head + "x" + Hex(v));
                } else {
                    Put(indent, head + ">>");
                    for (size_t i = 0; i < v.size(); i += 64)
                        Put(indent + 1, "x" + Hex(v.substr(i, 64)));
                }
                break;
            }
            case 'S': {
                std::string_view v = view.GetString(row, prop);
                // The count is in characters, not bytes, so a 64-character non-ASCII string still
                // fits on one line.
                int chars = v.empty() ? 0 : Tcl_NumUtfChars(v.data(), int(v.size()));
                if (chars <= 64) {
                    Put(indent, head + "\"" + Esc(v) + "\"");
                } else {
                    Put(indent, head + ">>");
                    const char *p = v.data();
                    const char *end = p + v.size();
                    while (p < end) {
                        const char *q = p;
                        for (int k = 0; k < 64 && q < end; ++k)
                            q = Tcl_UtfNext(q);
                        // Clamps p in case a truncated multi-byte sequence at the end made
                        // Tcl_UtfNext step past end.
                        if (q > end) q = end;
                        Put(indent + 1, "\"" + Esc(std::string_view(p, q - p)) + "\"");
                        p = q;
                    }
                }
                break;
            }
            case 'V': {
                c4_View sub = view.GetSubview(row, prop);
                // The head ends with the subview's row count, and its rows nest one level deeper.
                Put(indent, head + std::to_string(sub.GetSize()));
                Rows(indent + 1, sub);
                break;
            }
        }
    }

    std::string out;
};

}  // namespace

std::string MkDump(const std::string &path) {
    static TclInit init;
    std::string why;
    // The end is scanned before the open; a negative result prints "end error" with the reason
    // quoted, such as "no such file".
    int64_t end = c4_Storage::EndOfData(path.c_str(), &why);
    c4_Storage storage(path.c_str(), 0);
    return "mkdump 1\n" + (end < 0 ? "end error \"" + Esc(why) + "\"" : "end " + std::to_string(end)) + "\n" +
           MkDumpStorage(storage);
}

std::string MkDumpStorage(const c4_Storage &storage) {
    static TclInit init;
    Dumper d;
    std::vector<std::string> names = storage.ViewNames();
    Tcl_Obj *views = Tcl_NewListObj(0, nullptr);
    for (const std::string &n : names)
        Tcl_ListObjAppendElement(nullptr, views, Str(n));
    d.Put(0, "views " + std::to_string(names.size()) + " " + Ascii(Wrap(views)));
    for (const std::string &n : names) {
        std::shared_ptr<const mk::Layout> layout = storage.ViewLayout(n);
        // A view with no layout is shown with an empty one, which wraps to {}.
        d.Put(0, "layout " + Ascii(n) + " " + Ascii(Wrap(LayoutList(layout ? *layout : mk::Layout()))));
    }
    for (const std::string &n : names) {
        c4_View view = storage.View(n);
        d.Put(0, "view " + Ascii(n) + " " + std::to_string(view.GetSize()));
        d.Rows(1, view);
    }
    // Added after all the views, so a damaged file still dumps whatever could be read.
    if (storage.IsCorrupt()) d.Put(0, "corrupt " + storage.Error());
    // The views line is always put, so out is never empty here; this drops only the final newline.
    d.out.pop_back();
    return d.out;
}
