// Constant scripts of the kit start-up. They live as long as the process:
// the interpreter keeps a pointer to the pre-init script without copying it.
#pragma once

// First script the interpreter runs (from Tcl_Init): opens the executable's
// payload database and runs boot.tcl from it; without a payload it runs a
// builder script ("-init- FILE") or reports the damage and exits.
const char *PreInitScript();

// What Tcl_Init runs in the interpreters created after the first one: the
// same boot, but neither builder mode nor the exit without a payload, which
// belong to the process's first interpreter alone.
const char *ChildPreInitScript();

// Makes main.tcl under the kit path the start-up script when it exists;
// evaluates to its path, or ends in `continue` when there is none.
extern const char kMainScriptRule[];

// Drops the first argument again when the command line named no script.
extern const char kArgumentFixUp[];
