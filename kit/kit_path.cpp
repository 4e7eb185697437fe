#include "kit/kit_path.h"

#include <cstring>

namespace {

// Owned by this unit for the life of the process; the linked variable of
// every interpreter holds the address of this pointer, so a replacement is
// seen everywhere at the next read.
char *kitPath = nullptr;

/*
 * KitPathObjCmd --
 *   ::tcl::kitpath ?path?
 * Results: the kit path (after storing path when one is given); with two or
 *   more words a wrong-number-of-arguments error and no change.
 * Side effects: may replace the process-wide kit path.
 */
int KitPathObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?path?");
        return TCL_ERROR;
    }
    const char *path = objc == 2 ? SetKitPath(Tcl_GetString(objv[1])) : SetKitPath(nullptr);
    if (path == nullptr) {
        path = Tcl_GetNameOfExecutable();
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(path != nullptr ? path : "", -1));
    return TCL_OK;
}

}  // namespace

/*
 * SetKitPath --
 *   Results: the stored kit path, or null when none has been stored.
 *   Side effects: with a non-null path, replaces the stored string with a
 *   copy of it and frees the previous one.
 */
const char *SetKitPath(const char *path) {
    if (path == nullptr) {
        return kitPath;
    }
    const size_t length = std::strlen(path) + 1;
    char *copy = Tcl_Alloc(static_cast<unsigned int>(length));
    std::memcpy(copy, path, length);
    if (kitPath != nullptr) {
        Tcl_Free(kitPath);
    }
    kitPath = copy;
    return kitPath;
}

/*
 * KitPath_Init --
 *   Creates the command ::tcl::kitpath, links the read-only variable of the
 *   same name to the kit path and stores the executable's name as the kit
 *   path when none is stored yet.
 * Results: the result of providing "varnexpath" 1.0.
 * Side effects: a failed link is discarded; the command still works.
 */
extern "C" int KitPath_Init(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "::tcl::kitpath", KitPathObjCmd, nullptr, nullptr);
    if (Tcl_LinkVar(interp, "::tcl::kitpath", reinterpret_cast<char *>(&kitPath),
                    TCL_LINK_STRING | TCL_LINK_READ_ONLY) != TCL_OK) {
        Tcl_ResetResult(interp);
    }
    if (kitPath == nullptr) {
        SetKitPath(Tcl_GetNameOfExecutable());  // a null name stores nothing
    }
    return Tcl_PkgProvide(interp, "varnexpath", "1.0");
}
