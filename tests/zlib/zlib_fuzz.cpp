// libFuzzer target: arbitrary bytes through `zlib decompress`, `zlib inflate`
// and stream decompressors of both formats. Beyond not crashing (the build
// adds the address and undefined-behaviour sanitizers), it checks that no
// output is larger than the input can expand to and that a stream fed the
// whole input gives what the one-shot command gave.
#include <tcl.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "ext/zlib/output_size.h"
#include "ext/zlib/zlib_package.h"

namespace {

Tcl_Interp *FuzzInterp() {
    static Tcl_Interp *interp = [] {
        Tcl_FindExecutable(nullptr);
        Tcl_Interp *created = Tcl_CreateInterp();
        if (Zlib_Init(created) != TCL_OK) {
            std::abort();
        }
        return created;
    }();
    return interp;
}

Tcl_Obj *Word(const char *text) {
    return Tcl_NewStringObj(text, -1);
}

// Runs one command; returns its result as bytes, or nothing when it failed.
bool Run(std::initializer_list<Tcl_Obj *> words, std::string *out = nullptr) {
    Tcl_Obj *objv[8];
    int objc = 0;
    for (Tcl_Obj *word : words) {
        objv[objc] = word;
        Tcl_IncrRefCount(objv[objc++]);
    }
    Tcl_Interp *interp = FuzzInterp();
    bool ok = Tcl_EvalObjv(interp, objc, objv, 0) == TCL_OK;
    if (ok && out != nullptr) {
        int length;
        unsigned char *bytes = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &length);
        out->assign(reinterpret_cast<char *>(bytes), static_cast<size_t>(length));
    }
    for (int i = 0; i < objc; ++i) {
        Tcl_DecrRefCount(objv[i]);
    }
    Tcl_ResetResult(interp);
    return ok;
}

// Drains the stream `fz` until a piece comes back empty or a drain fails.
std::string DrainAll(int count, int64_t bound) {
    std::string all;
    std::string piece;
    while (Run({Word("fz"), Word("drain"), Tcl_NewIntObj(count)}, &piece) && !piece.empty()) {
        all += piece;
        if (static_cast<int64_t>(all.size()) > bound) {
            std::abort();
        }
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int length = static_cast<int>(size);
    const int64_t bound = varnex::zlib::InflateBound(length);
    // The last byte picks the drain size and, with the length, the room of
    // the first one-shot attempt.
    const int count = size > 0 ? 1 + data[size - 1] * 37 : 1;
    const long bufferSize = size % 2 == 0 ? 16384 : count;
    const struct {
        const char *oneShot;
        const char *stream;
    } formats[] = {{"decompress", "sdecompress"}, {"inflate", "sinflate"}};
    for (const auto &format : formats) {
        std::string whole;
        bool decompressed = Run({Word("zlib"), Word(format.oneShot), Tcl_NewByteArrayObj(data, length),
                                 Tcl_NewLongObj(bufferSize)},
                                &whole);
        if (static_cast<int64_t>(whole.size()) > bound) {
            std::abort();
        }

        Run({Word("zlib"), Word(format.stream), Word("fz")});
        Run({Word("fz"), Word("fill"), Tcl_NewByteArrayObj(data, length)});
        std::string streamed = DrainAll(count, bound);
        if (decompressed && streamed != whole) {
            std::abort();
        }

        // Again in two pieces, the second given while the first may still be
        // pending.
        Run({Word("zlib"), Word(format.stream), Word("fz")});
        Run({Word("fz"), Word("fill"), Tcl_NewByteArrayObj(data, length / 2)});
        Run({Word("fz"), Word("drain"), Tcl_NewIntObj(count)});
        Run({Word("fz"), Word("fill"), Tcl_NewByteArrayObj(data + length / 2, length - length / 2)});
        DrainAll(count, bound);
        Run({Word("rename"), Word("fz"), Word("")});
    }
    return 0;
}
