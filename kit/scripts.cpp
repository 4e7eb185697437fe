#include "kit/scripts.h"

#include <string>

// A compressed boot.tcl is expanded by a stream decompressor that stops one
// byte past the size the payload records, and must then have ended at
// exactly that size: damaged or hostile stored bytes (a few that expand to
// a gigabyte) cost no more than the recorded size. That size is bounded
// too, stored or compressed: the script is held whole and compiled at every
// start, which takes about 15 times its size in memory (16 MB: 240 MB),
// while the base kit's boot.tcl is a few hundred bytes. A size beyond
// 16 MB is damage, not a boot script. The expanded script must match the
// checksum its row records (rows of kits made before checksums have none):
// a changed byte is a damaged download like a missing boot.tcl, reported
// with the same message, never a different script run.
const char kPreInitScript[] =
    "proc varnexPreInit {} {\n"
    "rename varnexPreInit {}\n"
    "load {} varnexpath\n"
    "catch {load {} zlib}\n"
    "load {} Mk4tcl\n"
    "mk::file open exe $::tcl::kitpath -readonly\n"
    "set n [mk::select exe.dirs!0.files name boot.tcl]\n"
    "if {[llength $n] == 1} {\n"
    "array set a [mk::get exe.dirs!0.files!$n]\n"
    "if {![info exists a(contents)]} { error {no boot.tcl file} }\n"
    "if {$a(size) < 0 || $a(size) > 16777216} { error {boot.tcl size out of range} }\n"
    "if {$a(size) != [string length $a(contents)]} {\n"
    "zlib sdecompress varnexBootStream\n"
    "varnexBootStream fill $a(contents)\n"
    "set a(contents) [varnexBootStream drain [expr {$a(size) + 1}]]\n"
    "set ended [expr {![catch {varnexBootStream drain 1} rest] && $rest eq {}}]\n"
    "rename varnexBootStream {}\n"
    "if {!$ended || [string length $a(contents)] != $a(size)} { error {boot.tcl does not expand to its size} }\n"
    "}\n"
    "if {$a(contents) eq \"\"} { error {empty boot.tcl} }\n"
    "if {[info exists a(crc)] && ([zlib crc32 $a(contents)] & 0xffffffff) != ($a(crc) & 0xffffffff)} {\n"
    "set n {}\n"
    "}\n"
    "}\n"
    "if {[llength $n] == 1} {\n"
    "uplevel #0 $a(contents)\n"
    "} elseif {[lindex $::argv 0] eq \"-init-\" && ![info exists a]} {\n"
    "uplevel #0 { source [lindex $::argv 1] }\n"
    "exit\n"
    "} else {\n"
    "puts stderr \"Installer payload initialization failed. This is likely due to an "
    "incomplete or corrupt downloaded file.\"\n"
    "exit 1\n"
    "}\n"
    "}\n"
    "varnexPreInit";

const char *ChildPreInitScript() {
    // The boot branch of the pre-init script, followed by what a child does
    // without a payload: it has no library to initialise from, like the
    // interpreter that runs builder mode, so Tcl's own initialisation is
    // made a no-op there instead of failing.
    static const std::string script = [] {
        const std::string preInit = kPreInitScript;
        return preInit.substr(0, preInit.find("} elseif")) +
               "} else {\n"
               "proc ::tclInit {} { rename ::tclInit {} }\n"
               "}\n"
               "}\n"
               "varnexPreInit";
    }();
    return script.c_str();
}

const char kMainScriptRule[] =
    "if {[file isfile [file join $::tcl::kitpath main.tcl]]} {\n"
    "if {[info commands console] != {}} { console hide }\n"
    "set tcl_interactive 0\n"
    "incr argc\n"
    "set argv [linsert $argv 0 $argv0]\n"
    "set argv0 [file join $::tcl::kitpath main.tcl]\n"
    "} else continue\n";

const char kArgumentFixUp[] = "incr argc -1; set argv [lrange $argv 1 end]";
