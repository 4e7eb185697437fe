// The rules of a wrap: which base kit and runtime, which packages go in,
// what the kit must hold to start, that the output is none of the inputs;
// then the runtime, the payload and the marker are written.
#include "tools/wrap/wrap.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "storage/payload_marker.h"
#include "storage/tail_offset.h"
#include "tools/wrap/deflate_pool.h"
#include "tools/wrap/elf_file.h"
#include "tools/wrap/kit_builder.h"
#include "tools/wrap/kit_reader.h"
#include "tools/wrap/output_file.h"
#include "tools/wrap/package_resolver.h"
#include "tools/wrap/runtime_prefix.h"
#include "tools/wrap/signing.h"

namespace {

void Note(const std::string &text) {
    std::fprintf(stderr, "varnex-wrap: %s\n", text.c_str());
}

// Every file and directory of the tree gets the same modification time.
void SetDates(TreeDir *dir, int32_t date) {
    dir->date = date;
    for (auto &[name, file] : dir->files)
        file.date = date;
    for (auto &[name, sub] : dir->dirs)
        SetDates(&sub, date);
}

// Finds a host file of the tree with this identity; its path, or "".
std::string HostFileWithIdentity(const TreeDir &dir, dev_t dev, ino_t ino) {
    for (const auto &[name, file] : dir.files) {
        if (file.FromHost() && file.dev == dev && file.ino == ino) return file.hostPath;
    }
    for (const auto &[name, sub] : dir.dirs) {
        std::string found = HostFileWithIdentity(sub, dev, ino);
        if (!found.empty()) return found;
    }
    return std::string();
}

bool SameFile(const std::string &a, const struct stat &b) {
    struct stat info;
    return !a.empty() && stat(a.c_str(), &info) == 0 && info.st_dev == b.st_dev && info.st_ino == b.st_ino;
}

// Opens the base kit (when there is one) and adds the application folder's
// files to its tree; notes are printed. With a pool, the small files are
// read and compressed by its workers while the scan goes on.
bool LoadTree(const WrapOptions &options, DeflatePool *pool, std::unique_ptr<Kit> *base, std::string *error) {
    *base = std::make_unique<Kit>();
    if (!options.base.empty()) {
        if (!(*base)->Open(options.base, error)) return false;
        if ((*base)->root().files.count("boot.tcl") == 0) {
            *error = options.base +
                     ": not a base kit (no boot.tcl at its top, so no kit made from it could start)";
            return false;
        }
    }
    std::vector<std::string> notes;
    ScanOptions scan = options.scan;
    scan.keepSmallFiles = true;
    std::unique_ptr<EarlyReader> reader;
    if (pool != nullptr) reader = std::make_unique<EarlyReader>(pool);
    scan.reader = reader.get();
    const bool ok = ScanFolder(options.folder, scan, &(*base)->root(), &notes, error);
    for (const std::string &note : notes)
        Note(note);
    return ok;
}

// Decides which packages of the build machine go in, and which base kit
// (an application that requires Tk gets the graphical one where
// varnex-wrap chose the base). False with a message.
bool ResolveWithBase(WrapOptions *options, DeflatePool *pool, std::unique_ptr<Kit> *base,
                     Resolution *resolution, std::string *error) {
    if (!ResolvePackages((*base)->root(), options->packages, resolution, error)) return false;
    if (resolution->tkRequiredBy.empty() || resolution->baseHasTk) return true;
    const std::string why = resolution->tkRequiredBy + " requires Tk, which the base kit " + options->base +
                            " does not have";
    if (resolution->tkOptional) {
        // Inside catch or try, or in a bundled package: the application
        // goes on without Tk, so the base kit stays the one given.
        resolution->notes.push_back(why + " (that require is inside catch or try, or in a package the "
                                          "application bundles; give --base varnexwish if the kit needs Tk)");
        return true;
    }
    if (options->defaultBase && !options->tkBase.empty() && access(options->tkBase.c_str(), R_OK) == 0) {
        Note(resolution->tkRequiredBy + " requires Tk: the base kit is " + options->tkBase);
        options->base = options->tkBase;
        options->defaultBase = false;
        return LoadTree(*options, pool, base, error) &&
               ResolvePackages((*base)->root(), options->packages, resolution, error);
    }
    *error = why + "; give --base with a kit that has Tk (varnexwish" +
             (options->defaultBase ? ", which is not at " + options->tkBase : std::string()) + ")";
    return false;
}

// Refuses the shared libraries among the host files (a binary package taken
// from this machine, its libraries, or one copied into the application
// folder) that the runtime at runtimePath could not load: of another
// processor, class or byte order. The message names the first.
bool LibrariesFitRuntime(const TreeDir &root, const std::string &runtimePath, std::string *error) {
    ElfInfo runtime;
    if (!ReadElf(runtimePath, &runtime, error)) return false;
    std::function<bool(const TreeDir &, const std::string &)> visit = [&](const TreeDir &dir,
                                                                         const std::string &path) {
        for (const auto &[name, file] : dir.files) {
            if (!file.FromHost()) continue;
            if (file.hostBytes != nullptr ? file.hostBytes->compare(0, SELFMAG, ELFMAG) != 0
                                          : !IsElfFile(file.hostPath)) {
                continue;
            }
            ElfInfo library;
            std::string ignored;  // a damaged ELF file is no library the kit could load anyway
            if (!ReadElf(file.hostPath, &library, &ignored) || !IsSharedLibrary(library) ||
                library.SameKind(runtime)) {
                continue;
            }
            auto kind = [](const ElfInfo &info) {
                return std::to_string(info.bits) + "-bit " + ElfMachineName(info.machine) +
                       (info.bigEndian ? " big-endian" : "");
            };
            *error = path + name + " (" + file.hostPath + ") is a shared library for " + kind(library) +
                     ", which the kit's runtime, for " + kind(runtime) + ", cannot load; take a build of it for " +
                     ElfMachineName(runtime.machine) + " into the application folder, or leave it out";
            return false;
        }
        for (const auto &[name, sub] : dir.dirs) {
            if (!visit(sub, path + name + "/")) return false;
        }
        return true;
    };
    return visit(root, "");
}

// Appends the signature block after the marker and checks that the
// runtime's marker search still lands on the marker.
bool AppendSignature(OutputFile *out, int64_t runtimeLength, const std::map<std::string, trust::Hash> &contents,
                     const trust::SecretKey &key, const std::string &version, std::string *error) {
    const int64_t markerAt = out->position() - kPayloadMarkerSize;
    std::string block;
    if (!out->Flush() ||
        !MakeSignatureBlock(out->temporary(), runtimeLength, markerAt, contents, key, version, &block, error)) {
        if (error->empty()) *error = out->error();
        return false;
    }
    if (int64_t(block.size()) + kPayloadMarkerSize > kTailSearchLimit) {
        *error = "too many files and directories to sign: the manifest would take " + std::to_string(block.size()) +
                 " bytes after the payload marker, where the runtime looks at most " +
                 std::to_string(kTailSearchLimit - kPayloadMarkerSize);
        return false;
    }
    if (!out->Write(block.data(), block.size()) || !out->Flush()) {
        *error = out->error();
        return false;
    }
    FILE *file = std::fopen(out->temporary().c_str(), "rb");
    const int32_t tail = file == nullptr ? 0 : ComputeTailOffset(file);
    if (file != nullptr) std::fclose(file);
    if (int64_t(tail) != out->position() - markerAt) {
        *error = "the signature block would hide the payload marker from the runtime";
        return false;
    }
    return true;
}

}  // namespace

