// Package kitfs: kit payloads mounted as read-only directories.
#pragma once

#include <tcl.h>

extern "C" int Kitfs_Init(Tcl_Interp *interp);
