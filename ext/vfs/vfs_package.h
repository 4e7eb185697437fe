// Package: filesystem bridge vfs.
#pragma once

#include <tcl.h>

extern "C" int VfsPackage_Init(Tcl_Interp *interp);
