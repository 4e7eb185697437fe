// Test shell: tclsh plus the runtime's static packages, initialised from the
// installed Tcl library instead of a payload.
#include <tcl.h>

#include "kit/static_packages.h"

namespace {

int TestShellAppInit(Tcl_Interp *interp) {
    RegisterStaticPackages();
    return Tcl_Init(interp);
}

}  // namespace

int main(int argc, char **argv) {
    Tcl_Main(argc, argv, TestShellAppInit);
    return 0;
}
