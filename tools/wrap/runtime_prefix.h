// The runtime part of a new kit: recognising a runtime without payload and
// copying a runtime's bytes (or the runtime part of a base kit) to the
// start of the output.
#pragma once

#include <cstdint>
#include <string>

#include "tools/wrap/output_file.h"

// A runtime without payload: an executable that holds the boot's pre-init
// script and no payload marker. Its length, or -1 with a message.
int64_t RuntimeLength(const std::string &path, std::string *error);

// Copies the first length bytes of path to out. False with a message.
bool CopyPrefix(OutputFile *out, const std::string &path, int64_t length, std::string *error);
