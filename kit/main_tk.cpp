// Process entry of the graphical runtime: the runtime with Tk linked in as
// one more static package. Nothing of Tk runs until an application asks for
// it (`package require Tk`, which the Tk base kit resolves to `load {} Tk`),
// so command-line kits start as with the plain runtime.
#include <tcl.h>
#include <tk.h>

#include "kit/app_init.h"
#include "kit/static_packages.h"

namespace {

const FlavourPackage kTkPackages[] = {{"Tk", Tk_Init, Tk_SafeInit}};

}  // namespace

int main(int argc, char **argv) {
    NoteClosedStdDescriptors();
    SetFlavourPackages(kTkPackages);
    Tcl_Main(argc, argv, KitAppInit);
    return 0;
}
