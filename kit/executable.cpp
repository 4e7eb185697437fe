#include "kit/executable.h"

#include <limits.h>
#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kit/tcl_internal.h"

namespace {

constexpr char kRunningExecutable[] = "/proc/self/exe";

bool IsReadableFile(const char *path, struct stat *info) {
    return stat(path, info) == 0 && S_ISREG(info->st_mode) && access(path, R_OK) == 0;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/*
 * The canonical form of the native path `path`, or "" when it cannot be
 * made.
 */
std::string Canonical(const char *path) {
    char *resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        return "";
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

/*
 * The native path that Tcl found from argv[0], canonical, if it names a
 * readable regular file that is the running executable `running` (without
 * /proc, when that is null, any readable file counts); otherwise "".
 */
std::string FromArgumentZero(const struct stat *running) {
    const char *name = Tcl_GetNameOfExecutable();
    if (name == nullptr || *name == '\0') {
        return "";
    }
    Tcl_DString native;
    Tcl_UtfToExternalDString(nullptr, name, -1, &native);
    std::string result;
    struct stat info;
    if (IsReadableFile(Tcl_DStringValue(&native), &info) &&
        (running == nullptr || SameFile(info, *running))) {
        result = Canonical(Tcl_DStringValue(&native));
    }
    Tcl_DStringFree(&native);
    return result;
}

/*
 * The file the kernel started, as the link /proc/self/exe names it (under
 * an emulator such as qemu-user the link names the emulated program, though
 * the link itself leads to the emulator), canonical, if that is a readable
 * regular file; otherwise "". Sets *info to the file's status.
 */
std::string FromRunningExecutable(struct stat *info) {
    char target[PATH_MAX + 1];
    ssize_t length = readlink(kRunningExecutable, target, PATH_MAX);
    if (length <= 0) {
        return "";
    }
    target[length] = '\0';
    return IsReadableFile(target, info) ? Canonical(target) : std::string();
}

}  // namespace

/*
 * LocateExecutable --
 *   See executable.h. Tcl records argv[0] as given (joined with the working
 *   directory) or as found on PATH, which leaves symbolic links in place and
 *   finds nothing, or another file, for an argv[0] that names no path to
 *   this program.
 * Side effects: may replace Tcl's name of the executable.
 */
void LocateExecutable() {
    struct stat running;
    const std::string runningPath = FromRunningExecutable(&running);
    std::string located = FromArgumentZero(runningPath.empty() ? nullptr : &running);
    if (located.empty()) {
        located = runningPath;
    }
    if (located.empty()) {
        return;
    }
    // An absolute native path is taken as it is and stored in UTF-8.
    TclpFindExecutable(located.c_str());
}
