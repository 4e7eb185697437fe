// The runtime's start-up with a test pre-init script instead of the payload
// boot: it publishes the kit path, points it where VARNEX_PROBE_KITPATH says
// and fails when VARNEX_PROBE_FAIL is set, so that the main-script rule and
// the failure path can be driven from the outside.
#include <tcl.h>

#include "kit/app_init.h"

namespace {

const char kProbePreInit[] =
    "load {} varnexpath\n"
    "if {[info exists ::env(VARNEX_PROBE_KITPATH)]} {\n"
    "  ::tcl::kitpath $::env(VARNEX_PROBE_KITPATH)\n"
    "}\n"
    "if {[info exists ::env(VARNEX_PROBE_FAIL)]} {\n"
    "  error $::env(VARNEX_PROBE_FAIL)\n"
    "}\n";

int ProbeAppInit(Tcl_Interp *interp) {
    return KitAppInitWithPreInit(interp, kProbePreInit);
}

}  // namespace

int main(int argc, char **argv) {
    NoteClosedStdDescriptors();
    Tcl_Main(argc, argv, ProbeAppInit);
    return 0;
}
