// Test shell of the randomized differential test: the test shell's packages
// plus "mkformat::read FILE ?ASIDEFILE?", the strict reader's list of what a
// datafile holds (an error naming the rule a file breaks).
#include <tcl.h>

#include <string>

#include "kit/static_packages.h"
#include "tests/mk/format_reader.h"

namespace {

int ReadObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "file ?asidefile?");
        return TCL_ERROR;
    }
    std::string out, error;
    if (!mkformat::ReadStrict(Tcl_GetString(objv[1]), objc > 2 ? Tcl_GetString(objv[2]) : "", &out, &error)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(error.c_str(), -1));
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(out.c_str(), -1));
    return TCL_OK;
}

int CheckShellAppInit(Tcl_Interp *interp) {
    RegisterStaticPackages();
    if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;
    Tcl_CreateNamespace(interp, "mkformat", nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "mkformat::read", ReadObjCmd, nullptr, nullptr);
    return TCL_OK;
}

}  // namespace

int main(int argc, char **argv) {
    Tcl_Main(argc, argv, CheckShellAppInit);
    return 0;
}
