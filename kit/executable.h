// Where the running executable lives: the file that a kit reads its payload
// from, whatever path or name the process was started under.
#pragma once

// Makes Tcl's name of the executable (info nameofexecutable, and so the
// default kit path) the canonical path of the running file: the file that
// argv[0] leads to, with symbolic links and "." and ".." resolved, when it
// is that file; otherwise the file the kernel started (/proc/self/exe).
// Leaves the name alone when neither names a readable regular file.
void LocateExecutable();
