/*
 * Finds, as a breadth-first closure, the shared libraries that a set of ELF objects needs. Each
 * needed name is first checked against a table of glob patterns for libraries the kit leaves out.
 * Names that pass are then looked up along a folder list built from the object's rpath or runpath,
 * LD_LIBRARY_PATH, the loader configuration and the fixed system folders. A library that is found
 * is recorded and queued, so its own needs are followed in turn. A shared set of names means each
 * name is decided only once, for the first object that asks for it.
 */
#include "tools/wrap/shared_libraries.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "storage/payload_layout.h"
#include "tools/wrap/elf_file.h"

namespace {

// The exclusion list: libraries that a kit never carries, because every
// Linux system that can run the kit has them, and a second copy would be
// loaded beside the system's (two C libraries in one process do not work).
// Patterns are shell globs on the name the loader asks for.
struct SystemLibrary {
    const char *pattern;
    const char *reason;
};

const SystemLibrary kSystemLibraries[] = {
    {"libc.so.*", "the C library"},
    {"ld-linux*.so.*", "the dynamic loader"},
    {"ld64.so.*", "the dynamic loader"},
    {"libm.so.*", "part of the C library (mathematics)"},
    {"libmvec.so.*", "part of the C library (vector mathematics)"},
    {"libdl.so.*", "part of the C library (dynamic loading)"},
    {"libpthread.so.*", "part of the C library (threads)"},
    {"librt.so.*", "part of the C library (real-time extensions)"},
    {"libutil.so.*", "part of the C library (terminal utilities)"},
    {"libresolv.so.*", "part of the C library (name resolution)"},
    {"libanl.so.*", "part of the C library (asynchronous name lookup)"},
    {"libnss_*.so.*", "part of the C library (name service modules)"},
    {"libthread_db.so.*", "part of the C library (thread debugging)"},
    {"libgcc_s.so.*", "the compiler's run-time support, present wherever C++ or threads run"},
    {"libstdc++.so.*", "the C++ library, present on every system with a C++ program"},
    {"libX11.so.*", "X11: a desktop has it (and a display needs the system's own)"},
    {"libX11-xcb.so.*", "X11: a desktop has it"},
    {"libX[a-z]*.so.*", "an X11 extension library: a desktop has it"},
    {"libxcb*.so.*", "X11's protocol library: a desktop has it"},
    {"libfontconfig.so.*", "fonts: a desktop has it, configured for its own fonts"},
    {"libfreetype.so.*", "fonts: a desktop has it"},
    {"libtcl8.*.so*", "the runtime is Tcl itself; a second Tcl library would be a second interpreter"},
    {"libtk8.*.so*", "the graphical runtime is Tk itself; a second Tk library would be a second toolkit"},
};

// The folders the loader searches after the paths of the object and of
// the environment: those of its configuration (/etc/ld.so.conf and the
// files it includes), then the built-in ones.
void ReadLoaderConfig(const std::string &path, int depth, std::vector<std::string> *dirs) {
    // Recursion stops after nine levels of includes, so a configuration that includes itself still
    // ends.
    if (depth > 8) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Everything from '#' onward is a comment. The rest is trimmed of spaces and tabs, and
        // blank lines are skipped.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        // "include" counts only when a space or tab follows it, so a folder line is never mistaken
        // for one. Any other line that does not start with '/' is ignored.
        if (line.rfind("include", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
            std::string pattern = line.substr(line.find_first_not_of(" \t", 7));
            if (pattern[0] != '/') pattern = path.substr(0, path.find_last_of('/') + 1) + pattern;
            glob_t found;
            if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
                for (size_t i = 0; i < found.gl_pathc; ++i)
                    ReadLoaderConfig(found.gl_pathv[i], depth + 1, dirs);
            }
            globfree(&found);
        } else if (line[0] == '/') {
            dirs->push_back(line);
        }
    }
}

const std::vector<std::string> &ConfiguredFolders() {
    // The configuration is read once, on first use, and the same list is returned from then on.
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> result;
        ReadLoaderConfig("/etc/ld.so.conf", 0, &result);
        return result;
    }();
    return dirs;
}

std::vector<std::string> SplitPath(const std::string &list, const std::string &origin) {
    std::vector<std::string> result;
    size_t start = 0;
    // The loop uses <= so that a trailing ':' and the empty string still produce one final, empty
    // piece. That piece is then dropped. For example, "$ORIGIN/../lib::/opt" with origin "/a/b"
    // yields "/a/b/../lib" and "/opt".
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        // Both spellings are replaced everywhere in the piece by the folder of the object that
        // needs the library.
        for (const char *token : {"${ORIGIN}", "$ORIGIN"}) {
            for (size_t at = dir.find(token); at != std::string::npos; at = dir.find(token))
                dir.replace(at, std::char_traits<char>::length(token), origin);
        }
        if (!dir.empty()) result.push_back(dir);
        start = end + 1;
    }
    return result;
}

