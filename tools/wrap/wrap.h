// Making a kit: a runtime, then a payload database holding the files of a
// base kit and of an application folder, then the payload marker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/wrap/host_scan.h"
#include "tools/wrap/package_resolver.h"
#include "trust/manifest.h"

struct WrapOptions {
    std::string folder;   // the application folder (or, with runtime alone, the whole payload)
    std::string output;   // the kit to write
    std::string base;     // a kit whose runtime and files come first; empty: none
    std::string runtime;  // a runtime without payload; empty: the base kit's
    ScanOptions scan;     // its output member is filled in by Wrap
    bool fixedDate = false;
    int32_t date = 0;  // with fixedDate: every recorded modification time
    bool progress = false;
    // Packages of the build machine's Tcl that the application requires go
    // in (only where an application is added to a base kit).
    PackageOptions packages;
    // The base kit is varnex-wrap's default, not the user's: an application
    // that requires Tk then gets tkBase in its place, when that exists.
    bool defaultBase = false;
    std::string tkBase;
    // Print what would go in (varnex-wrap deps) and make nothing.
    bool listOnly = false;
    // Sign the kit with this key, recording appVersion.
    std::shared_ptr<const trust::SecretKey> signer;
    std::string appVersion = "0";
};

// Writes the kit (with listOnly: prints the packages it would take). Notes go to standard error as they come. False with a
// message; the output path is then untouched and no input has changed.
bool Wrap(WrapOptions options, std::string *error);
