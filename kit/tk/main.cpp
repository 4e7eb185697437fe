// Process entry of the graphical runtime: the runtime with Tk linked in as
// one more static package. Nothing of Tk runs, and none of the X libraries
// is opened, until an application asks for Tk (`package require Tk`, which
// the graphical base kit resolves to `load {} Tk`), so command-line kits
// start as with the plain runtime.
#include <tcl.h>
#include <tk.h>

#include <string>

#include "kit/app_init.h"
#include "kit/static_packages.h"
#include "kit/tk/x_libraries.h"

namespace {

/*
 * InitNamedAfterKit --
 *   Runs Tk's initialisation init so that the application is named after
 *   the kit. Tk names it (`tk appname`, and the class of "." with a capital
 *   first letter) after the tail of argv0, as wish does after its script;
 *   a kit's argv0 is its main.tcl, so while Tk starts argv0 is the kit's
 *   file name without its extension (gitk, app.kit: app). A -name in argv
 *   still wins, as in wish; an interpreter without the kit's path (a safe
 *   child) keeps Tk's own naming.
 * Results: init's result.
 * Side effects: argv0 is as before once init returns.
 */
int InitNamedAfterKit(Tcl_Interp *interp, int (*init)(Tcl_Interp *)) {
    Tcl_Obj *kitPath = Tcl_GetVar2Ex(interp, "::tcl::kitpath", nullptr, TCL_GLOBAL_ONLY);
    Tcl_Obj *argv0 = Tcl_GetVar2Ex(interp, "argv0", nullptr, TCL_GLOBAL_ONLY);
    const std::string kit = kitPath != nullptr ? Tcl_GetString(kitPath) : "";
    const size_t slash = kit.rfind('/');
    const std::string tail = slash != std::string::npos ? kit.substr(slash + 1) : kit;
    // An argv0 that the application set, or a script's that the kit runs
    // from the command line, names the application as in wish.
    if (tail.empty() || argv0 == nullptr || kit + "/main.tcl" != Tcl_GetString(argv0)) return init(interp);
    // The extension goes, unless the name is nothing else (".kit").
    const size_t dot = tail.rfind('.');
    const std::string named = dot != std::string::npos && dot > 0 ? tail.substr(0, dot) : tail;
    Tcl_Obj *name = Tcl_NewStringObj(named.data(), int(named.size()));
    Tcl_IncrRefCount(argv0);
    Tcl_SetVar2Ex(interp, "argv0", nullptr, name, TCL_GLOBAL_ONLY);
    const int code = init(interp);
    Tcl_SetVar2Ex(interp, "argv0", nullptr, argv0, TCL_GLOBAL_ONLY);
    Tcl_DecrRefCount(argv0);
    return code;
}

/*
 * TkPackage_Init, TkPackage_SafeInit --
 *   Tk's initialisation in a trusted or a safe interpreter, once the X
 *   libraries are open.
 * Results: Tk's result, or TCL_ERROR when an X library is missing.
 */
int TkPackage_Init(Tcl_Interp *interp) {
    return LoadXLibraries(interp) == TCL_OK ? InitNamedAfterKit(interp, Tk_Init) : TCL_ERROR;
}

int TkPackage_SafeInit(Tcl_Interp *interp) {
    return LoadXLibraries(interp) == TCL_OK ? InitNamedAfterKit(interp, Tk_SafeInit) : TCL_ERROR;
}

const FlavourPackage kTkPackages[] = {{"Tk", TkPackage_Init, TkPackage_SafeInit}};

}  // namespace

int main(int argc, char **argv) {
    NoteClosedStdDescriptors();
    SetFlavourPackages(kTkPackages);
    Tcl_Main(argc, argv, KitAppInit);
    return 0;
}
