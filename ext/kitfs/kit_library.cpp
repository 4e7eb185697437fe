#include "ext/kitfs/kit_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ext/kitfs/content_reader.h"
#include "ext/loader/memory_library.h"
#include "storage/payload_layout.h"

// Tcl's record of a loaded library (its internal interface defines it; tcl.h
// leaves it opaque): Tcl looks symbols up through findSymbolProcPtr and
// unloads through unloadFileProcPtr.
struct Tcl_LoadHandle_ {
    ClientData clientData;
    void *(*findSymbolProcPtr)(Tcl_Interp *interp, Tcl_LoadHandle loadHandle, const char *symbol);
    Tcl_FSUnloadFileProc *unloadFileProcPtr;
};

namespace kitfs {

namespace {

// Libraries that need each other in a circle cannot be loaded one before
// the other; this bounds a chain of them too.
constexpr int kMaxLibraryDepth = 16;

ssize_t ReadKitFile(void *context, char *buffer, size_t capacity, int *errorNumber) {
    const int chunk = capacity > size_t(INT_MAX) ? INT_MAX : int(capacity);
    return static_cast<ContentReader *>(context)->Read(buffer, chunk, errorNumber);
}

// A library of a kit being loaded, for the libraries it needs.
struct KitLibrary {
    const KitIndex *index;
    KitNode node;
    std::string path;  // as shown in messages
    std::string top;   // the kit's path, from which lib/shlib hangs
    FindKitEntry find;
    const KitLibrary *neededBy;
    int depth;
};

bool LoadKitLibrary(const KitLibrary &library, int mode, void **handle, char *error);

// Whether a library of that soname is loaded already; the loader takes it.
bool SonameLoaded(const char *soname) {
    void *loaded = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (loaded == nullptr) {
        dlerror();
        return false;
    }
    dlclose(loaded);
    return true;
}

struct NeededContext {
    const KitLibrary *library;
    char *reason;
};

// Loads one library that a kit's library needs, when the kit holds it and
// it is not loaded yet.
bool LoadNeeded(void *context, const char *soname) {
    auto *needed = static_cast<NeededContext *>(context);
    const KitLibrary &library = *needed->library;
    if (strchr(soname, '/') != nullptr || SonameLoaded(soname)) return true;
    const size_t slash = library.path.rfind('/');
    const std::string candidates[] = {
        library.path.substr(0, slash + 1) + soname,
        library.top + "/" + payload::kSharedLibraryFolder + "/" + soname,
    };
    for (const std::string &candidate : candidates) {
        Tcl_Obj *pathObj = Tcl_NewStringObj(candidate.data(), int(candidate.size()));
        Tcl_IncrRefCount(pathObj);
        const KitIndex *index = nullptr;
        KitNode node;
        const bool found = library.find(pathObj, &index, &node) && !node.isDir;
        Tcl_DecrRefCount(pathObj);
        if (!found) continue;
        for (const KitLibrary *up = &library; up != nullptr; up = up->neededBy) {
            if (up->index == index && up->node.dir == node.dir && up->node.file == node.file) {
                // Needed by itself through others: the loader reports it missing.
                return true;
            }
        }
        if (library.depth >= kMaxLibraryDepth) {
            snprintf(needed->reason, varnex::kLoadErrorSize, "libraries needed %d deep, by way of \"%s\"",
                     kMaxLibraryDepth, candidate.c_str());
            return false;
        }
        KitLibrary dependency = {index, node, candidate, library.top, library.find, &library, library.depth + 1};
        void *handle;
        // Kept for good: the library that needs it holds it.
        return LoadKitLibrary(dependency, RTLD_NOW | RTLD_LOCAL, &handle, needed->reason);
    }
    return true;  // left to the loader: a system library
}

bool PrepareKitLibrary(void *context, const unsigned char *image, size_t size, char *reason) {
    NeededContext needed = {static_cast<const KitLibrary *>(context), reason};
    if (varnex::ForEachNeededLibrary(image, size, LoadNeeded, &needed)) return true;
    if (reason[0] == '\0') snprintf(reason, varnex::kLoadErrorSize, "damaged dynamic section");
    return false;
}

/*
 * LoadKitLibrary --
 *   Loads a shared library of a kit from memory, after the libraries it
 *   needs that the kit holds.
 * Results: true with the handle, or false with a message in
 *   error[0, kLoadErrorSize).
 */
bool LoadKitLibrary(const KitLibrary &library, int mode, void **handle, char *error) {
    const KitFile &file = library.index->File(library.node);
    if (file.damaged) {
        snprintf(error, varnex::kLoadErrorSize, "couldn't load file \"%s\": %s", library.path.c_str(),
                 strerror(EIO));
        return false;
    }
    std::unique_ptr<ContentReader> reader(new (std::nothrow) ContentReader(*library.index, file));
    if (reader == nullptr) {
        snprintf(error, varnex::kLoadErrorSize, "couldn't load file \"%s\": %s", library.path.c_str(),
                 strerror(ENOMEM));
        return false;
    }
    const std::string label = "file \"" + library.path + "\"";
    varnex::MemoryLibraryOptions options;
    options.dlopen_mode = mode;
    options.label = label.c_str();
    options.shown_path = library.path.c_str();
    options.prepare = PrepareKitLibrary;
    options.prepare_context = const_cast<KitLibrary *>(&library);
    varnex::LoadedLibrary loaded;
    const varnex::LibraryReader bytes = {ReadKitFile, reader.get()};
    const char *tail = strrchr(library.path.c_str(), '/');
    if (!varnex::LoadLibraryFromReader(bytes, tail != nullptr ? tail + 1 : library.path.c_str(), options,
                                       &loaded, error)) {
        return false;
    }
    *handle = loaded.handle;
    return true;
}

void *FindSymbol(Tcl_Interp *interp, Tcl_LoadHandle loadHandle, const char *symbol) {
    void *handle = loadHandle->clientData;
    dlerror();
    void *address = dlsym(handle, symbol);
    if (address == nullptr) {
        // As Tcl's own loader: some platforms prefix C names with "_".
        std::string prefixed = std::string("_") + symbol;
        address = dlsym(handle, prefixed.c_str());
    }
    if (address == nullptr && interp != nullptr) {
        const char *reason = dlerror();
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot find symbol \"%s\": %s", symbol,
                                               reason != nullptr ? reason : "unknown"));
        Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "LOAD_SYMBOL", symbol, nullptr);
    }
    return address;
}

