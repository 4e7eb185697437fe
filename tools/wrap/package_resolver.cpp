// One unit though it is long: the Resolver's steps (collect what the base
// kit and the application provide and require, probe, place each folder or
// module, rewrite indexes, find libraries) run in that order over one
// shared state (the requests, what the probe found, the units), and each
// reads what the one before it left. Split apart they would hand that
// state across files without any of them being usable alone; the path and
// script helpers at the top serve only these steps. What is of use on its
// own already lives apart: the probe (package_probe), the reading of
// scripts (package_commands) and of libraries (shared_libraries).
#include "tools/wrap/package_resolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <zlib.h>

#include "storage/payload_layout.h"
#include "tools/wrap/elf_file.h"
#include "tools/wrap/host_scan.h"
#include "tools/wrap/kit_reader.h"
#include "tools/wrap/package_commands.h"
#include "tools/wrap/package_probe.h"

namespace {

// Packages every kit has without a file of the base kit declaring them:
// the interpreter's own, those linked into every varnex runtime
// (kit/static_packages.cpp), and Tcl's own packages of Windows, which a
// script requires only on that platform.
struct BuiltinPackage {
    const char *name;
    const char *where;
};
// Run copies these into baseProvided_ before it scans the tree. Because emplace keeps the first
// entry, these descriptions win over any base-kit index that declares the same name.
const BuiltinPackage kBuiltinPackages[] = {
    {"Tcl", "Tcl itself"},
    {"TclOO", "Tcl itself"},
    {"tcl::oo", "Tcl itself"},
    {"tcl::tommath", "Tcl itself"},
    {"zlib", "Tcl itself"},
    {"Mk4tcl", "built into the runtime"},
    {"varnexpath", "built into the runtime"},
    {"rechan", "built into the runtime"},
    {"vfs", "built into the runtime"},
    {"kitfs", "built into the runtime"},
    {"registry", "Tcl's own on Windows only"},
    {"dde", "Tcl's own on Windows only"},
};

// The names Tk provides; a kit has them exactly when its base kit has Tk.
const char *const kTkPackages[] = {"Tk", "Ttk", "tile"};

// The match is exact and case-sensitive. A require of one of these names never becomes a request;
// AddRequirement hands it to NoteTk instead.
bool IsTkPackage(const std::string &name) {
    return std::find(std::begin(kTkPackages), std::end(kTkPackages), name) != std::end(kTkPackages);
}

// Gives the parent of a slash path: "a/b/c" gives "a/b", "/x" gives "/", and a name with no slash
// gives ".".
std::string Folder(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0 and the whole string comes back, so "x.tm" gives "x.tm".
std::string Tail(const std::string &path) {
    return path.substr(path.find_last_of('/') + 1);
}

// True only for strict descendants: "/a/b" is within "/a", but "/a" itself and "/ab" are not,
// since the character after the prefix must be a slash. The root is a special case because "/"
// followed by another slash never occurs.
bool Within(const std::string &path, const std::string &folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Reads the whole file as raw bytes. It returns false only when the file cannot be opened.
bool ReadHostFile(const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *text = bytes.str();
    return true;
}

// The text of a file of the tree, from the host or from the base kit.
bool FileText(const TreeFile &file, std::string *text) {
    // A host file is read from disk. A base-kit file goes through Uncompressed, whose callback
    // appends each chunk it is handed. The reason text in why is dropped, so the caller sees only
    // false.
    if (file.FromHost()) return ReadHostFile(file.hostPath, text);
    text->clear();
    std::string why;
    return Uncompressed(
        file.stored, file.size,
        [text](const unsigned char *bytes, size_t n) {
            text->append(reinterpret_cast<const char *>(bytes), n);
            return true;
        },
        &why);
}

// Scripts of the application that its requires are read from: Tcl files
// by their extension, and files without one that start with "#!".
bool IsScript(const std::string &name, const TreeFile &file) {
    const size_t dot = name.find_last_of('.');
    // A name with any other extension is never a script, even if it starts with "#!". Only names
    // with no dot past the first character reach the "#!" test, so ".tclrc" is tested but "X.TCL"
    // is refused.
    if (dot != std::string::npos && dot > 0) {
        const std::string extension = name.substr(dot);
        return extension == ".tcl" || extension == ".tm" || extension == ".tk";
    }
    // Bytes already held in memory are checked directly. Otherwise the first two bytes are read
    // from the host path, and a file that is shorter or cannot be read is not a script.
    if (file.hostBytes != nullptr) return file.hostBytes->compare(0, 2, "#!") == 0;
    std::ifstream in(file.hostPath, std::ios::binary);
    char start[2] = {0, 0};
    in.read(start, 2);
    return in.gcount() == 2 && start[0] == '#' && start[1] == '!';
}

// A module's package name and version from its path below a module root
// (platform/shell-1.1.4.tm: platform::shell 1.1.4); false for a name that
// is not a module's.
bool ModuleName(const std::string &relative, std::string *name, std::string *version) {
    // Requires at least one character before ".tm". For example, "platform/shell-1.1.4.tm" gives
    // the stem "platform/shell-1.1.4"; its last dash comes before "1", so version is "1.1.4" and
    // name is "platform::shell".
    if (relative.size() < 4 || relative.compare(relative.size() - 3, 3, ".tm") != 0) return false;
    const std::string stem = relative.substr(0, relative.size() - 3);
    const size_t dash = stem.find_last_of('-');
    // Refuses a stem with no dash, a dash at the end, or a version that does not start with a
    // digit. It also refuses a dash that belongs to a folder name: "a-1/b.tm" has a slash after
    // its last dash.
    if (dash == std::string::npos || dash + 1 >= stem.size() || !isdigit(uint8_t(stem[dash + 1])) ||
        stem.find('/', dash) != std::string::npos) {
        return false;
    }
    *version = stem.substr(dash + 1);
    name->clear();
    // Each slash of the folder part becomes "::", so the folders below the module root form the
    // namespace of the name.
    for (const char c : stem.substr(0, dash)) {
        if (c == '/') {
            *name += "::";
        } else {
            *name += c;
        }
    }
    // A stem such as "-1.0" leaves the name empty, and that is refused.
    return !name->empty();
}

// The module root of a path in a kit or an application folder: the folder
// after ".../tcl8/8.x" or ".../tcl8/site-tcl", or ".../tcl8" for Tcl's
// own modules; otherwise the module's own folder.
std::string ModuleRelative(const std::string &path) {
    // rfind takes the last "tcl8/", and the check before it requires a whole path component, so
    // "mytcl8/" does not match. "lib/tcl8/8.6/http-2.9.tm" gives "http-2.9.tm", and
    // "lib/tcl8/site-tcl/a/b-1.tm" gives "a/b-1.tm".
    const size_t at = path.rfind("tcl8/");
    if (at != std::string::npos && (at == 0 || path[at - 1] == '/')) {
        std::string rest = path.substr(at + 5);
        const size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            const std::string first = rest.substr(0, slash);
            // A bare "8." folder is not taken as a version folder. "lib/tcl8/foo/x-1.tm" keeps
            // "foo/x-1.tm", as it would be under Tcl's own module root.
            if (first == "site-tcl" || (first.size() > 2 && first.compare(0, 2, "8.") == 0))
                return rest.substr(slash + 1);
        }
        return rest;
    }
    // With no tcl8 component, the module's name comes from its file name alone.
    return Tail(path);
}

// Quotes text as one word of a Tcl script.
std::string TclWord(const std::string &text) {
    // Tries three forms in order. The text stays bare when every character is in the safe set,
    // which never holds for empty text. It is braced when its braces balance. Otherwise it is
    // escaped with backslashes.
    bool plain = !text.empty();
    for (const char c : text) {
        if (!(isalnum(uint8_t(c)) || c == '.' || c == '_' || c == '-' || c == ':' || c == '/' || c == '+'))
            plain = false;
    }
    if (plain) return text;
    int depth = 0;
    // A trailing backslash would escape the closing brace. In the scan, a backslash skips the next
    // character, so "\{" does not count. A "}" that takes depth below zero, or any "{" left
    // unclosed, rules out braces. So "a b" becomes "{a b}" but "a}" becomes "a\}".
    bool braceable = text.empty() || text.back() != '\\';
    for (size_t i = 0; i < text.size() && braceable; ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}' && --depth < 0) {
            braceable = false;
        }
    }
    if (braceable && depth == 0) return "{" + text + "}";
    std::string word;
    for (const char c : text) {
        // Newline, tab and carriage return become \n, \t and \r escapes, which Tcl reads back as
        // those characters. Space, quote, semicolon, brackets, braces, dollar and backslash get a
        // backslash, so none of them can start a substitution or end the word.
        if (c == '\n') {
            word += "\\n";
        } else if (c == '\t') {
            word += "\\t";
        } else if (c == '\r') {
            word += "\\r";
        } else {
            if (std::string_view("\\{}[]$\"; ").find(c) != std::string_view::npos) word += '\\';
            word += c;
        }
    }
    return word;
}

