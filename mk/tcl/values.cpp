/*
 * Converts between property values of a view and Tcl values. FindProp and EnsureProp turn a
 * script's "name" or "name:T" into a PropRef, which is an index plus a type letter, and the
 * readers, writers, key builders and formatters all switch on that letter. A PropRef with index -1
 * reads as the type's empty value (0, 0.0, empty string or empty bytes) through the small *Of
 * helpers. MakeKey converts a script value once into a Key, so CompareKey can test many rows
 * against it without converting it again.
 */
#include "mk/tcl/values.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "mk/tcl/cursor.h"
#include "mk/value_order.h"

namespace mk4tcl {
namespace {

// Splits "name:T" into name and upper-case type (M becomes B); type 0
// when there is no suffix.
std::string_view SplitName(Tcl_Obj *obj, char *type) {
    int len;
    const char *s = Tcl_GetStringFromObj(obj, &len);
    *type = 0;
    // A suffix needs at least one name character before it. For "ab:i" (len 4), t becomes 'I' and
    // the bare name is "ab". For ":i" (len 2), the colon stays in the name and the type stays 0.
    if (len >= 3 && s[len - 2] == ':') {
        char t = s[len - 1];
        // Only ASCII lower-case letters are raised, by subtracting 32, so the suffix letter is
        // matched without regard to case.
        if (t >= 'a' && t <= 'z') t = char(t - 32);
        *type = t == 'M' ? 'B' : t;
        len -= 2;
    }
    return std::string_view(s, size_t(len));
}

// Narrowing beyond the float range is left undefined by C++: make it the
// IEEE result (infinity) explicitly.
float ToFloat(double d) {
    // Finite doubles beyond ±FLT_MAX, such as 1e39, become infinity with the same sign. NaN and
    // the infinities go through the plain cast below.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        return std::copysign(std::numeric_limits<float>::infinity(), float(d < 0 ? -1 : 1));
    }
    return float(d);
}

std::string_view StringOf(const c4_View &view, int row, const PropRef &prop) {
    return prop.index < 0 ? std::string_view() : view.GetString(row, prop.index);
}

std::string_view BytesOf(const c4_View &view, int row, const PropRef &prop) {
    return prop.index < 0 ? std::string_view() : view.GetBytes(row, prop.index);
}

// A missing property reads as 0. A subview property reads as its subview's row count, and that
// count is what V compares and prints as.
int64_t IntOf(const c4_View &view, int row, const PropRef &prop) {
    if (prop.index < 0) return 0;
    if (prop.type == 'V') return view.GetSubview(row, prop.index).GetSize();
    return view.GetLong(row, prop.index);
}

double DoubleOf(const c4_View &view, int row, const PropRef &prop) {
    return prop.index < 0 ? 0.0 : view.GetDouble(row, prop.index);
}

// V counts as an integer type because IntOf reads a subview as its row count.
bool IsIntType(char type) {
    return type == 'I' || type == 'L' || type == 'V';
}

}  // namespace

PropRef FindProp(const c4_View &view, Tcl_Obj *name) {
    char suffix;
    std::string_view bare = SplitName(name, &suffix);
    PropRef ref;
    ref.index = view.FindProperty(bare);
    if (ref.index >= 0) {
        ref.type = view.PropertyType(ref.index);  // without copying the name
    } else {
        ref.type = suffix != 0 ? suffix : 'S';
    }
    return ref;
}

int EnsureProp(Tcl_Interp *interp, c4_View &view, Tcl_Obj *name, PropRef *out) {
    *out = FindProp(view, name);
    if (out->index >= 0) return TCL_OK;
    // The name is split again because FindProp returns only the index and the type; out->type
    // already holds the suffix type, or S.
    char suffix;
    std::string_view bare = SplitName(name, &suffix);
    out->index = view.AddTempProperty(bare, out->type);
    if (out->index < 0) return Fail(interp, "unsupported property type");
    return TCL_OK;
}

Tcl_Obj *GetValue(const c4_View &view, int row, const PropRef &prop) {
    switch (prop.type) {
        case 'I':
            return Tcl_NewIntObj(prop.index < 0 ? 0 : view.GetInt(row, prop.index));
        case 'L':
            return Tcl_NewWideIntObj(Tcl_WideInt(IntOf(view, row, prop)));
        case 'F':
            return Tcl_NewDoubleObj(prop.index < 0 ? 0.0 : double(view.GetFloat(row, prop.index)));
        case 'D':
            return Tcl_NewDoubleObj(DoubleOf(view, row, prop));
        case 'B': {
            std::string_view b = BytesOf(view, row, prop);
            return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(b.data()), int(b.size()));
        }
        case 'V':
            return Tcl_NewIntObj(int(IntOf(view, row, prop)));
        default: {
            std::string_view s = StringOf(view, row, prop);
            return Tcl_NewStringObj(s.data(), int(s.size()));
        }
    }
}

int ValueSize(const c4_View &view, int row, const PropRef &prop) {
    if (prop.index < 0) return -1;
    return view.ItemSize(row, prop.index);
}

