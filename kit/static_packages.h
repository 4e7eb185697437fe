// The packages linked into the runtime, registered for the whole process so
// that `load {} NAME` finds them in every interpreter.
#pragma once

// Registers Mk4tcl, varnexpath, rechan, vfs, zlib and kitfs, in this order.
void RegisterStaticPackages();
