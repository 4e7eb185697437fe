#include "mk/tcl/mk4tcl.h"

// Placeholder until the binding is built: loading it fails.
extern "C" int Mk4tcl_Init(Tcl_Interp *interp) {
    Tcl_SetResult(interp, const_cast<char *>("package not built into this runtime yet"), TCL_STATIC);
    return TCL_ERROR;
}
