// Package Mk4tcl: registers the mk:: commands, each with the interpreter's
// workspace (open storages, temporary rows) as client data.
#include "mk/tcl/mk4tcl.h"

#include <exception>

#include "mk/tcl/commands.h"
#include "mk/tcl/workspace.h"

namespace {

// No C++ exception may cross into Tcl: an allocation that fails inside a
// command becomes the command's error.
template <Tcl_ObjCmdProc *Proc>
int Guarded(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    try {
        return Proc(data, interp, objc, objv);
    } catch (const std::exception &) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("not enough memory", -1));
        return TCL_ERROR;
    }
}

struct CommandDef {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

const CommandDef kCommands[] = {
    {"::mk::get", Guarded<mk4tcl::GetObjCmd>},         {"::mk::set", Guarded<mk4tcl::SetObjCmd>},
    {"::mk::cursor", Guarded<mk4tcl::CursorObjCmd>},   {"::mk::row", Guarded<mk4tcl::RowObjCmd>},
    {"::mk::view", Guarded<mk4tcl::ViewObjCmd>},       {"::mk::file", Guarded<mk4tcl::FileObjCmd>},
    {"::mk::loop", Guarded<mk4tcl::LoopObjCmd>},       {"::mk::select", Guarded<mk4tcl::SelectObjCmd>},
    {"::mk::channel", Guarded<mk4tcl::ChannelObjCmd>},
};

}  // namespace

// Creates the mk:: commands (again, when loaded a second time: the
// workspace and its open storages are kept) and provides Mk4tcl 2.4.9.7.
extern "C" int Mk4tcl_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8.5", 0) == nullptr) return TCL_ERROR;
    mk4tcl::Workspace *ws = mk4tcl::Workspace::Of(interp);
    for (const CommandDef &def : kCommands) {
        if (Tcl_CreateObjCommand(interp, def.name, def.proc, ws, nullptr) == nullptr) return TCL_ERROR;
    }
    return Tcl_PkgProvide(interp, "Mk4tcl", "2.4.9.7");
}
