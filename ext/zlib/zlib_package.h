// Package: compression command zlib.
#pragma once

#include <tcl.h>

extern "C" int Zlib_Init(Tcl_Interp *interp);
