// The running kit's publisher signature, for its scripts: varnex::signature
// tells who signed the kit, varnex::update replaces the kit's file with a
// newer kit of the same publisher.
#pragma once

#include <tcl.h>

// Creates varnex::signature and varnex::update in interp.
int KitSignature_Init(Tcl_Interp *interp);
