// Package: filesystem bridge vfs. TclVFS's native library travels inside the
// executable and is loaded from memory the first time an interpreter loads
// the package.
#pragma once

#include <tcl.h>

#include "ext/loader/memory_library.h"

// Loads the embedded library once per process, then runs its Vfs_Init for
// interp, which provides package vfs and creates vfs::filesystem. On failure
// the message is in the interpreter result, and a later call tries again.
extern "C" int VfsPackage_Init(Tcl_Interp *interp);

// VfsPackage_Init with the loader's options given instead of the defaults.
int VfsPackage_InitWith(Tcl_Interp *interp, const varnex::MemoryLibraryOptions &options);
