// The mk:: commands. Each takes the interpreter's Workspace as client data.
#pragma once

#include <tcl.h>

namespace mk4tcl {

// Sets the standard error "wrong # args: should be "mk::USAGE"".
int WrongArgs(Tcl_Interp *interp, const char *usage);

int FileObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ViewObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int RowObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int GetObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SetObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int CursorObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int LoopObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SelectObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ChannelObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

}  // namespace mk4tcl
