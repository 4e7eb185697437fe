// Package Mk4tcl: the mk:: commands over the database engine.
#pragma once

#include <tcl.h>

extern "C" int Mk4tcl_Init(Tcl_Interp *interp);
