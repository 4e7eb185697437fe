// What the dynamic loader reads of a shared library or program: its
// class, byte order and machine, and from its dynamic section the soname,
// the libraries it needs and its search paths. Files of any ELF class and
// byte order are read; every offset is checked against the file, so a
// damaged or hostile file gives an error, never a read outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ElfInfo {
    int bits = 0;              // 32 or 64
    bool bigEndian = false;
    uint16_t machine = 0;      // e_machine (EM_X86_64, EM_386, EM_AARCH64, ...)
    uint16_t type = 0;         // e_type (ET_DYN for shared libraries)
    bool interpreter = false;  // PT_INTERP: a program (position-independent ones are ET_DYN too)
    std::string soname;        // DT_SONAME, empty without one
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::string rpath;         // DT_RPATH, colon-separated
    std::string runpath;       // DT_RUNPATH, colon-separated

    // Whether a library of this kind can be loaded into a program of
    // other's kind (same class, byte order and machine).
    bool SameKind(const ElfInfo &other) const {
        return bits == other.bits && bigEndian == other.bigEndian && machine == other.machine;
    }
};

// Whether the file is a shared library (ET_DYN, and no program).
inline bool IsSharedLibrary(const ElfInfo &info) {
    return info.type == 3 /* ET_DYN */ && !info.interpreter;
}

// Whether the file begins with the ELF magic (false when unreadable).
bool IsElfFile(const std::string &path);

// Reads path's header and dynamic section. False with a message naming
// path: unreadable, not ELF, or damaged (an offset or size outside the
// file, a string without its end).
bool ReadElf(const std::string &path, ElfInfo *info, std::string *error);

// The machine's common name ("x86_64", "i386", "aarch64", ...), or
// "machine N" for one without a name here.
std::string ElfMachineName(uint16_t machine);
