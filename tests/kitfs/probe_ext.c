/* A stubs-enabled Tcl extension: the command kitprobe returns a constant. */
#include <tcl.h>

static int ProbeObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void)clientData;
    (void)objc;
    (void)objv;
    Tcl_SetObjResult(interp, Tcl_NewStringObj("kitprobe loaded", -1));
    return TCL_OK;
}

int Kitprobe_Init(Tcl_Interp *interp) {
    /* Stubs must be set up before any other Tcl call; with exact set to 0, any interpreter of Tcl
       8.6 or a later compatible version is accepted. */
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "kitprobe", ProbeObjCmd, NULL, NULL);
    /* Registering the package lets package require find it after the load. */
    return Tcl_PkgProvide(interp, "kitprobe", "1.0");
}