// The absolute paths that a script names as whole words (delimited by
// blanks, semicolons, brackets, braces or quotes), with their offsets.
std::vector<std::pair<size_t, std::string>> PathWords(const std::string &script) {
    // Splits only on the delimiter set, with no Tcl parsing. "source /opt/p/a.tcl" yields {7,
    // "/opt/p/a.tcl"}, while "[file join $dir a.tcl]" yields no path. "$" and backslash are not
    // delimiters, so "/x$y" is one word. RewriteIndexes relies on the offsets pointing into this
    // same script when it replaces words in place.
    std::vector<std::pair<size_t, std::string>> words;
    const std::string_view delimiters(" \t\r\n;[]{}\"");
    size_t i = 0;
    while (i < script.size()) {
        if (delimiters.find(script[i]) != std::string_view::npos) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < script.size() && delimiters.find(script[i]) == std::string_view::npos)
            ++i;
        if (script[start] == '/') words.emplace_back(start, script.substr(start, i - start));
    }
    return words;
}

// stat follows symlinks, so a link to a regular file counts. Folders and missing paths do not.
bool IsRegularFile(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One folder or module file that goes into the kit, with the packages it
// brings.
struct Unit {
    // True for a lone .tm file; false for a folder taken with its pkgIndex.tcl.
    bool module = false;
    std::string source;  // folder or .tm file
    std::string index;   // the pkgIndex.tcl (folders)
    // Set by PlaceUnit to "lib/<name>" for a folder or "lib/tcl8/<version>/<relative>" for a
    // module.
    std::string kitPath;
    // Copied from the first package that made this unit. When true, that package came from a load
    // that needed a refused package, so its requires were read from its files.
    bool readNotLoaded = false;
    // Filled by RewriteIndexes: each host file outside the folder that the index names, paired
    // with the name it gets inside the folder.
    std::vector<std::pair<std::string, std::string>> outside;
    // Holds the rewritten pkgIndex.tcl text. It stays empty when the index names nothing outside
    // its folder.
    std::string madeIndex;
};

// Run calls the steps in a fixed order and each one reads what the ones before it filled.
// BuildUnits needs found_ and the probe's paths, RewriteIndexes needs units_, and FindLibraries
// needs each unit's kitPath and outside list.
class Resolver {
public:
    Resolver(const TreeDir &root, const PackageOptions &options, Resolution *resolution, std::string *error)
        : root_(root), options_(options), resolution_(resolution), error_(error) {}

    bool Run();

private:
    // One package to look for. requests_ only grows, and requested_ keeps it to one request per
    // name.
    struct Request {
        std::string name;
        std::vector<std::string> versions;
        bool exact = false;
        bool optional = false;  // missing is a note, not an error
        // A place shown in notes and errors, such as "lib/app/main.tcl:12", "--package tdom" or
        // "package foo (...)".
        std::string requiredBy;
    };

    // What the probe learned of a package that it saw provided or still loading. An origin of
    // kNone means no index or module of its own declared it.
    struct Found {
        std::string version;
        std::string requiredBy;
        ProbeOrigin origin;
        // Set for packages from the probe's pending list, which never finished loading.
        bool readNotLoaded = false;
    };

    // Stores the message and returns false, so a step can end with "return Fail(...)".
    bool Fail(const std::string &message) {
        *error_ = message;
        return false;
    }
    // A name given in options_.allowMissing turns a missing or failing required package into a
    // note.
    bool AllowedMissing(const std::string &name) const {
        return std::find(options_.allowMissing.begin(), options_.allowMissing.end(), name) !=
               options_.allowMissing.end();
    }

    void CollectProvided(const TreeDir &dir, const std::string &path);
    void CollectRequests(const TreeDir &dir, const std::string &path, bool bundled);
    void AddRequirement(const PackageRequirement &requirement, const std::string &where);
    void NoteTk(const std::string &requiredBy, bool optional);
    bool Probe();
    bool HandleResult(const Request &request, const ProbeResult &result);
    bool ReadUnitRequirements(const Found &found, const std::string &name);
    bool BuildUnits();
    bool PlaceUnit(Unit *unit);
    bool RewriteIndexes();
    bool FindLibraries();

    const TreeDir &root_;
    const PackageOptions &options_;
    Resolution *resolution_;
    std::string *error_;

    // Filled first from kBuiltinPackages, then from the base kit's indexes and modules, then with
    // the Tk names when the base kit has Tk.
    std::map<std::string, std::string> baseProvided_;  // name -> where
    // Holds names declared by host files of the tree. A name given with --package is erased here
    // so that it goes to the probe.
    std::map<std::string, std::string> appProvided_;   // name -> index or module
    std::vector<Request> requests_;
    std::set<std::string> requested_;
    // Kept sorted by name. foundOrder_ keeps the order of recording, and BuildUnits follows that
    // order, so packages and units are listed in the order they were first seen.
    std::map<std::string, Found> found_;  // packages the probe saw provided or loading
    std::vector<std::string> foundOrder_;
    // Collects the sourced and loaded files reported by every probe request, in request order.
    std::vector<ProbeFile> files_;
    PackageProbe probe_;
    // The child starts lazily, at the first request that neither the base kit nor the application
    // covers, so a kit that needs nothing else never runs tclsh.
    bool probeStarted_ = false;
    std::vector<Unit> units_;
    // Lists the lib folder names PlaceUnit has handed out, so two units never get the same folder.
    std::set<std::string> usedLibNames_;
};

// Recurses with path as a prefix that ends in "/", so every where-text is a path relative to the
// tree root.
void Resolver::CollectProvided(const TreeDir &dir, const std::string &path) {
    for (const auto &[name, file] : dir.files) {
        // Only indexes and modules provide packages.
        const bool index = name == "pkgIndex.tcl";
        if (!index && (name.size() < 3 || name.compare(name.size() - 3, 3, ".tm") != 0)) continue;
        // Host files belong to the application and the rest come from the base kit. Base entries
        // get a fixed text; application entries get the file's tree path.
        auto &provided = file.FromHost() ? appProvided_ : baseProvided_;
        const std::string where = file.FromHost() ? path + name : "in the base kit";
        if (index) {
            std::string text;
            // An index that cannot be read is skipped without a note.
            if (!FileText(file, &text)) continue;
            for (const PackageCommand &command : FindPackageCommands(text)) {
                // Only ifneeded commands with a literal name count. A name built at run time, such
                // as "$pkg", cannot be known here.
                if (command.verb == "ifneeded" && !command.args.empty() && command.args[0].literal)
                    provided.emplace(command.args[0].text, where);
            }
        } else {
            std::string module, version;
            // The name comes from the relative module path, so "lib/tcl8/8.6/http-2.9.tm" provides
            // http.
            if (ModuleName(ModuleRelative(path + name), &module, &version)) provided.emplace(module, where);
        }
    }
    for (const auto &[name, sub] : dir.dirs)
        CollectProvided(sub, path + name + "/");
}

// The first requirer wins, except that a required one replaces an optional one. Optional A
// followed by required B records B; required A followed by anything keeps A.
void Resolver::NoteTk(const std::string &requiredBy, bool optional) {
    if (resolution_->tkRequiredBy.empty() || (resolution_->tkOptional && !optional)) {
        resolution_->tkRequiredBy = requiredBy;
        resolution_->tkOptional = optional;
    }
}

// For a name already requested, only the optional flag can change. The versions and exactness of
// later requires are dropped. requiredBy moves only when a required require upgrades an optional
// request.
void Resolver::AddRequirement(const PackageRequirement &requirement, const std::string &where) {
    const std::string &name = requirement.name;
    if (IsTkPackage(name)) {
        NoteTk(where, requirement.optional);
        return;
    }
    if (requested_.count(name) != 0) {
        // A later non-optional require makes an optional one required.
        for (Request &request : requests_) {
            if (request.name == name && request.optional && !requirement.optional) {
                request.optional = false;
                request.requiredBy = where;
            }
        }
        return;
    }
    requested_.insert(name);
    // New names go at the end of requests_. Probe's loop picks them up even when they are added
    // while it runs.
    requests_.push_back({name, requirement.versions, requirement.exact, requirement.optional, where});
}

// The requires of the application's scripts. Those of the packages it
// bundles (folders with an index, modules) are found too, but a missing
// one is only a note: such code often requires a package only on another
// platform or Tcl version.
void Resolver::CollectRequests(const TreeDir &dir, const std::string &path, bool bundled) {
    const auto index = dir.files.find("pkgIndex.tcl");
    // Once a folder has a host pkgIndex.tcl, bundled is passed down the recursion and stays true
    // for everything below it.
    bundled = bundled || (index != dir.files.end() && index->second.FromHost());
    for (const auto &[name, file] : dir.files) {
        // Only host files are read. The base kit's own scripts are never scanned for requires.
        if (!file.FromHost() || !IsScript(name, file)) continue;
        // A null result from ReadHostBytes skips the file.
        const std::shared_ptr<const std::string> text = ReadHostBytes(file);
        if (text == nullptr) continue;
        const bool module = name.size() > 3 && name.compare(name.size() - 3, 3, ".tm") == 0;
        for (const PackageCommand &command : FindPackageCommands(*text)) {
            PackageRequirement requirement;
            if (!RequirementOf(command, &requirement)) continue;
            requirement.optional = requirement.optional || bundled || module;
            // The where-text is the tree path and the line of the require, such as
            // "lib/app/main.tcl:12".
            AddRequirement(requirement, path + name + ":" + std::to_string(requirement.line));
        }
    }
    for (const auto &[name, sub] : dir.dirs)
        CollectRequests(sub, path + name + "/", bundled);
}

// Fills the provided maps before collecting requests, so that Probe can tell known names from
// names it must search for.
bool Resolver::Run() {
    for (const BuiltinPackage &builtin : kBuiltinPackages)
        baseProvided_.emplace(builtin.name, builtin.where);
    CollectProvided(root_, "");
    // baseHasTk depends only on a base-kit index or module declaring "Tk", since kBuiltinPackages
    // has no Tk entry.
    resolution_->baseHasTk = baseProvided_.count("Tk") != 0;
    if (resolution_->baseHasTk) {
        for (const char *name : kTkPackages)
            baseProvided_.emplace(name, "in the base kit");
    }
    // Without the automatic option, only the --package names are requested.
    if (options_.automatic) CollectRequests(root_, "", false);
    for (const std::string &option : options_.packages) {
        PackageRequirement requirement;
        // "tdom=0.9" gives name "tdom" and version "0.9". Without "=", substr(0, npos) keeps the
        // whole option and no version is added.
        const size_t equals = option.find('=');
        requirement.name = option.substr(0, equals);
        if (equals != std::string::npos) requirement.versions.push_back(option.substr(equals + 1));
        // Named on the command line: the user's choice, even where the
        // application folder has a package of that name.
        appProvided_.erase(requirement.name);
        AddRequirement(requirement, "--package " + option);
    }
    // Short-circuits: a failing step has set *error_, and the steps after it do not run.
    return Probe() && BuildUnits() && RewriteIndexes() && FindLibraries();
}

bool Resolver::Probe() {
    // Uses an index rather than an iterator because HandleResult can append to requests_ through
    // ReadUnitRequirements. Requests added that way are probed in the same pass.
    for (size_t next = 0; next < requests_.size(); ++next) {
        // A copy, because push_back during HandleResult may reallocate requests_ and leave a
        // reference dangling.
        const Request request = requests_[next];
        // A package already seen provided while an earlier request loaded is not asked for again.
        if (found_.count(request.name) != 0) continue;
        if (baseProvided_.count(request.name) != 0) {
            resolution_->known.push_back({request.name, baseProvided_[request.name], request.requiredBy});
            continue;
        }
        if (appProvided_.count(request.name) != 0) {
            resolution_->known.push_back(
                {request.name, "in the application folder (" + appProvided_[request.name] + ")", request.requiredBy});
            continue;
        }
        if (!probeStarted_) {
            std::vector<std::string> refused(std::begin(kTkPackages), std::end(kTkPackages));
            std::string why;
            // A failure to start is fatal only for a required request. probeStarted_ stays false
            // after a failure, so each later request tries Start again.
            if (!probe_.Start(options_.tclsh, refused, options_.loadTimeout, &why)) {
                if (request.optional || AllowedMissing(request.name)) {
                    resolution_->notes.push_back("leaving out package " + request.name + " (" +
                                                 request.requiredBy + "): " + why);
                    continue;
                }
                return Fail("package " + request.name + " (required by " + request.requiredBy +
                            ") is not in the application folder or the base kit, and varnex-wrap cannot look "
                            "for it in an installed Tcl: " +
                            why);
            }
            probeStarted_ = true;
        }
        ProbeResult result;
        // When Require itself fails because the child ended, failed or timed out, the run stops
        // even for an optional request. Require fills *error_, which is then prefixed with the
        // package.
        if (!probe_.Require(request.name, request.versions, request.exact, &result, error_)) {
            *error_ = "package " + request.name + " (required by " + request.requiredBy + "): " + *error_;
            return false;
        }
        if (!HandleResult(request, result)) return false;
    }
    return true;
}

bool Resolver::HandleResult(const Request &request, const ProbeResult &result) {
    // Who required each package first, as the loading showed.
    std::map<std::string, std::string> requirer;
    // emplace keeps the first parent seen for each child. An empty parent stands for the request
    // itself.
    for (const auto &[parent, child] : result.requirements) {
        requirer.emplace(child, parent.empty() ? request.requiredBy : "package " + parent);
        // Tk met while loading counts as optional here. A load that needed a refused package
        // records it as required further down.
        if (IsTkPackage(child)) NoteTk(parent.empty() ? request.requiredBy : "package " + parent, true);
    }
    // The first record of a name wins across all requests, since found_ persists for the whole
    // run.
    auto record = [&](const ProbeProvided &p, bool readNotLoaded) {
        if (found_.count(p.name) != 0) return;
        Found found;
        found.version = p.version;
        found.origin = p.origin;
        found.readNotLoaded = readNotLoaded;
        found.requiredBy = requirer.count(p.name) != 0 ? requirer[p.name] : request.requiredBy;
        found_[p.name] = found;
        foundOrder_.push_back(p.name);
    };
    // In the order they were first required (the child lists what got
    // provided in no particular order).
    std::map<std::string, size_t> firstRequired;
    // A child's rank is the number of distinct children seen before it. The pairs {"",a}, {a,b},
    // {"",a} give a 0 and b 1.
    for (const auto &[parent, child] : result.requirements)
        firstRequired.emplace(child, firstRequired.size());
    std::vector<ProbeProvided> provided = result.provided;
    // Names that were never required sort last, with SIZE_MAX, and ties go by name so the order is
    // the same on every run.
    std::stable_sort(provided.begin(), provided.end(), [&](const ProbeProvided &a, const ProbeProvided &b) {
        const size_t ra = firstRequired.count(a.name) ? firstRequired[a.name] : SIZE_MAX;
        const size_t rb = firstRequired.count(b.name) ? firstRequired[b.name] : SIZE_MAX;
        return ra != rb ? ra < rb : a.name < b.name;
    });
    for (const ProbeProvided &p : provided)
        record(p, false);
    // Pending packages are recorded after provided ones. A name that appears in both keeps its
    // provided record, with readNotLoaded false.
    for (const ProbeProvided &p : result.pending)
        record(p, true);
    files_.insert(files_.end(), result.files.begin(), result.files.end());

    switch (result.status) {
    case ProbeResult::kLoaded: return true;
    case ProbeResult::kNeedsRefused: {
        // Loading needs Tk: the packages that were loading go in whole, and
        // their files tell what else they require.
        const std::string innermost = result.refusedStack.empty() ? request.name : result.refusedStack.back();
        NoteTk("package " + innermost, false);
        for (const std::string &name : result.refusedStack) {
            auto it = found_.find(name);
            // Only names recorded from the pending list are read from their files. A stack name
            // already recorded as loaded is skipped.
            if (it != found_.end() && it->second.readNotLoaded && !ReadUnitRequirements(it->second, name))
                return false;
        }
        return true;
    }
    case ProbeResult::kMissing:
    case ProbeResult::kFailed: break;
    }
    const std::string what = result.status == ProbeResult::kMissing
                                  ? "is not in the application folder, the base kit or this machine's Tcl"
                                  : "fails to load on this machine: " + result.message;
    // An optional or allowed package becomes a note, and probing goes on with the next request.
    if (request.optional || AllowedMissing(request.name)) {
        resolution_->notes.push_back("leaving out package " + request.name + " (" + request.requiredBy +
                                     "): it " + what);
        return true;
    }
    return Fail("package " + request.name + " (required by " + request.requiredBy + ") " + what +
                " (give --allow-missing " + request.name + " to make the kit without it)");
}

// What a package whose loading needs Tk requires, from the text of its
// files; the packages its own indexes declare are its own.
bool Resolver::ReadUnitRequirements(const Found &found, const std::string &name) {
    std::vector<std::string> scripts;
    std::set<std::string> own;
    if (found.origin.kind == ProbeOrigin::kModule) {
        scripts.push_back(found.origin.path);
    } else if (found.origin.kind == ProbeOrigin::kIndex) {
        // Scans the index's folder, following links outside it, and collects the host path of
        // every script. If the scan fails, scripts stay empty and nothing is read.
        std::function<void(const std::string &)> walk = [&](const std::string &folder) {
            TreeDir tree;
            std::vector<std::string> notes;
            std::string ignored;
            ScanOptions options;
            options.followOutside = true;
            if (!ScanFolder(folder, options, &tree, &notes, &ignored)) return;
            std::function<void(const TreeDir &)> visit = [&](const TreeDir &dir) {
                for (const auto &[file, entry] : dir.files) {
                    if (IsScript(file, entry)) scripts.push_back(entry.hostPath);
                }
                for (const auto &[sub, entry] : dir.dirs)
                    visit(entry);
            };
            visit(tree);
        };
        walk(Folder(found.origin.path));
    }
    // The first pass marks every literal ifneeded name in these files as the unit's own, so that
    // requires between sibling packages of one folder do not become requests.
    for (const std::string &script : scripts) {
        std::string text;
        if (!ReadHostFile(script, &text)) continue;
        for (const PackageCommand &command : FindPackageCommands(text)) {
            if (command.verb == "ifneeded" && !command.args.empty() && command.args[0].literal)
                own.insert(command.args[0].text);
        }
    }
    // The package counts as its own even when its files declare nothing, as with a module.
    own.insert(name);
    // The second pass reads each file again. A file that cannot be read is skipped in both passes.
    for (const std::string &script : scripts) {
        std::string text;
        if (!ReadHostFile(script, &text)) continue;
        for (const PackageCommand &command : FindPackageCommands(text)) {
            PackageRequirement requirement;
            if (!RequirementOf(command, &requirement) || own.count(requirement.name) != 0) continue;
            // Read, not seen loading: what cannot be found is left out
            // with a note.
            requirement.optional = requirement.optional || !IsTkPackage(requirement.name);
            // The where-text looks like "package foo (/opt/foo/foo.tcl:3)".
            AddRequirement(requirement, "package " + name + " (" + script + ":" + std::to_string(command.line) + ")");
        }
    }
    return true;
}

bool Resolver::BuildUnits() {
    // Folders Tcl searches for packages: never taken whole.
    std::set<std::string> roots(probe_.autoPath().begin(), probe_.autoPath().end());
    roots.insert(probe_.modulePath().begin(), probe_.modulePath().end());
    roots.insert("/");
    std::map<std::string, size_t> unitOf;  // source -> index in units_
    for (const std::string &name : foundOrder_) {
        const Found &found = found_[name];
        // A base-kit or application package that was seen only as a dependency of a probed package
        // is not copied.
        if (baseProvided_.count(name) != 0) {
            continue;
        }
        if (appProvided_.count(name) != 0) continue;
        if (found.origin.kind == ProbeOrigin::kNone) {
            // Provided by the files of the package that loaded it.
            continue;
        }
        Unit unit;
        unit.module = found.origin.kind == ProbeOrigin::kModule;
        unit.source = unit.module ? found.origin.path : Folder(found.origin.path);
        unit.index = unit.module ? std::string() : found.origin.path;
        if (!probe_.library().empty() &&
            (unit.source == probe_.library() || Within(unit.source, probe_.library()))) {
            continue;  // Tcl's own library, which every kit has
        }
        // An index directly in a root, such as "/pkgIndex.tcl" whose folder is "/", stops the run.
        if (!unit.module && roots.count(unit.source) != 0) {
            return Fail("package " + name + " is declared by " + found.origin.path + ", directly in " +
                        unit.source + ", a folder Tcl searches for packages: varnex-wrap takes a package's own "
                        "folder, not such a folder; copy the package's files into the application's lib folder");
        }
        // Several packages declared by one index share one unit. Its readNotLoaded value and its
        // place come from the first of them.
        auto it = unitOf.find(unit.source);
        if (it == unitOf.end()) {
            unit.readNotLoaded = found.readNotLoaded;
            if (!PlaceUnit(&unit)) return false;
            it = unitOf.emplace(unit.source, units_.size()).first;
            units_.push_back(unit);
        }
        // Each package gets its own TakenPackage, pointing at the shared unit's source and
        // kitPath.
        TakenPackage taken;
        taken.name = name;
        taken.version = found.version;
        taken.source = units_[it->second].source;
        taken.kitPath = units_[it->second].kitPath;
        taken.requiredBy = found.requiredBy;
        taken.module = units_[it->second].module;
        taken.readNotLoaded = found.readNotLoaded;
        resolution_->packages.push_back(taken);
    }
    return true;
}

// Chooses where a unit goes: a folder as lib/ and its name (another name
// where the kit has that one already), a module below the kit's module
// folder that matches its own.
bool Resolver::PlaceUnit(Unit *unit) {
    if (unit->module) {
        std::string best;
        // Picks the longest module root that contains the file.
        for (const std::string &root : probe_.modulePath()) {
            if (Within(unit->source, root) && root.size() > best.size()) best = root;
        }
        // The path below that root is kept; with no root, only the file name is kept.
        std::string relative = best.empty() ? Tail(unit->source) : unit->source.substr(best.size() + 1);
        std::string version = Tail(best);
        // For example, root "/usr/lib/tcl8/8.6" and file "/usr/lib/tcl8/8.6/http-2.9.tm" give
        // "lib/tcl8/8.6/http-2.9.tm". A root that is not a tcl8 version or site-tcl folder, or no
        // root at all, maps to site-tcl.
        if (!(version == "site-tcl" || (version.size() > 2 && version.compare(0, 2, "8.") == 0)) ||
            Tail(Folder(best)) != "tcl8") {
            version = "site-tcl";
        }
        unit->kitPath = "lib/tcl8/" + version + "/" + relative;
        return true;
    }
    const auto lib = root_.dirs.find("lib");
    const std::string leaf = Tail(unit->source);
    std::string name = leaf;
    // "tcllib" is tried, then "tcllib-2", then "tcllib-3", until the name is free in the
    // application's lib, not handed out already, and not the shared library folder's own name.
    for (int n = 2;; ++n) {
        const bool inTree = lib != root_.dirs.end() &&
                            (lib->second.dirs.count(name) != 0 || lib->second.files.count(name) != 0);
        if (!inTree && usedLibNames_.count(name) == 0 && name != Tail(payload::kSharedLibraryFolder)) break;
        name = leaf + "-" + std::to_string(n);
    }
    usedLibNames_.insert(name);
    unit->kitPath = "lib/" + name;
    return true;
}

// Files named by absolute path outside a package's folder: by its index's
// ifneeded scripts (copied into the folder, the index rewritten), or only
// loaded by its code (a note: the kit will not have them).
bool Resolver::RewriteIndexes() {
    // A module unit matches only its exact file path; a folder unit matches anything below it.
    auto unitHolding = [&](const std::string &path) -> const Unit * {
        for (const Unit &unit : units_) {
            if (unit.module ? path == unit.source : Within(path, unit.source)) return &unit;
        }
        return nullptr;
    };
    for (Unit &unit : units_) {
        if (unit.module) continue;
        std::vector<ProbeDeclaration> declarations;
        // The declarations are read back from the child, and a failure stops the run.
        if (!probe_.Declarations(unit.index, &declarations, error_)) return false;
        std::map<std::string, std::string> copies;  // host path -> name in the folder
        std::set<std::string> names;
        for (const ProbeDeclaration &declaration : declarations) {
            for (const auto &[offset, path] : PathWords(declaration.script)) {
                // Skips paths inside the unit, paths already copied, and anything that is not a
                // regular file, such as folders or missing paths.
                if (path == unit.source || Within(path, unit.source) || copies.count(path) != 0) continue;
                if (!IsRegularFile(path)) continue;
                std::string name = Tail(path);
                // A clashing name gets underscores in front until it is free among the copies and
                // the folder's own files: "a.tcl", then "_a.tcl", then "__a.tcl".
                while (names.count(name) != 0 || IsRegularFile(unit.source + "/" + name))
                    name = "_" + name;
                names.insert(name);
                copies[path] = name;
            }
        }
        if (copies.empty()) continue;
        std::string made = "# The index of " + unit.index +
                           ", rewritten by varnex-wrap: the files it named outside its folder\n"
                           "# by absolute path lie in this folder now.\n";
        for (const ProbeDeclaration &declaration : declarations) {
            std::string script = declaration.script;
            std::vector<std::string> replacements;
            const auto words = PathWords(script);
            // Replaces words from last to first, so that replacing a later word never shifts the
            // offsets of earlier ones.
            for (auto word = words.rbegin(); word != words.rend(); ++word) {
                const auto &[offset, path] = *word;
                std::string relative;
                if (path == unit.source) {
                    relative = "";
                } else if (Within(path, unit.source)) {
                    relative = path.substr(unit.source.size() + 1);
                } else if (copies.count(path) != 0) {
                    relative = copies[path];
                } else {
                    continue;
                }
                std::string token;
                // A token is unique because its first number counts the replacements made so far
                // in this script, and n grows until the token does not occur in the original
                // script.
                for (int n = 0;; ++n) {
                    token = "@varnex-wrap-" + std::to_string(replacements.size()) + "-" + std::to_string(n) + "@";
                    if (declaration.script.find(token) == std::string::npos) break;
                }
                script.replace(offset, path.size(), token);
                // Each replacement becomes one pair of a string map, evaluated when the index
                // runs, so $dir is then the kit folder. "source /opt/foo/a.tcl" with source
                // "/opt/foo" becomes "[string map [list @varnex-wrap-0-0@ [list [file join $dir
                // a.tcl]]] {source @varnex-wrap-0-0@}]".
                replacements.push_back(token + " [list " +
                                       (relative.empty() ? std::string("$dir")
                                                         : "[file join $dir " + TclWord(relative) + "]") +
                                       "]");
            }
            made += "package ifneeded " + TclWord(declaration.name) + " " + TclWord(declaration.version);
            // A script with no paths to replace is written back quoted, unchanged.
            if (replacements.empty()) {
                made += " " + TclWord(script) + "\n";
                continue;
            }
            made += " [string map [list";
            for (const std::string &replacement : replacements)
                made += " " + replacement;
            made += "] " + TclWord(script) + "]\n";
        }
        // outside is ordered by host path, taken from the copies map.
        unit.outside.assign(copies.begin(), copies.end());
        unit.madeIndex = made;
    }
    // Files loaded from elsewhere, which no index names.
    std::set<std::string> noted;
    // Looks only at files of packages being taken: those in found_ that the base kit and the
    // application do not cover.
    for (const ProbeFile &file : files_) {
        if (file.package.empty() || baseProvided_.count(file.package) != 0 ||
            appProvided_.count(file.package) != 0 || found_.count(file.package) == 0) {
            continue;
        }
        // Indexes are read while Tcl looks for any package; Tcl's library
        // is in every kit.
        if (Tail(file.path) == "pkgIndex.tcl") continue;
        if (!probe_.library().empty() && Within(file.path, probe_.library())) continue;
        // A file inside a unit goes into the kit with that unit.
        if (unitHolding(file.path) != nullptr) continue;
        // A file copied in by an index rewrite is in the kit already.
        bool copied = false;
        for (const Unit &unit : units_) {
            for (const auto &[host, name] : unit.outside)
                copied = copied || host == file.path;
        }
        // Each path gets one note, even when several packages or requests read it.
        if (copied || !noted.insert(file.path).second) continue;
        resolution_->notes.push_back("package " + file.package + " " + (file.kind == "load" ? "loads " : "reads ") +
                                     file.path +
                                     ", outside its folder, from its own code; the kit does not have that file");
    }
    // Every package of a unit, matched by source, gets that unit's outside list and rewritten
    // index.
    for (TakenPackage &taken : resolution_->packages) {
        for (const Unit &unit : units_) {
            if (unit.source != taken.source) continue;
            taken.outside = unit.outside;
            taken.madeIndex = unit.madeIndex;
        }
    }
    return true;
}

// Runs only with the libraries option. It collects the ELF files of every folder unit, with their
// kit paths, plus ELF files copied from outside; module units are not scanned.
bool Resolver::FindLibraries() {
    if (!options_.libraries) return true;
    std::vector<KitObject> objects;
    for (const Unit &unit : units_) {
        if (unit.module) continue;
        TreeDir tree;
        std::vector<std::string> notes;
        ScanOptions scan;
        scan.followOutside = true;
        // Unlike in ReadUnitRequirements, a scan failure here stops the run.
        if (!ScanFolder(unit.source, scan, &tree, &notes, error_)) return false;
        std::function<void(const TreeDir &, const std::string &)> visit = [&](const TreeDir &dir,
                                                                             const std::string &path) {
            for (const auto &[name, file] : dir.files) {
                if (IsElfFile(file.hostPath)) objects.push_back({file.hostPath, path + name, true});
            }
            for (const auto &[name, sub] : dir.dirs)
                visit(sub, path + name + "/");
        };
        visit(tree, unit.kitPath + "/");
        for (const auto &[host, name] : unit.outside) {
            // These copies take their kit path from the name RewriteIndexes gave them and are
            // listed with the third field false.
            if (IsElfFile(host)) objects.push_back({host, unit.kitPath + "/" + name, false});
        }
    }
    return FindSharedLibraries(objects, options_.allowMissing, &resolution_->libraries, error_);
}

// The kit's directory at a slash-separated path, made as needed.
TreeDir &DirAt(TreeDir *root, const std::string &path) {
    // Each missing component is created with the root's date. An empty path returns the root
    // itself.
    TreeDir *dir = root;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        if (!dir->dirs.count(name)) {
            dir->dirs[name].date = root->date;
        }
        dir = &dir->dirs[name];
        start = slash + 1;
    }
    return *dir;
}

