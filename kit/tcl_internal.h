// The one hook of Tcl's internal interface that the start-up needs. It is
// exported by libtcl8.6 but only declared in the private headers, whose C
// declarations do not compile cleanly as C++.
#pragma once

extern "C" const char *TclSetPreInitScript(const char *string);
