// Writing a kit executable: the runtime, the payload database, the payload
// marker. The file appears complete or not at all.
#pragma once

#include <cstdint>
#include <string>

// Writes the first runtimeLength bytes of runtimePath, then image, then the
// payload marker to output, executable, replacing any file of that name
// only once everything is written and synced. False with a message; no
// partial output is left behind.
bool WriteKitExecutable(const std::string &output, const std::string &runtimePath, int64_t runtimeLength,
                        const std::string &image, std::string *error);
