/* A binary package (a Tcl extension built with stubs) that needs a second
 * shared library of its own: "wrapfixture 1.0", with the command
 * wrapfixture::answer. */
#include <tcl.h>

int WrapFixtureAnswer(void);

static int AnswerObjCmd(void *clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void)clientData;
    (void)objc;
    (void)objv;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(WrapFixtureAnswer()));
    return TCL_OK;
}

int Wrapfixture_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "wrapfixture::answer", AnswerObjCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "wrapfixture", "1.0");
}
