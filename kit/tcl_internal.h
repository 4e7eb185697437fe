// The hooks of Tcl's internal interface that the start-up needs. They are
// exported by libtcl8.6 but only declared in the private headers, whose C
// declarations do not compile cleanly as C++.
#pragma once

extern "C" const char *TclSetPreInitScript(const char *string);
// Records the executable's name: an absolute native path is stored as it is.
extern "C" void TclpFindExecutable(const char *argv0);