bool Wrap(WrapOptions options, std::string *error) {
    options.scan.output = options.output;
    // Compression starts with the scan, on the other cores.
    std::unique_ptr<DeflatePool> pool;
    if (!options.listOnly) pool = std::make_unique<DeflatePool>();
    std::unique_ptr<Kit> base;
    if (!LoadTree(options, pool.get(), &base, error)) return false;
    Resolution resolution;
    if (!options.base.empty()) {
        if (!ResolveWithBase(&options, pool.get(), &base, &resolution, error) ||
            !AddPackages(&resolution, &base->root(), error)) {
            return false;
        }
        if (options.listOnly) {
            std::fputs(DescribeResolution(resolution).c_str(), stdout);
            if (std::fflush(stdout) != 0) {
                *error = std::string("cannot write the listing: ") + std::strerror(errno);
                return false;
            }
            return true;
        }
        for (const std::string &line : TakingLines(resolution))
            Note(line);
    } else if (options.listOnly) {
        *error = "no base kit: without one, nothing is resolved";
        return false;
    }

    // Where the runtime comes from.
    std::string prefixPath;
    int64_t prefixLength = 0;
    if (!options.base.empty()) {
        prefixPath = options.base;
        prefixLength = base->runtimeLength();
    }
    if (!options.runtime.empty()) {
        prefixPath = options.runtime;
        prefixLength = RuntimeLength(options.runtime, error);
        if (prefixLength < 0) return false;
    }
    TreeDir &root = base->root();

    // The kit must be able to start: its boot script comes from the base
    // kit, or (with a runtime alone) from the folder; an application's
    // main.tcl is what runs.
    const auto boot = root.files.find("boot.tcl");
    if (options.base.empty()) {
        if (boot == root.files.end()) {
            *error = options.folder +
                     " has no boot.tcl, so a kit of the runtime and this folder alone could not "
                     "start; give --base KIT to add an application to a base kit (such as "
                     "varnexsh), or leave out --runtime";
            return false;
        }
        if (boot->second.FromHost() && boot->second.hostSize == 0) {
            *error = boot->second.hostPath + " is empty, so a kit made with it could not start";
            return false;
        }
    } else {
        if (boot->second.FromHost()) {
            *error = boot->second.hostPath +
                     ": an application may not have a top-level boot.tcl (the kit's own boot script has that "
                     "name, and the kit would never run main.tcl); rename it";
            return false;
        }
        const auto main = root.files.find("main.tcl");
        if (main == root.files.end() || !main->second.FromHost()) {
            *error =
                options.folder + " has no main.tcl (the script a kit runs; an application folder needs one)";
            return false;
        }
    }

    if (!LibrariesFitRuntime(root, prefixPath, error)) return false;

    // The output must not be one of the inputs.
    struct stat outInfo;
    if (stat(options.output.c_str(), &outInfo) == 0) {
        if (S_ISDIR(outInfo.st_mode)) {
            *error = "cannot create " + options.output + ": it is a directory";
            return false;
        }
        const char *what = SameFile(options.base, outInfo)      ? "the base kit"
                           : SameFile(options.runtime, outInfo) ? "the runtime"
                                                                : nullptr;
        if (what != nullptr) {
            *error = "refusing to write " + options.output + ": it is " + what + " being read";
            return false;
        }
        const std::string input = HostFileWithIdentity(root, outInfo.st_dev, outInfo.st_ino);
        if (!input.empty()) {
            *error = "refusing to write " + options.output + ": it is " + input +
                     ", one of the application's files; give another output path";
            return false;
        }
    }

    if (options.fixedDate) SetDates(&root, options.date);

    OutputFile out;
    if (!out.Create(options.output, error) || !CopyPrefix(&out, prefixPath, prefixLength, error))
        return false;
    std::map<std::string, trust::Hash> contents;
    if (!WritePayload(root, &out, pool.get(), options.progress, error,
                      options.signer != nullptr ? &contents : nullptr))
        return false;

    // The marker, and a check that the runtime's search finds this one: a
    // copy of it in the last bytes of the database would be taken instead.
    unsigned char marker[kPayloadMarkerSize];
    AssemblePayloadMarker(marker);
    const bool written = out.Write(marker, sizeof marker);
    std::memset(marker, 0, sizeof marker);
    if (!written) {
        *error = out.error();
        return false;
    }
    const int64_t window = std::min<int64_t>(out.position(), kFirstTailWindow);
    std::vector<unsigned char> tail(size_t(window), 0);
    if (!out.ReadAt(out.position() - window, tail.data(), tail.size())) {
        *error = out.error();
        return false;
    }
    AssemblePayloadMarker(marker);
    const int32_t found = FindPattern(tail.data(), int32_t(window), marker, kPayloadMarkerSize);
    std::memset(marker, 0, sizeof marker);
    if (found != int32_t(window) - kPayloadMarkerSize) {
        *error =
            "the application's files hold the payload marker bytes, which would end up where the runtime "
            "looks for its payload";
        return false;
    }
    if (options.signer != nullptr && !AppendSignature(&out, prefixLength, contents, *options.signer, options.appVersion, error))
        return false;
    const mode_t mask = umask(0);
    umask(mask);
    // The tree is freed on another thread while the kit is synced to disk:
    // for a folder of many small files, freeing it node by node takes about
    // as long as the sync.
    std::thread freeing([tree = std::move(base)]() mutable { tree.reset(); });
    const bool committed = out.Commit(0777 & ~mask);
    freeing.join();
    if (!committed) {
        *error = out.error();
        return false;
    }
    return true;
}
