#include "ext/zlib/zlib_package.h"

// Placeholder until the package is built: loading it fails.
extern "C" int Zlib_Init(Tcl_Interp *interp) {
    Tcl_SetResult(interp, const_cast<char *>("package not built into this runtime yet"), TCL_STATIC);
    return TCL_ERROR;
}
