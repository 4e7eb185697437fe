// The packages linked into the runtime, registered for the whole process so
// that `load {} NAME` finds them in every interpreter.
#pragma once

#include <tcl.h>

#include <span>

// Registers Mk4tcl, varnexpath, rechan, vfs, zlib and kitfs, in this order,
// then the packages of the runtime's flavour.
void RegisterStaticPackages();

// A package that a flavour of the runtime links in beside the runtime's own
// (the graphical runtime adds Tk). safeInit may be null: the package cannot
// be loaded into safe interpreters then.
struct FlavourPackage {
    const char *name;
    Tcl_PackageInitProc *init;
    Tcl_PackageInitProc *safeInit;
};

// Names the flavour's packages; the process entry calls it before Tcl_Main.
// The rows must outlive the process.
void SetFlavourPackages(std::span<const FlavourPackage> packages);
