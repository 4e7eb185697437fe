#include "ext/vfs/vfs_package.h"

#include <dlfcn.h>

#include <cstdio>

// The bytes of TclVFS's shared library, placed by vfs_image.cpp.
extern "C" const unsigned char varnex_vfs_image_begin[];
extern "C" const unsigned char varnex_vfs_image_end[];

namespace {

// Vfs_Init of the loaded library; null until the first successful load. The
// library stays loaded for the rest of the process.
Tcl_PackageInitProc *vfsInit = nullptr;

// Loads the embedded library and looks up Vfs_Init. Returns false with the
// reason in error[0, kLoadErrorSize).
bool LoadEmbeddedLibrary(const varnex::MemoryLibraryOptions &options, char *error) {
    varnex::LoadedLibrary library;
    size_t size = static_cast<size_t>(varnex_vfs_image_end - varnex_vfs_image_begin);
    if (!varnex::LoadLibraryFromMemory(varnex_vfs_image_begin, size, "vfs", options, &library, error)) {
        return false;
    }
    void *init = dlsym(library.handle, "Vfs_Init");
    if (init == nullptr) {
        // The handle stays: the next attempt would fail the same way.
        snprintf(error, varnex::kLoadErrorSize, "couldn't load vfs: the library has no Vfs_Init");
        return false;
    }
    vfsInit = reinterpret_cast<Tcl_PackageInitProc *>(init);
    return true;
}

}  // namespace

/*
 * VfsPackage_InitWith --
 *   Loads the embedded TclVFS library with the given options unless an
 *   earlier call loaded it, then calls its Vfs_Init for interp. Returns that
 *   result; TCL_ERROR with the reason in the interpreter result when the
 *   library cannot be loaded.
 */
int VfsPackage_InitWith(Tcl_Interp *interp, const varnex::MemoryLibraryOptions &options) {
    if (vfsInit == nullptr) {
        char error[varnex::kLoadErrorSize];
        if (!LoadEmbeddedLibrary(options, error)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(error, -1));
            return TCL_ERROR;
        }
    }
    return vfsInit(interp);
}

/*
 * VfsPackage_Init --
 *   Package initialisation of vfs, registered as a static package: loads the
 *   embedded library from memory (once per process) and initialises the
 *   package in interp.
 */
extern "C" int VfsPackage_Init(Tcl_Interp *interp) {
    return VfsPackage_InitWith(interp, varnex::MemoryLibraryOptions());
}
