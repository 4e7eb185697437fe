// The base kits varnex-wrap builds on, by target (the processor a kit runs
// on: x86_64, i386, aarch64). A target's folder holds its runtime (varnex)
// and base kits (varnexsh; varnexwish where Tk is built for it); the
// folders of all targets lie in lib/varnex, found from varnex-wrap's own
// file, never through a compiled-in absolute path, so an installation can
// be moved as a whole: PREFIX/bin/varnex-wrap finds PREFIX/lib/varnex, and a
// build folder's varnex-wrap its own lib/varnex.
#pragma once

#include <string>
#include <vector>

struct TargetKits {
    std::string name;                // the folder's name: x86_64, i386, aarch64, ...
    std::string folder;              // its path
    std::vector<std::string> kits;   // the base kits it holds, varnexsh first
};

// The target this varnex-wrap is built for, whose base kit it takes by
// default.
extern const char kOwnTarget[];

// The folder of varnex-wrap's own file ("." if unknown).
std::string ProgramDirectory();

// The folders that may hold target folders, in the order searched: the
// installation's lib/varnex (../lib/varnex from varnex-wrap's folder), then
// the build folder's (lib/varnex in it).
std::vector<std::string> KitFolders();

// The targets whose folders hold a varnexsh, sorted by name; where two
// folders of lib/varnex name the same target, the first searched wins.
std::vector<TargetKits> AvailableTargets();

// The target named by name, or the folder named by a path (a value with a
// slash); false with a message naming what is missing and what there is.
bool FindTarget(const std::string &nameOrFolder, TargetKits *found, std::string *error);
