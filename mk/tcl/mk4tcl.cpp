// Package Mk4tcl: registers the mk:: commands, each with the interpreter's
// workspace (open storages, temporary rows) as client data.
#include "mk/tcl/mk4tcl.h"

#include "mk/tcl/commands.h"
#include "mk/tcl/workspace.h"

namespace {

struct CommandDef {
  const char *name;
  Tcl_ObjCmdProc *proc;
};

const CommandDef kCommands[] = {
    {"::mk::get", mk4tcl::GetObjCmd},       {"::mk::set", mk4tcl::SetObjCmd},
    {"::mk::cursor", mk4tcl::CursorObjCmd}, {"::mk::row", mk4tcl::RowObjCmd},
    {"::mk::view", mk4tcl::ViewObjCmd},     {"::mk::file", mk4tcl::FileObjCmd},
    {"::mk::loop", mk4tcl::LoopObjCmd},     {"::mk::select", mk4tcl::SelectObjCmd},
    {"::mk::channel", mk4tcl::ChannelObjCmd},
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
