/*
 * Finds the target folders that hold base kits, starting from folders located relative to the
 * running program's own file. KitFolders turns the program's folder into two candidate roots.
 * AvailableTargets lists each root's entries, keeps those whose folder holds a varnexsh (checked
 * by ReadKits), and lets the earlier root win when a name repeats. FindTarget either takes a path
 * with a slash as the folder itself or looks the name up in that list, building its error text
 * with Names.
 */
#include "tools/wrap/target_kits.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

const char kOwnTarget[] = VARNEX_TARGET;

namespace {

// The base kits a target folder may hold, the default first.
const char *const kBaseKits[] = {"varnexsh", "varnexwish"};

// True only for a regular file reached through stat, which follows links; a directory or a missing
// path named varnexsh does not count.
bool IsFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// path with "." and ".." components resolved as names, not through links:
// the folder above bin/ is the installation's even where bin is a link.
std::string Lexical(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= runs the step once more after the last slash, so a final component with no slash
    // after it is still taken; a trailing slash yields an empty part, which is dropped. Example:
    // /a/bin/../lib/varnex gives a and bin, then .. removes bin, leaving /a/lib/varnex.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string &part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

// Fills target's kits from its folder; false if it holds no varnexsh.
bool ReadKits(TargetKits *target) {
    target->kits.clear();
    for (const char *kit : kBaseKits) {
        if (IsFile(target->folder + "/" + kit)) target->kits.push_back(kit);
    }
    // Only varnexsh can come first, since kits follows the order of kBaseKits, so a folder holding
    // varnexwish alone yields false.
    return !target->kits.empty() && target->kits[0] == kBaseKits[0];
}

std::string Names(const std::vector<TargetKits> &targets) {
    std::string names;
    for (const TargetKits &target : targets) names += (names.empty() ? "" : ", ") + target.name;
    return names.empty() ? "none" : names;
}

}  // namespace

std::string ProgramDirectory() {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is kept free for it; on failure the
    // program's folder is unknown and "." is returned.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string result(path);
    return result.substr(0, result.find_last_of('/'));
}

std::vector<std::string> KitFolders() {
    const std::string program = ProgramDirectory();
    return {Lexical(program + "/" + VARNEX_KITS_FROM_PROGRAM), Lexical(program + "/lib/varnex")};
}

std::vector<TargetKits> AvailableTargets() {
    std::vector<TargetKits> targets;
    for (const std::string &root : KitFolders()) {
        DIR *dir = opendir(root.c_str());
        if (dir == nullptr) continue;
        std::vector<std::string> names;
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(dir);
        for (const std::string &name : names) {
            // A name taken from an earlier root is skipped; a folder there without varnexsh was
            // never added, so the same name in a later root can still count.
            const bool known = std::any_of(targets.begin(), targets.end(),
                                           [&](const TargetKits &t) { return t.name == name; });
            TargetKits target{name, root + "/" + name, {}};
            if (!known && ReadKits(&target)) targets.push_back(target);
        }
    }
    std::sort(targets.begin(), targets.end(),
              [](const TargetKits &a, const TargetKits &b) { return a.name < b.name; });
    return targets;
}

bool FindTarget(const std::string &nameOrFolder, TargetKits *found, std::string *error) {
    if (nameOrFolder.find('/') != std::string::npos) {
        // Named after the folder's last component.
        const size_t end = nameOrFolder.find_last_not_of('/');
        // For /k/x86_64/ the trailing slash is skipped, end is the final 4, start follows the
        // slash before it, and the name is x86_64; a value made only of slashes is named "/".
        const size_t start = end == std::string::npos ? 0 : nameOrFolder.find_last_of('/', end) + 1;
        TargetKits target{end == std::string::npos ? "/" : nameOrFolder.substr(start, end + 1 - start),
                          nameOrFolder,
                          {}};
        if (!ReadKits(&target)) {
            *error = "the target folder " + nameOrFolder + " holds no base kit varnexsh";
            return false;
        }
        *found = target;
        return true;
    }
    const std::vector<TargetKits> targets = AvailableTargets();
    for (const TargetKits &target : targets) {
        if (target.name == nameOrFolder) {
            *found = target;
            return true;
        }
    }
    *error = "no base kit for the target " + nameOrFolder + " (targets with base kits: " + Names(targets) +
             "; see varnex-wrap --targets)";
    return false;
}
