// Application initialisation of the runtime's one interpreter.
#pragma once

#include <tcl.h>

// Records which of descriptors 0-2 are closed. Must run before the Tcl
// library initialises, because its platform layer opens /dev/null on them.
void NoteClosedStdDescriptors();

// Gives every missing standard channel a /dev/null substitute in utf-8.
void EnsureStdChannels();

// Prepares the interpreter to boot from the payload and applies the
// main-script rule; the Tcl_AppInitProc handed to Tcl_Main. A failed boot
// is reported and ends the process with status 1 (builder mode excepted).
int KitAppInit(Tcl_Interp *interp);

// KitAppInit with another pre-init script, which must outlive the process;
// for test drivers of the start-up sequence.
int KitAppInitWithPreInit(Tcl_Interp *interp, const char *preInitScript);
