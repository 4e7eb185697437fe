/*
 * Parses an ELF file's identification, header, program headers and dynamic section into ElfInfo.
 * All reads go through Reader, which bounds each one by the file size and decodes integers in the
 * file's byte order. Parser::Parse works in a fixed order: identification bytes, the header, the
 * PT_LOAD, PT_INTERP and PT_DYNAMIC entries, the dynamic entries, then the string table, found by
 * mapping its address through a PT_LOAD segment. Every failure goes through Invalid, which writes
 * a message prefixed with the path. ReadElf opens and checks the file and drives Parser, while
 * IsElfFile only compares the magic.
 */
#include "tools/wrap/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/whole_io.h"

namespace {

// Dynamic sections hold a few dozen entries; anything far larger is damage.
constexpr uint64_t kMaxDynamicBytes = 1 << 20;
// Caps the program-header count before any of them is read, so a damaged e_phnum cannot drive more
// than 4096 reads.
constexpr uint64_t kMaxProgramHeaders = 4096;

// Bounded reads from an open descriptor, with integers decoded in the byte order given at
// construction. It holds no buffer, so each Read goes to the file.
class Reader {
public:
    Reader(int fd, uint64_t size, bool bigEndian) : fd_(fd), size_(size), big_(bigEndian) {}

    // Reads length bytes at offset; false when they lie outside the file.
    bool Read(uint64_t offset, void *out, size_t length) const {
        // Written as a subtraction so offset + length cannot overflow: once offset lies within the
        // file, length must fit in the size_ - offset bytes left.
        if (offset > size_ || length > size_ - offset) return false;
        size_t got = 0;
        // A read that returns fewer bytes than asked counts as a failure too.
        return PreadFully(fd_, out, length, int64_t(offset), &got) && got == length;
    }

    // Assembles an unsigned integer of the given width (at most 8 bytes) from p. For
    // little-endian, at runs from the last byte down, so {0x34, 0x12} gives 0x1234; for big-endian
    // it runs forward and gives 0x3412.
    uint64_t Word(const unsigned char *p, int bytes) const {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const int at = big_ ? i : bytes - 1 - i;
            value = value << 8 | p[at];
        }
        return value;
    }

    uint64_t size() const { return size_; }

private:
    int fd_;
    uint64_t size_;
    bool big_;
};

struct Segment {
    uint64_t offset, vaddr, filesz;
};

class Parser {
public:
    // path is held by reference, so the Parser must not outlive the caller's string; info and
    // error are written in place.
    Parser(const std::string &path, ElfInfo *info, std::string *error) : path_(path), info_(info), error_(error) {}

    bool Parse(int fd, uint64_t size) {
        unsigned char ident[EI_NIDENT];
        // The identification bytes are read before any Reader exists, because the byte order they
        // name is needed to build one.
        if (size < EI_NIDENT || pread(fd, ident, EI_NIDENT, 0) != EI_NIDENT) return Invalid("not an ELF file");
        if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return Invalid("not an ELF file");
        if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) return Invalid("unknown ELF class");
        if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return Invalid("unknown ELF byte order");
        info_->bits = ident[EI_CLASS] == ELFCLASS64 ? 64 : 32;
        info_->bigEndian = ident[EI_DATA] == ELFDATA2MSB;
        const Reader reader(fd, size, info_->bigEndian);
        const bool wide = info_->bits == 64;
        const size_t headerSize = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
        // Sized for the 64-bit header, the larger of the two, so either class fits.
        unsigned char header[sizeof(Elf64_Ehdr)];
        if (!reader.Read(0, header, headerSize)) return Invalid("truncated ELF header");
        const int addr = wide ? 8 : 4;
        // e_type at 16 and e_machine at 18 are the same in both classes; e_phoff, e_phentsize and
        // e_phnum sit later in 64-bit files because the address fields before them are eight bytes
        // wide.
        info_->type = uint16_t(reader.Word(header + 16, 2));
        info_->machine = uint16_t(reader.Word(header + 18, 2));
        const uint64_t phoff = reader.Word(header + (wide ? 32 : 28), addr);
        const uint64_t phentsize = reader.Word(header + (wide ? 54 : 42), 2);
        const uint64_t phnum = reader.Word(header + (wide ? 56 : 44), 2);
        const uint64_t minEntry = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
        if (phnum == 0) return true;  // nothing to load: no dependencies
        // An entry may be larger than the standard one (its extra bytes are read and ignored) but
        // never smaller, or the fields decoded below would lie outside it.
        if (phentsize < minEntry || phnum > kMaxProgramHeaders) return Invalid("damaged program headers");

        std::vector<Segment> loads;
        Segment dynamic{0, 0, 0};
        bool hasDynamic = false;
        // One buffer is reused for every header; only p_type, p_offset, p_vaddr and p_filesz are
        // decoded, at their class-specific offsets.
        std::vector<unsigned char> entry(phentsize);
        for (uint64_t i = 0; i < phnum; ++i) {
            if (!reader.Read(phoff + i * phentsize, entry.data(), entry.size()))
                return Invalid("program headers outside the file");
            const uint32_t type = uint32_t(reader.Word(entry.data(), 4));
            Segment s;
            if (wide) {
                s.offset = reader.Word(entry.data() + 8, 8);
                s.vaddr = reader.Word(entry.data() + 16, 8);
                s.filesz = reader.Word(entry.data() + 32, 8);
            } else {
                s.offset = reader.Word(entry.data() + 4, 4);
                s.vaddr = reader.Word(entry.data() + 8, 4);
                s.filesz = reader.Word(entry.data() + 16, 4);
            }
            // Every PT_LOAD is kept for mapping the string table's address later; when several
            // PT_DYNAMIC entries appear, only the last one is kept.
            if (type == PT_LOAD) loads.push_back(s);
            if (type == PT_INTERP) info_->interpreter = true;
            if (type == PT_DYNAMIC) {
                dynamic = s;
                hasDynamic = true;
            }
        }
        if (!hasDynamic) return true;  // a static program or object: needs nothing
        // The 1 MiB cap bounds the allocation below before the bounds-checked read.
        if (dynamic.filesz > kMaxDynamicBytes) return Invalid("damaged dynamic section");
        std::vector<unsigned char> entries(size_t(dynamic.filesz));
        if (!reader.Read(dynamic.offset, entries.data(), entries.size()))
            return Invalid("dynamic section outside the file");