void UnloadFile(Tcl_LoadHandle loadHandle) {
    dlclose(loadHandle->clientData);
    ckfree(loadHandle);
}

}  // namespace

/*
 * LoadKitLibraryFile --
 *   Tcl's load of a shared library inside a kit: from memory, with the
 *   libraries it needs from the kit (see the notes at the top).
 * Results: TCL_OK with *handlePtr and *unloadProcPtr set, or TCL_ERROR
 *   with a message that names the file in the kit and the error code
 *   TCL LOAD LIBRARY.
 */
int LoadKitLibraryFile(Tcl_Interp *interp, const KitLibraryFile &file, int flags, FindKitEntry find,
                       Tcl_LoadHandle *handlePtr, Tcl_FSUnloadFileProc **unloadProcPtr) {
    const KitLibrary library = {file.index, file.node, file.path, file.top, find, nullptr, 0};
    const int mode = ((flags & TCL_LOAD_GLOBAL) ? RTLD_GLOBAL : RTLD_LOCAL) |
                     ((flags & TCL_LOAD_LAZY) ? RTLD_LAZY : RTLD_NOW);
    std::unique_ptr<char[]> message(new (std::nothrow) char[varnex::kLoadErrorSize]);
    void *handle = nullptr;
    if (message == nullptr || !LoadKitLibrary(library, mode, &handle, message.get())) {
        if (interp != nullptr) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj(message != nullptr ? message.get() : "out of memory", -1));
            Tcl_SetErrorCode(interp, "TCL", "LOAD", "LIBRARY", nullptr);
        }
        // Anything but EXDEV: Tcl must not try a copy of its own.
        Tcl_SetErrno(ENOEXEC);
        return TCL_ERROR;
    }
    auto *loadHandle = static_cast<Tcl_LoadHandle>(ckalloc(sizeof(Tcl_LoadHandle_)));
    loadHandle->clientData = handle;
    loadHandle->findSymbolProcPtr = FindSymbol;
    loadHandle->unloadFileProcPtr = UnloadFile;
    *handlePtr = loadHandle;
    *unloadProcPtr = UnloadFile;
    return TCL_OK;
}


}  // namespace kitfs
