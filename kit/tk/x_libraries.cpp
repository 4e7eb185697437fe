#include "kit/tk/x_libraries.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

std::mutex loadMutex;
bool loaded = false;

}  // namespace

void XFunctionNotLoaded() {
    static const char message[] = "varnex-tk: an X library function was called before Tk was loaded\n";
    // The caller's arguments are not this function's: write and stop at once.
    [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
    abort();
}

/*
 * LoadXLibraries --
 *   Opens the X11 and font libraries that Tk calls (each with its own
 *   dependencies, not visible to the others) and points every trampoline at
 *   its function. Runs once per process; later calls only report success.
 * Results: TCL_OK or TCL_ERROR with a message in the interpreter result.
 * Side effects: fills varnexXFunctionAddresses; the libraries stay open.
 */
int LoadXLibraries(Tcl_Interp *interp) {
    std::lock_guard<std::mutex> lock(loadMutex);
    if (loaded) {
        return TCL_OK;
    }
    std::vector<void *> handles(kXLibraryCount);
    for (int i = 0; i < kXLibraryCount; ++i) {
        handles[i] = dlopen(kXLibraries[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            Tcl_SetObjResult(
                interp, Tcl_ObjPrintf("couldn't load %s, which Tk needs: %s", kXLibraries[i], dlerror()));
            Tcl_SetErrorCode(interp, "TK", "X_LIBRARY", kXLibraries[i], nullptr);
            return TCL_ERROR;
        }
    }
    std::vector<void *> addresses(kXFunctionCount);
    for (int i = 0; i < kXFunctionCount; ++i) {
        const XFunction &function = kXFunctions[i];
        addresses[i] = dlsym(handles[function.library], function.name);
        if (addresses[i] == nullptr) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s has no function %s, which Tk needs",
                                                   kXLibraries[function.library], function.name));
            Tcl_SetErrorCode(interp, "TK", "X_LIBRARY", kXLibraries[function.library], nullptr);
            return TCL_ERROR;
        }
    }
    for (int i = 0; i < kXFunctionCount; ++i) {
        varnexXFunctionAddresses[i] = reinterpret_cast<void (*)()>(addresses[i]);
    }
    loaded = true;
    return TCL_OK;
}