        // The string table is named by its address; the loadable segment
        // that holds that address gives its place in the file.
        const size_t step = size_t(2 * addr);
        uint64_t strtab = 0, strsz = 0;
        bool hasStrtab = false;
        struct Name {
            int64_t tag;
            uint64_t offset;
        };
        std::vector<Name> names;
        // Each entry is a tag and a value of address width, 16 bytes for 64-bit and 8 for 32-bit;
        // a trailing partial entry is ignored and DT_NULL ends the walk early. Names are recorded
        // only as string-table offsets here, because DT_STRTAB may come after them.
        for (size_t at = 0; at + step <= entries.size(); at += step) {
            const int64_t tag = int64_t(reader.Word(entries.data() + at, addr));
            const uint64_t value = reader.Word(entries.data() + at + size_t(addr), addr);
            if (tag == DT_NULL) break;
            if (tag == DT_STRTAB) {
                strtab = value;
                hasStrtab = true;
            } else if (tag == DT_STRSZ) {
                strsz = value;
            } else if (tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH || tag == DT_RUNPATH) {
                names.push_back({tag, value});
            }
        }
        // Without any name entry the string table is never needed, so a missing DT_STRTAB is an
        // error only when a name must be looked up.
        if (names.empty()) return true;
        if (!hasStrtab) return Invalid("dynamic section without a string table");
        uint64_t tableOffset = 0;
        bool mapped = false;
        for (const Segment &s : loads) {
            // The subtraction form keeps the containment test free of overflow. Example: a segment
            // with vaddr 0x10000, offset 0 and filesz 0x3000, and strtab 0x10800, gives
            // tableOffset 0x800 and room 0x2800.
            if (strtab >= s.vaddr && strtab - s.vaddr < s.filesz) {
                tableOffset = s.offset + (strtab - s.vaddr);
                // The table cannot run past its segment's bytes in the file.
                const uint64_t room = s.filesz - (strtab - s.vaddr);
                // A DT_STRSZ of zero, or none at all, is taken as running to the end of the
                // segment's file bytes.
                if (strsz == 0 || strsz > room) strsz = room;
                mapped = true;
                break;
            }
        }
        if (!mapped) return Invalid("string table outside the loaded segments");
        if (tableOffset > reader.size() || strsz > reader.size() - tableOffset)
            return Invalid("string table outside the file");
        // The string table is capped at 16 MiB.
        if (strsz > kMaxDynamicBytes * 16) return Invalid("damaged string table");
        std::vector<char> table(static_cast<size_t>(strsz));
        if (!reader.Read(tableOffset, table.data(), table.size())) return Invalid("string table outside the file");
        for (const Name &name : names) {
            // Each name must start inside the table and reach a NUL before the table ends; the
            // copied text excludes the NUL. DT_NEEDED entries accumulate in order, while a
            // repeated DT_SONAME, DT_RPATH or DT_RUNPATH keeps the last one.
            if (name.offset >= table.size()) return Invalid("a dynamic name outside the string table");
            const char *start = table.data() + name.offset;
            const void *end = std::memchr(start, '\0', table.size() - size_t(name.offset));
            if (end == nullptr) return Invalid("a dynamic name without its end");
            std::string text(start, static_cast<const char *>(end));
            if (name.tag == DT_NEEDED) {
                info_->needed.push_back(std::move(text));
            } else if (name.tag == DT_SONAME) {
                info_->soname = std::move(text);
            } else if (name.tag == DT_RPATH) {
                info_->rpath = std::move(text);
            } else {
                info_->runpath = std::move(text);
            }
        }
        return true;
    }

private:
    // Always returns false, so callers can return its result directly.
    bool Invalid(const std::string &why) {
        *error_ = path_ + ": " + why;
        return false;
    }

    const std::string &path_;
    ElfInfo *info_;
    std::string *error_;
};

}  // namespace

bool IsElfFile(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting when path names a FIFO with no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char magic[SELFMAG];
    // A file shorter than the magic, or a failed read, gives false just as a mismatch does.
    const bool elf = pread(fd, magic, SELFMAG, 0) == SELFMAG && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
    close(fd);
    return elf;
}

bool ReadElf(const std::string &path, ElfInfo *info, std::string *error) {
    *info = ElfInfo();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    // errno here comes from whichever of open or fstat failed.
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // Non-regular files are turned away before any read, so a device or pipe is never parsed and
    // st_size is a real file length.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    const bool ok = Parser(path, info, error).Parse(fd, uint64_t(st.st_size));
    close(fd);
    return ok;
}

std::string ElfMachineName(uint16_t machine) {
    switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86_64";
    case EM_ARM: return "arm";
    case EM_AARCH64: return "aarch64";
    case EM_RISCV: return "riscv";
    case EM_PPC: return "powerpc";
    case EM_PPC64: return "powerpc64";
    case EM_S390: return "s390";
    case EM_MIPS: return "mips";
    // Numbers without a name here come back as their decimal value.
    default: return "machine " + std::to_string(machine);
    }
}
