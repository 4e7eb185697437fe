// Which packages of the build machine's Tcl installation a kit takes in:
// those that the application's scripts require by a literal name (and
// those named on the command line) which neither the application folder
// nor the base kit provides, with everything they load in turn, as a child
// tclsh8.6 shows by loading them (package_probe.h), and the shared
// libraries their binary parts need (shared_libraries.h).
//
// A package goes in as the folder of the pkgIndex.tcl that declared it
// (lib/NAME), or as its module file (lib/tcl8/VERSION/...). An index that
// names files outside its folder by absolute path gets them copied into
// the folder and is rewritten to name the copies relative to $dir.
// Packages whose loading needs Tk (never loaded while resolving) are taken
// whole, and what they require comes from reading their files.
#pragma once

#include <string>
#include <vector>

#include "tools/wrap/shared_libraries.h"
#include "tools/wrap/tree.h"

struct PackageOptions {
    bool automatic = true;   // read the application's scripts for requires
    bool libraries = true;   // take the shared libraries binary parts need
    std::vector<std::string> packages;      // NAME or NAME=VERSION, required as if by a script
    std::vector<std::string> allowMissing;  // packages (and libraries) that may be absent
    int loadTimeout = 30;    // seconds for loading one package
    std::string tclsh = "tclsh8.6";
};

struct TakenPackage {
    std::string name, version;
    std::string source;      // the host folder, or the module file
    std::string kitPath;     // where it goes in the kit
    std::string requiredBy;  // "main.tcl:3", "package json", "--package"
    bool module = false;
    bool readNotLoaded = false;  // its loading needs Tk: requirements read from its files
    // Files outside the folder that its index names: host path, name in
    // the folder. With any, the index is rewritten (madeIndex).
    std::vector<std::pair<std::string, std::string>> outside;
    std::string madeIndex;
    std::vector<std::string> files;  // kit paths, filled by AddPackages
};

// A package the kit has already, or one left out.
struct KnownPackage {
    std::string name;
    std::string where;  // "in the base kit", "in the application folder", ...
    std::string requiredBy;
};

struct Resolution {
    std::vector<TakenPackage> packages;
    std::vector<KnownPackage> known;
    LibraryClosure libraries;
    std::vector<std::string> notes;
    // Tk: the first script or package that requires it ("" for none), and
    // whether every such require may fail (inside catch or try).
    std::string tkRequiredBy;
    bool tkOptional = true;
    bool baseHasTk = false;
};

// Decides what goes in, given the tree of the base kit's files merged with
// the application's (host files are the application's). False with a
// message: a required package that cannot be found or fails to load (it
// names the package and what requires it), a package declared in a folder
// Tcl searches, or a tclsh8.6 that fails.
bool ResolvePackages(const TreeDir &root, const PackageOptions &options, Resolution *resolution,
                     std::string *error);

// Adds the packages and libraries of resolution to root (fills their
// files). False with a message naming a file that cannot be read.
bool AddPackages(Resolution *resolution, TreeDir *root, std::string *error);

// The lines that varnex-wrap prints as it takes packages in (one per
// package and library, then the notes), and the fuller listing of
// `varnex-wrap deps`.
std::vector<std::string> TakingLines(const Resolution &resolution);
std::string DescribeResolution(const Resolution &resolution);