int SetValue(Tcl_Interp *interp, c4_View &view, int row, const PropRef &prop, Tcl_Obj *value) {
    bool ok = false;
    switch (prop.type) {
        case 'I': {
            long v;
            if (Tcl_GetLongFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
            // The long is cut to its low 32 bits and reinterpreted as signed, so 4294967295 is
            // stored as -1 where long is 64 bits wide.
            ok = view.SetInt(row, prop.index, int32_t(uint32_t(static_cast<unsigned long>(v))));
            break;
        }
        case 'L': {
            Tcl_WideInt v;
            if (Tcl_GetWideIntFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
            ok = view.SetLong(row, prop.index, int64_t(v));
            break;
        }
        case 'F': {
            double v;
            if (Tcl_GetDoubleFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
            // ToFloat keeps 1e39 from being an undefined narrowing, so it is stored as infinity.
            ok = view.SetFloat(row, prop.index, ToFloat(v));
            break;
        }
        case 'D': {
            double v;
            if (Tcl_GetDoubleFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
            ok = view.SetDouble(row, prop.index, v);
            break;
        }
        case 'B': {
            int len;
            const unsigned char *b = Tcl_GetByteArrayFromObj(value, &len);
            ok = view.SetBytes(row, prop.index,
                               std::string_view(reinterpret_cast<const char *>(b), size_t(len)));
            break;
        }
        case 'S': {
            int len;
            const char *s = Tcl_GetStringFromObj(value, &len);
            ok = view.SetString(row, prop.index, std::string_view(s, size_t(len)));
            break;
        }
        // V and any other letter cannot be set from a script value.
        default:
            return Fail(interp, "unsupported property type");
    }
    // A false result from a setter means the row could not be reached, and it is reported as out
    // of range.
    return ok ? TCL_OK : Fail(interp, "view index is out of range");
}

int SetPairs(Tcl_Interp *interp, c4_View &view, int row, int objc, Tcl_Obj *const objv[]) {
    // Pairs are applied in order, and the first failure stops the loop, so pairs before it stay
    // set. The i + 1 < objc bound skips an odd trailing name.
    for (int i = 0; i + 1 < objc; i += 2) {
        PropRef prop;
        if (EnsureProp(interp, view, objv[i], &prop) != TCL_OK) return TCL_ERROR;
        if (SetValue(interp, view, row, prop, objv[i + 1]) != TCL_OK) return TCL_ERROR;
    }
    return TCL_OK;
}

int MakeKey(Tcl_Interp *interp, char type, Tcl_Obj *value, Key *out) {
    out->type = type;
    switch (type) {
        case 'I': {
            long v;
            if (Tcl_GetLongFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
            out->i = int32_t(uint32_t(static_cast<unsigned long>(v)));
            return TCL_OK;
        }
        case 'L':
        case 'V': {
            Tcl_WideInt v;
            if (Tcl_GetWideIntFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
            out->i = int64_t(v);
            return TCL_OK;
        }
        case 'F':
        case 'D': {
            if (Tcl_GetDoubleFromObj(interp, value, &out->d) != TCL_OK) return TCL_ERROR;
            // An F key is rounded through float so it equals the stored value. For example, 0.1
            // becomes the float nearest 0.1, which is exactly what a row set to 0.1 holds.
            if (type == 'F') out->d = double(ToFloat(out->d));
            return TCL_OK;
        }
        case 'B': {
            int len;
            const unsigned char *b = Tcl_GetByteArrayFromObj(value, &len);
            out->bytes.assign(reinterpret_cast<const char *>(b), size_t(len));
            return TCL_OK;
        }
        default: {
            int len;
            const char *s = Tcl_GetStringFromObj(value, &len);
            // Any type letter not handled above builds a string key.
            out->type = 'S';
            out->bytes.assign(s, size_t(len));
            return TCL_OK;
        }
    }
}

int CompareKey(const c4_View &view, int row, const PropRef &prop, const Key &key) {
    // Integer types compare as 64-bit values; for V, the subview's row count is compared against
    // key.i.
    if (IsIntType(prop.type)) return mk::CompareNumbers(IntOf(view, row, prop), key.i);
    switch (prop.type) {
        case 'F':
        case 'D':
            return mk::CompareNumbers(DoubleOf(view, row, prop), key.d);
        case 'B':
            return mk::CompareBytes(BytesOf(view, row, prop), key.bytes);
        default:
            // S, and any letter not handled above, compares through CompareNoCase against the
            // key's text.
            return mk::CompareNoCase(StringOf(view, row, prop), key.bytes);
    }
}

std::string FormatValue(const c4_View &view, int row, const PropRef &prop) {
    switch (prop.type) {
        case 'I':
        case 'L':
        case 'V':
            return std::to_string(IntOf(view, row, prop));
        case 'F':
        case 'D': {
            char buf[TCL_DOUBLE_SPACE];
            // The double is formatted into a buffer of TCL_DOUBLE_SPACE bytes, the size
            // Tcl_PrintDouble needs.
            Tcl_PrintDouble(nullptr, DoubleOf(view, row, prop), buf);
            return buf;
        }
        case 'B': {
            // The string form of a byte array: each byte one character.
            std::string out;
            for (unsigned char c : BytesOf(view, row, prop)) {
                // Byte 0 and bytes from 0x80 up take two bytes each. For example, 0xE9 gives 0xC3
                // 0xA9 (0xC0 | 3, then 0x80 | 0x29), and 0 gives 0xC0 0x80, so the text never
                // holds a NUL.
                if (c != 0 && c < 0x80) {
                    out.push_back(char(c));
                } else {
                    out.push_back(char(0xc0 | (c >> 6)));
                    out.push_back(char(0x80 | (c & 0x3f)));
                }
            }
            return out;
        }
        default:
            return std::string(StringOf(view, row, prop));
    }
}

}  // namespace mk4tcl
