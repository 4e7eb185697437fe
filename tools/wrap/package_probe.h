// Learning what packages load: a child tclsh8.6 of the build machine loads
// the packages asked for, one request at a time, and reports every package
// that got provided (with the index or module that declared it), every
// file it sourced or loaded and which package required which.
//
// Why a child tclsh8.6 and not an interpreter of varnex-wrap's own: it
// searches exactly the folders that the build machine's Tcl searches (its
// compiled-in package path, TCLLIBPATH, the module paths and the
// TCLx_y_TM_PATH variables) and exports Tcl's C API as extensions expect;
// a package that crashes, exits or hangs while it loads ends or stalls
// only that child, which varnex-wrap stops after a time limit.
//
// The child never loads Tk (it may have no display, and Tk comes from the
// base kit anyway): a package that requires one of the refused names fails
// to load, and the report says which packages were loading then.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ProbeDeclaration {
    std::string name, version, script;
};

// Where a package's ifneeded script was declared.
struct ProbeOrigin {
    enum Kind { kNone, kIndex, kModule } kind = kNone;
    std::string path;  // the pkgIndex.tcl or the .tm file
    std::string script;
};

struct ProbeProvided {
    std::string name, version;
    ProbeOrigin origin;
};

struct ProbeFile {
    std::string kind;     // source or load
    std::string path;     // normalized
    std::string package;  // the package being required then ("" for none)
};

struct ProbeResult {
    enum Status { kLoaded, kMissing, kFailed, kNeedsRefused } status = kLoaded;
    std::string version;  // when loaded
    std::string message;  // when it failed
    std::vector<std::string> refusedStack;  // kNeedsRefused: the packages loading then, outermost first
    std::vector<ProbeProvided> provided;    // newly provided by this request
    std::vector<ProbeProvided> pending;     // kNeedsRefused: the refusedStack packages (not provided)
    std::vector<ProbeFile> files;
    std::vector<std::pair<std::string, std::string>> requirements;  // {requirer ("" for the request), required}
};

class PackageProbe {
public:
    PackageProbe() = default;
    ~PackageProbe();
    PackageProbe(const PackageProbe &) = delete;
    PackageProbe &operator=(const PackageProbe &) = delete;

    // Starts tclsh (looked up in PATH when it has no slash). Packages named
    // in refused are never loaded. False with a message when it cannot run.
    bool Start(const std::string &tclsh, const std::vector<std::string> &refused, int timeoutSeconds,
               std::string *error);

    // Loads name (with `package require`'s version arguments). False with
    // a message when the child fails, ends or exceeds the time limit.
    bool Require(const std::string &name, const std::vector<std::string> &versions, bool exact,
                 ProbeResult *result, std::string *error);

    // The declarations of a package index that the child has read.
    bool Declarations(const std::string &index, std::vector<ProbeDeclaration> *declarations, std::string *error);

    // The child's search paths.
    const std::vector<std::string> &autoPath() const { return autoPath_; }
    const std::vector<std::string> &modulePath() const { return modulePath_; }
    const std::string &library() const { return library_; }

private:
    bool Send(const std::vector<std::string> &fields, std::string *error);
    // Reads reply lines up to "done"; each line's fields.
    bool Reply(const std::string &what, std::vector<std::vector<std::string>> *lines, std::string *error);
    void Stop();

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int timeout_ = 30;
    std::string tclsh_;
    std::string buffer_;
    std::vector<std::string> autoPath_, modulePath_;
    std::string library_;
};