// Lists the files of each level before its subfolders, each prefixed with its path from the start
// folder.
void ListFiles(const TreeDir &dir, const std::string &path, std::vector<std::string> *files) {
    for (const auto &[name, file] : dir.files)
        files->push_back(path + name);
    for (const auto &[name, sub] : dir.dirs)
        ListFiles(sub, path + name + "/", files);
}

}  // namespace

bool ResolvePackages(const TreeDir &root, const PackageOptions &options, Resolution *resolution,
                     std::string *error) {
    *resolution = Resolution();
    // The resolution is reset first, so nothing from an earlier call is left in it.
    return Resolver(root, options, resolution, error).Run();
}

bool AddPackages(Resolution *resolution, TreeDir *root, std::string *error) {
    // placed makes sure each unit's kit path is filled only once, even though several packages
    // share it. Each package still gets the full list of files.
    std::set<std::string> placed;
    for (TakenPackage &taken : resolution->packages) {
        const std::string folder = Folder(taken.kitPath);
        if (taken.module) {
            if (placed.insert(taken.kitPath).second) {
                TreeFile file;
                if (!ScanFile(taken.source, &file, error)) return false;
                // The module file goes into the folder of its kit path, which is created as
                // needed.
                DirAt(root, folder).files[Tail(taken.kitPath)] = file;
            }
            taken.files = {taken.kitPath};
            continue;
        }
        TreeDir &lib = DirAt(root, folder);
        const std::string name = Tail(taken.kitPath);
        if (placed.insert(taken.kitPath).second) {
            TreeDir &unit = lib.dirs[name];
            std::vector<std::string> notes;
            ScanOptions scan;
            scan.followOutside = true;
            scan.keepSmallFiles = true;  // the kit is made of these
            if (!ScanFolder(taken.source, scan, &unit, &notes, error)) return false;
            // Outside copies are added under the names RewriteIndexes chose, which avoid the
            // folder's existing files.
            for (const auto &[host, copy] : taken.outside) {
                TreeFile file;
                if (!ScanFile(host, &file, error)) return false;
                unit.files[copy] = file;
            }
            if (!taken.madeIndex.empty()) {
                // The index is replaced and only the old entry's date is kept. If no index
                // existed, operator[] makes a default entry first.
                TreeFile &index = unit.files["pkgIndex.tcl"];
                const int32_t date = index.date;
                index = TreeFile();
                index.date = date;
                index.made = std::make_shared<const std::string>(taken.madeIndex);
                index.stored = *index.made;
                index.size = int32_t(index.made->size());
                // crc32(0, nullptr, 0) is zlib's starting value, so this is the CRC-32 of the
                // rewritten text.
                index.crc = uint32_t(crc32(crc32(0, nullptr, 0),
                                           reinterpret_cast<const Bytef *>(index.made->data()), uInt(index.made->size())));
            }
        }
        taken.files.clear();
        // The list is made after the copies and the rewritten index are added, so it includes
        // them.
        ListFiles(lib.dirs[name], taken.kitPath + "/", &taken.files);
    }
    // The shared library folder is made only when some library is taken.
    if (!resolution->libraries.taken.empty()) {
        TreeDir &shlib = DirAt(root, payload::kSharedLibraryFolder);
        for (const SharedLibrary &library : resolution->libraries.taken) {
            // The application's own copy, where it brings one, stays.
            if (shlib.files.count(library.name) != 0 && shlib.files[library.name].FromHost() &&
                shlib.files[library.name].hostPath != library.hostPath) {
                continue;
            }
            TreeFile file;
            if (!ScanFile(library.hostPath, &file, error)) return false;
            // Taken libraries get mode 0755 whatever their mode on the host.
            file.mode = 0755;
            shlib.files[library.name] = file;
        }
    }
    return true;
}

