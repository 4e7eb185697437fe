// The shared libraries that the binary extensions of a kit need: their ELF
// dependencies, found as the build machine's dynamic loader finds them, and
// followed transitively, less the libraries every Linux system has (the
// exclusion list, SystemLibraryReason). The kit holds the others in
// payload::kSharedLibraryFolder under the names the loader asks for.
#pragma once

#include <string>
#include <vector>

// An ELF file that goes into the kit.
struct KitObject {
    std::string hostPath;
    std::string kitPath;  // where it lies in the kit, for messages
    // Its host folder goes into the kit with it, so that a library beside
    // it in that folder is beside it in the kit too.
    bool withFolder = false;
};

struct SharedLibrary {
    std::string name;      // the name objects need it by (DT_NEEDED)
    std::string hostPath;  // the file on the build machine
    std::string neededBy;  // kit path of the first object that needs it
};

struct ExcludedLibrary {
    std::string name;
    std::string reason;
    std::string neededBy;
};

struct LibraryClosure {
    std::vector<SharedLibrary> taken;        // in the order they were found
    std::vector<ExcludedLibrary> excluded;   // each name once
    std::vector<ExcludedLibrary> missing;    // not found, but allowed missing
};

// Why every Linux system has the library of this name (so a kit never
// carries it), or nullptr when a kit must carry it.
const char *SystemLibraryReason(const std::string &name);

// Follows the dependencies of objects. Libraries named in allowMissing may
// be absent. False with a message naming the library and the object that
// needs it when one cannot be found or read.
bool FindSharedLibraries(const std::vector<KitObject> &objects, const std::vector<std::string> &allowMissing,
                         LibraryClosure *closure, std::string *error);
