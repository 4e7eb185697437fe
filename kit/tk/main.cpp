// Process entry of the graphical runtime: the runtime with Tk linked in as
// one more static package. Nothing of Tk runs, and none of the X libraries
// is opened, until an application asks for Tk (`package require Tk`, which
// the graphical base kit resolves to `load {} Tk`), so command-line kits
// start as with the plain runtime.
#include <tcl.h>
#include <tk.h>

#include "kit/app_init.h"
#include "kit/static_packages.h"
#include "kit/tk/x_libraries.h"

namespace {

/*
 * TkPackage_Init, TkPackage_SafeInit --
 *   Tk's initialisation in a trusted or a safe interpreter, once the X
 *   libraries are open.
 * Results: Tk's result, or TCL_ERROR when an X library is missing.
 */
int TkPackage_Init(Tcl_Interp *interp) {
    return LoadXLibraries(interp) == TCL_OK ? Tk_Init(interp) : TCL_ERROR;
}

int TkPackage_SafeInit(Tcl_Interp *interp) {
    return LoadXLibraries(interp) == TCL_OK ? Tk_SafeInit(interp) : TCL_ERROR;
}

const FlavourPackage kTkPackages[] = {{"Tk", TkPackage_Init, TkPackage_SafeInit}};

}  // namespace

int main(int argc, char **argv) {
    NoteClosedStdDescriptors();
    SetFlavourPackages(kTkPackages);
    Tcl_Main(argc, argv, KitAppInit);
    return 0;
}