// Gives one line per taken package and library, then the notes, in resolution order.
std::vector<std::string> TakingLines(const Resolution &resolution) {
    std::vector<std::string> lines;
    for (const TakenPackage &taken : resolution.packages) {
        lines.push_back("taking package " + taken.name + " " + taken.version + " from " + taken.source + " into " +
                        taken.kitPath + " (required by " + taken.requiredBy + ")");
    }
    for (const SharedLibrary &library : resolution.libraries.taken) {
        lines.push_back("taking " + library.name + " from " + library.hostPath + " into " +
                        payload::kSharedLibraryFolder + "/" + library.name + " (needed by " + library.neededBy +
                        ")");
    }
    lines.insert(lines.end(), resolution.notes.begin(), resolution.notes.end());
    return lines;
}

// Writes the taken packages, then the known packages, libraries taken, excluded and missing, then
// the notes.
std::string DescribeResolution(const Resolution &resolution) {
    std::string text;
    for (const TakenPackage &taken : resolution.packages) {
        text += "package " + taken.name + " " + taken.version + "\n";
        text += "  from " + taken.source + "\n";
        text += "  into " + taken.kitPath + "\n";
        text += "  required by " + taken.requiredBy + "\n";
        if (taken.readNotLoaded) text += "  loads Tk, so what it requires was read from its files\n";
        if (!taken.madeIndex.empty()) text += "  index rewritten to name its files relative to $dir\n";
        for (const std::string &file : taken.files)
            text += "  file " + file + "\n";
    }
    for (const KnownPackage &known : resolution.known)
        text += "package " + known.name + ": " + known.where + " (required by " + known.requiredBy + ")\n";
    for (const SharedLibrary &library : resolution.libraries.taken) {
        text += "library " + library.name + "\n";
        text += "  from " + library.hostPath + "\n";
        text += "  into " + std::string(payload::kSharedLibraryFolder) + "/" + library.name + "\n";
        text += "  needed by " + library.neededBy + "\n";
    }
    for (const ExcludedLibrary &library : resolution.libraries.excluded) {
        text += "library " + library.name + ": not taken, " + library.reason + " (needed by " + library.neededBy +
                ")\n";
    }
    for (const ExcludedLibrary &library : resolution.libraries.missing)
        text += "library " + library.name + ": missing, allowed (needed by " + library.neededBy + ")\n";
    for (const std::string &note : resolution.notes)
        text += "note: " + note + "\n";
    // The Tk line appears only when something required Tk, and says whether the base kit has it.
    if (!resolution.tkRequiredBy.empty()) {
        text += std::string("Tk: ") + (resolution.tkOptional ? "optionally " : "") + "required by " +
                resolution.tkRequiredBy + (resolution.baseHasTk ? ", in the base kit" : ", not in the base kit") +
                "\n";
    }
    return text;
}
