// The canonical "mkdump 1" text of a datafile, as the fixtures' dump script
// prints it through the Tcl binding, produced straight from the engine.
#pragma once

#include <string>

class c4_Storage;

// Dumps a datafile opened read-only; no final newline.
std::string MkDump(const std::string &path);

// The views part of the dump (from the "views" line on) of an open storage.
std::string MkDumpStorage(const c4_Storage &storage);
