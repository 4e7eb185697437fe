/*
 * Keeps two tables of statically linked packages, a fixed one and the flavour's rows, and
 * registers both for the whole process rather than for one interpreter. SetFlavourPackages must
 * run before RegisterStaticPackages, or the flavour's packages are left out. The fixed packages
 * get no safe-interpreter init.
 */
#include "kit/static_packages.h"

#include <tcl.h>

#include "ext/kitfs/kitfs.h"
#include "ext/rechan/rechan.h"
#include "ext/vfs/vfs_package.h"
#include "ext/zlib/zlib_package.h"
#include "kit/kit_path.h"
#include "mk/tcl/mk4tcl.h"

namespace {

struct StaticPackage {
    const char *name;
    Tcl_PackageInitProc *init;
};

const StaticPackage kStaticPackages[] = {
    {"Mk4tcl", Mk4tcl_Init},  {"varnexpath", KitPath_Init}, {"rechan", Rechan_Init},
    {"vfs", VfsPackage_Init}, {"zlib", Zlib_Init},          {"kitfs", Kitfs_Init},
};

// Empty until SetFlavourPackages. It only refers to the caller's rows, so they must stay alive.
std::span<const FlavourPackage> flavourPackages;

}  // namespace

void SetFlavourPackages(std::span<const FlavourPackage> packages) {
    flavourPackages = packages;
}

void RegisterStaticPackages() {
    for (const StaticPackage &package : kStaticPackages) {
        Tcl_StaticPackage(nullptr, package.name, package.init, nullptr);
    }
    for (const FlavourPackage &package : flavourPackages) {
        Tcl_StaticPackage(nullptr, package.name, package.init, package.safeInit);
    }
}
