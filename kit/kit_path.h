// The kit path: one process-wide file path, the executable's own name by
// default, published to scripts as the command and the read-only linked
// variable ::tcl::kitpath (package "varnexpath" 1.0).
#pragma once

#include <tcl.h>

// Stores a copy of path as the kit path and returns the stored string; with
// a null path returns the current one (possibly null) and changes nothing.
const char *SetKitPath(const char *path);

extern "C" int KitPath_Init(Tcl_Interp *interp);
