#include "kit/static_packages.h"

#include <tcl.h>

#include "kit/kit_path.h"

namespace {

/*
 * NotBuiltInit --
 *   Stands in for a package whose implementation is not linked into this
 *   runtime yet. Results: TCL_ERROR with a message saying so.
 */
int NotBuiltInit(Tcl_Interp *interp) {
    Tcl_SetResult(interp, const_cast<char *>("package not built into this runtime yet"), TCL_STATIC);
    return TCL_ERROR;
}

struct StaticPackage {
    const char *name;
    Tcl_PackageInitProc *init;
};

const StaticPackage kStaticPackages[] = {
    {"Mk4tcl", NotBuiltInit},
    {"varnexpath", KitPath_Init},
    {"rechan", NotBuiltInit},
    {"vfs", NotBuiltInit},
    {"zlib", NotBuiltInit},
};

}  // namespace

void RegisterStaticPackages() {
    for (const StaticPackage &package : kStaticPackages) {
        Tcl_StaticPackage(nullptr, package.name, package.init, nullptr);
    }
}
