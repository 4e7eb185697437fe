// libFuzzer target for reflected channels: the input is a program. Its bytes
// choose, one by one, what a script does with rechan channels (make them
// with any mode, read, gets, puts, flush, seek, tell, fconfigure, eof,
// fileevent, close, run idle events) and how the one handler answers each
// call (data, errors and other return codes, more
// bytes than asked, negative or non-integer counts, short writes, closing
// its own channel, running events from inside the call). The interpreter
// is deleted at the end with whatever channels are still open. Nothing may
// crash, use freed memory, leak or hang: every handler call takes a byte,
// and an exhausted input makes every call fail.
#include <tcl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ext/rechan/rechan.h"

namespace {

struct Program {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

// fz next: the next byte of the input (0 once it is used up); fz left: how
// many bytes are left.
int FzObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *program = static_cast<Program *>(clientData);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "next|left");
        return TCL_ERROR;
    }
    const char *what = Tcl_GetString(objv[1]);
    if (what[0] == 'n') {
        int byte = program->pos < program->size ? program->data[program->pos++] : 0;
        Tcl_SetObjResult(interp, Tcl_NewIntObj(byte));
    } else {
        Tcl_SetObjResult(interp, Tcl_NewWideIntObj(Tcl_WideInt(program->size - program->pos)));
    }
    return TCL_OK;
}

constexpr const char kScript[] = R"TCL(
# The interpreter has no library: min and max come from init.tcl.
proc tcl::mathfunc::min {a b} { expr {$a < $b ? $a : $b} }
proc tcl::mathfunc::max {a b} { expr {$a > $b ? $a : $b} }
proc Answer {op chan args} {
    switch -- $op {
        read {
            set n [expr {min([lindex $args 0], [fz next])}]
            return [string range [string repeat "data\n\r\x00\xff" 60] 0 [expr {$n - 1}]]
        }
        write { return [string length [lindex $args 0]] }
        seek { return [expr {max(0, [fz next] - 20)}] }
        default { return }
    }
}
proc h {op chan args} {
    switch -- [expr {[fz next] % 10}] {
        0 { error "handler failed" }
        1 { return -code [lindex {break continue return} [expr {[fz next] % 3}]] 1 }
        2 { catch {close $chan}; return [Answer $op $chan {*}$args] }
        3 { return abc }
        4 {
            switch -- $op {
                read { return [string repeat w [expr {[lindex $args 0] + 1 + [fz next]}]] }
                write { return [expr {[fz next] % 2 ? -1 : [string length [lindex $args 0]] + 1}] }
                seek { return [expr {-[fz next]}] }
                default { return }
            }
        }
        5 {
            # Events inside a handler call (their scripts read the channel).
            # I/O on its own channel made by the handler itself is left
            # out: Tcl's channel layer requeues buffers under the operation
            # in progress before the driver is asked, and panics ("Reuse of
            # ChannelBuffer!").
            catch update
            return [Answer $op $chan {*}$args]
        }
        6 {
            switch -- $op {
                read { return "" }
                write { return [expr {[string length [lindex $args 0]] / 2}] }
                default { return 0 }
            }
        }
        default { return [Answer $op $chan {*}$args] }
    }
}
set chans {}
while {[fz left] > 0} {
    set op [fz next]
    set ch [lindex $chans [expr {[fz next] % max(1, [llength $chans])}]]
    switch -- [expr {$op % 17}] {
        0 - 1 {
            if {![catch {rechan h [lindex {6 2 4 0 7 -1 6} [expr {[fz next] % 7}]]} new]} {
                lappend chans $new
            }
        }
        2 { catch {read $ch [fz next]} }
        3 { catch {read $ch} }
        4 { catch {gets $ch} }
        5 { catch {puts -nonewline $ch [string repeat x [fz next]]} }
        6 { catch {puts $ch line}; catch {flush $ch} }
        7 { catch {seek $ch [expr {[fz next] - 128}] [lindex {start current end} [expr {[fz next] % 3}]]} }
        8 { catch {tell $ch} }
        9 { catch {close $ch} }
        10 { catch {fconfigure $ch -buffering [lindex {none line full} [expr {[fz next] % 3}]]} }
        11 { catch {fconfigure $ch -blocking [expr {[fz next] % 2}]} }
        12 {
            catch {fconfigure $ch -translation [lindex {auto binary crlf lf cr} [expr {[fz next] % 5}]] \
                -buffersize [expr {1 + [fz next] * 16}]}
        }
        13 { catch {eof $ch}; catch {fblocked $ch} }
        14 {
            # Event scripts as applications write them: one that neither
            # consumes nor unregisters would keep any event loop busy, with
            # any channel.
            if {[fz next] % 2} {
                catch {fileevent $ch readable [list apply {{ch} {
                    if {[catch {read $ch 1} got] || $got eq ""} { fileevent $ch readable {} }
                }} $ch]}
            } else {
                catch {fileevent $ch writable [list apply {{ch} {
                    fileevent $ch writable {}
                    catch {puts -nonewline $ch w}
                }} $ch]}
            }
            catch update
        }
        15 {
            # fcopy is left out: between reflected channels Tcl's copy loop
            # can spin for ever without calling the driver again (after a
            # copy of a channel onto itself with a CRLF translation, and in
            # other sequences not yet narrowed down).
            catch update
        }
        16 { catch update }
    }
}
)TCL";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool initialized = [] {
        Tcl_FindExecutable(nullptr);
        return true;
    }();
    (void)initialized;
    // Static: a callback left behind by this run must find an exhausted
    // program, not a stale one.
    static Program program;
    program = Program{data, size, 0};
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Rechan_Init(interp) != TCL_OK) std::abort();
    Tcl_CreateObjCommand(interp, "fz", FzObjCmd, &program, nullptr);
    // Every operation is caught: an error here is one of the harness.
    if (Tcl_Eval(interp, kScript) != TCL_OK) {
        fprintf(stderr, "rechan_fuzz: %s\n", Tcl_GetStringResult(interp));
        std::abort();
    }
    // Half the time the script closes what is left; otherwise deleting the
    // interpreter does, handler and all.
    if (size > 0 && data[0] % 2 == 0) {
        Tcl_Eval(interp, "foreach c [chan names rechan*] { catch {close $c} }; update");
    }
    Tcl_DeleteInterp(interp);
    program = Program{nullptr, 0, 0};
    return 0;
}