std::string Folder(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    // "lib.so" gives ".", "/x" gives "/", and "/a/b/c" gives "/a/b".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFile(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where the loader would find name for an object of this kind; "" when
// nowhere. Files of another class or machine are passed over, as the
// loader passes them over.
std::string Locate(const std::string &name, const std::string &objectPath, const ElfInfo &object) {
    std::vector<std::string> dirs;
    const std::string origin = Folder(objectPath);
    // The rpath counts only when there is no runpath. When it counts, it comes before
    // LD_LIBRARY_PATH; the runpath, when present, comes after it.
    if (object.runpath.empty()) {
        for (std::string &d : SplitPath(object.rpath, origin))
            dirs.push_back(std::move(d));
    }
    if (const char *env = std::getenv("LD_LIBRARY_PATH")) {
        for (std::string &d : SplitPath(env, origin))
            dirs.push_back(std::move(d));
    }
    for (std::string &d : SplitPath(object.runpath, origin))
        dirs.push_back(std::move(d));
    for (const std::string &d : ConfiguredFolders())
        dirs.push_back(d);
    // The 64-bit folders are added only for 64-bit objects, ahead of /lib and /usr/lib.
    if (object.bits == 64) {
        dirs.insert(dirs.end(), {"/lib64", "/usr/lib64"});
    }
    dirs.insert(dirs.end(), {"/lib", "/usr/lib"});
    // The first regular file whose ELF header reads and matches the object's kind wins. Unreadable
    // files and files of another kind are skipped, and the search goes on.
    for (const std::string &dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (!IsFile(candidate)) continue;
        ElfInfo info;
        std::string ignored;
        if (ReadElf(candidate, &info, &ignored) && info.SameKind(object)) return candidate;
    }
    return std::string();
}

}  // namespace

const char *SystemLibraryReason(const std::string &name) {
    for (const SystemLibrary &library : kSystemLibraries) {
        // Patterns are tried in table order and the first match gives the reason. For example,
        // "libXext.so.6" matches "libX[a-z]*.so.*".
        if (fnmatch(library.pattern, name.c_str(), 0) == 0) return library.reason;
    }
    return nullptr;
}

bool FindSharedLibraries(const std::vector<KitObject> &objects, const std::vector<std::string> &allowMissing,
                         LibraryClosure *closure, std::string *error) {
    struct Work {
        std::string hostPath, kitPath;
        bool withFolder;
    };
    std::vector<Work> queue;
    for (const KitObject &object : objects)
        queue.push_back({object.hostPath, object.kitPath, object.withFolder});
    std::set<std::string> seen;  // names taken, excluded or missing
    // The loop uses an index rather than iterators because the queue grows during the loop. Each
    // library that is found is appended and reached later in the same loop.
    for (size_t next = 0; next < queue.size(); ++next) {
        // This is a copy, not a reference, because push_back below may reallocate the queue.
        const Work work = queue[next];
        ElfInfo info;
        // Any queued file whose ELF cannot be read stops the whole search, with ReadElf's message.
        if (!ReadElf(work.hostPath, &info, error)) return false;
        for (const std::string &name : info.needed) {
            // Beside the object in a folder that goes into the kit whole:
            // the kit has it where the loader looks first.
            if (work.withFolder && name.find('/') == std::string::npos &&
                IsFile(Folder(work.hostPath) + "/" + name)) {
                continue;
            }
            // A name already taken, excluded or allowed missing is passed over. Because of this,
            // neededBy always names the first object that needed it. The check comes after the
            // beside-the-object test, so a library that lies beside one object is still looked up
            // for the others.
            if (!seen.insert(name).second) continue;
            if (const char *reason = SystemLibraryReason(name)) {
                closure->excluded.push_back({name, reason, work.kitPath});
                continue;
            }
            // A name without '/' is searched for. A name with '/' is used as the path itself if it
            // is a regular file.
            const std::string found = name.find('/') == std::string::npos ? Locate(name, work.hostPath, info)
                                      : IsFile(name)                      ? name
                                                                          : std::string();
            if (found.empty()) {
                if (std::find(allowMissing.begin(), allowMissing.end(), name) != allowMissing.end()) {
                    closure->missing.push_back({name, "allowed missing", work.kitPath});
                    continue;
                }
                *error = name + ", which " + work.kitPath + " needs, is not on this machine for " +
                         ElfMachineName(info.machine) + " (install it, or give --allow-missing " + name +
                         ", or --no-libs)";
                return false;
            }
            // The kit keeps only the last path component. For example, a needed
            // "/opt/x/libfoo.so.1" is stored under kSharedLibraryFolder as "libfoo.so.1".
            const std::string base = name.substr(name.find_last_of('/') + 1);
            closure->taken.push_back({base, found, work.kitPath});
            // Libraries that are found are queued without their folder, so only their own needed
            // names are followed and nothing beside them is skipped.
            queue.push_back({found, std::string(payload::kSharedLibraryFolder) + "/" + base, false});
        }
    }
    return true;
}
