// Loading a shared library that lies inside a mounted kit (Tcl's `load` of
// a kit's file).
//
// Design notes:
// 1. No file is written: the library's bytes stream from the kit into an
//    anonymous memory file, which dlopen opens through /proc/self/fd. Only
//    where the kernel offers no usable memory file does the library go
//    through a temporary file, unlinked once loaded.
// 2. The dynamic loader looks for what a library needs (DT_NEEDED) on the
//    disk, never in the kit. So before a library is opened, each library it
//    needs that is not loaded yet and that the kit holds (in the library's
//    own folder, else in the kit's shared library folder) is loaded first,
//    the same way and depth first; the loader then takes the loaded one,
//    which carries that soname, instead of searching for it.
// 3. Messages name the file inside the kit, never the descriptor's path.
#pragma once

#include <tcl.h>

#include <string>

#include "ext/kitfs/kit_index.h"

namespace kitfs {

// The entry at a path of a mounted kit, as the filesystem resolves it; false
// with Tcl's errno set when there is none. Libraries that a library needs
// are found through it.
using FindKitEntry = bool (*)(Tcl_Obj *path, const KitIndex **index, KitNode *node);

// A library file of a mounted kit: its entry, its normalized path (as shown
// in messages) and the path of the kit's top, below which lib/shlib lies.
struct KitLibraryFile {
    const KitIndex *index;
    KitNode node;
    std::string path;
    std::string top;
};

int LoadKitLibraryFile(Tcl_Interp *interp, const KitLibraryFile &file, int flags, FindKitEntry find,
                       Tcl_LoadHandle *handlePtr, Tcl_FSUnloadFileProc **unloadProcPtr);

}  // namespace kitfs
