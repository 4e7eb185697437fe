#include "kit/scripts.h"

// Until the payload boot is in place the pre-init script only publishes the
// kit path; the interpreter then initialises from its installed library.
const char kPreInitScript[] = "load {} varnexpath";

const char kMainScriptRule[] =
    "if {[file isfile [file join $::tcl::kitpath main.tcl]]} {\n"
    "if {[info commands console] != {}} { console hide }\n"
    "set tcl_interactive 0\n"
    "incr argc\n"
    "set argv [linsert $argv 0 $argv0]\n"
    "set argv0 [file join $::tcl::kitpath main.tcl]\n"
    "} else continue\n";

const char kArgumentFixUp[] = "incr argc -1; set argv [lrange $argv 1 end]";
