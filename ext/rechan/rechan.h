// Package: reflected channels rechan.
#pragma once

#include <tcl.h>

extern "C" int Rechan_Init(Tcl_Interp *interp);
