// Constant scripts of the kit start-up. They live as long as the process:
// the interpreter keeps a pointer to the pre-init script without copying it.
#pragma once

// First script the interpreter runs (from Tcl_Init): loads the kit path
// package and hands over to the application.
extern const char kPreInitScript[];

// Makes main.tcl under the kit path the start-up script when it exists;
// evaluates to its path, or ends in `continue` when there is none.
extern const char kMainScriptRule[];

// Drops the first argument again when the command line named no script.
extern const char kArgumentFixUp[];
