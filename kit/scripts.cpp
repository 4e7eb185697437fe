#include "kit/scripts.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "storage/runtime_mark.h"

namespace {

// The parts of the pre-init scripts, joined in the order below. The first
// interpreter's script is Opening, Boot, BuilderMode, DamageExit, Closing;
// a child interpreter's is Opening, Boot, ChildWithoutPayload, Closing.

// The procedure's opening: kRuntimeMark and the body's brace.
constexpr std::string_view kOpening = " {\n";

// Opens the executable's payload database and runs boot.tcl from it, when
// its row is there and sound; ends inside the branch that runs it.
//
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
constexpr std::string_view kBoot =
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
    "uplevel #0 $a(contents)\n";

// First interpreter, no payload at all: "-init- FILE" runs a builder script.
constexpr std::string_view kBuilderMode =
    "} elseif {[lindex $::argv 0] eq \"-init-\" && ![info exists a]} {\n"
    "uplevel #0 { source [lindex $::argv 1] }\n"
    "exit\n";

// First interpreter, a payload without a sound boot.tcl: a damaged file.
constexpr std::string_view kDamageExit =
    "} else {\n"
    "puts stderr \"Installer payload initialization failed. This is likely due to an "
    "incomplete or corrupt downloaded file.\"\n"
    "exit 1\n";

// A child interpreter without a payload has no library to initialise from,
// like the interpreter that runs builder mode, so Tcl's own initialisation
// is made a no-op there instead of failing. Builder mode and the exit
// belong to the process's first interpreter alone.
constexpr std::string_view kChildWithoutPayload =
    "} else {\n"
    "proc ::tclInit {} { rename ::tclInit {} }\n";

// Closes the branch and the procedure, then calls it.
constexpr std::string_view kClosing =
    "}\n"
    "}\n"
    "varnexPreInit";

// The parts joined when the runtime is compiled, into one constant text:
// Tcl keeps a pointer to it, and the runtime's file holds kRuntimeMark
// where varnex-wrap looks for it.
template <const std::string_view &...Parts>
constexpr auto Join() {
    std::array<char, (Parts.size() + ... + 1)> text{};
    size_t at = 0;
    for (std::string_view part : {Parts...}) {
        for (char c : part)
            text[at++] = c;
    }
    return text;
}

constexpr auto kPreInitScript = Join<kRuntimeMark, kOpening, kBoot, kBuilderMode, kDamageExit, kClosing>();
constexpr auto kChildPreInitScript = Join<kRuntimeMark, kOpening, kBoot, kChildWithoutPayload, kClosing>();

}  // namespace

const char *PreInitScript() {
    return kPreInitScript.data();
}

const char *ChildPreInitScript() {
    return kChildPreInitScript.data();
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
