// Looking inside a kit: listing, extracting and verifying its files. Each
// returns the process's exit status (0, or 1 after a message on standard
// error).
#pragma once

#include <string>
#include <vector>

// Prints mode, size, stored size, modification time (UTC) and path of every
// directory and file, then a total.
int ListKit(const std::string &kit);

// Writes the kit's files (all, or the named files and directories with
// everything below them) into folder, created if missing. Each file appears
// complete or not at all; names are never followed through a symbolic link.
int ExtractKit(const std::string &kit, const std::string &folder, const std::vector<std::string> &names);

// Checks the payload marker, the payload database, the boot script, and
// that every file inflates to its size and matches its checksum.
int VerifyKit(const std::string &kit);
