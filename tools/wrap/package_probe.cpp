/*
 * Runs a Tcl interpreter as a child process and asks it to load packages, reporting what each load
 * provided, sourced, loaded and required. Start resolves the program and spawns it with three
 * pipes: requests on descriptor 3, replies on 4, and the probe script on 5, read as /dev/fd/5.
 * After writing the script, Start sends the refuse request, whose reply carries the library and
 * search paths. Every later request goes through Send, which writes one encoded line, and Reply,
 * which gathers lines up to `done` under a deadline; Require and Declarations turn those lines
 * into results. Stop, which the destructor also calls, closes the pipes, reaps or kills the child
 * and restores the SIGPIPE action.
 */
#include "tools/wrap/package_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "storage/whole_io.h"

// The parent's environment, passed unchanged to the spawned interpreter.
extern char **environ;

namespace {

// The child's script. It reads requests on descriptor 3 and answers on
// descriptor 4, one line each, fields separated by tabs (backslash, tab,
// newline and carriage return escaped); every answer ends with "done".
// Standard input, output and error are /dev/null, so that packages that
// read or print while they load disturb nothing. It wraps source, load and
// package to see what loading does:
//   - a pkgIndex.tcl being sourced declares the ifneeded scripts that
//     `package ifneeded` registers meanwhile (the innermost one, as an
//     index may source others); Tcl's module handler declares modules;
//   - every sourced or loaded file is logged with the package being
//     required at the time;
//   - `package require` keeps the stack of packages being required and
//     refuses the names it was told to refuse.
const char kProbeScript[] = R"tcl(
namespace eval ::varnexProbe {
    variable in [open /proc/self/fd/3 r]
    variable out [open /proc/self/fd/4 w]
    fconfigure $in -translation lf -encoding [encoding system]
    fconfigure $out -translation lf -encoding [encoding system] -buffering full
    variable refused {}
    variable refusedHit 0
    variable refusedStack {}
    variable indexStack {}
    variable requireStack {}
    variable log {}
    variable registered
    variable byIndex
    array set registered {}
    array set byIndex {}
}

proc ::varnexProbe::Encode {fields} {
    join [lmap f $fields {string map {\\ \\\\ \t \\t \n \\n \r \\r} $f}] \t
}

proc ::varnexProbe::Decode {line} {
    lmap f [split $line \t] {string map {\\\\ \\ \\t \t \\n \n \\r \r} $f}
}

proc ::varnexProbe::Emit {args} {
    variable out
    puts $out [Encode $args]
}

proc ::varnexProbe::File {kind path} {
    variable log
    variable requireStack
    lappend log [list file $kind $path [lindex $requireStack end]]
}

proc ::varnexProbe::Declared {caller name version script} {
    variable indexStack
    variable registered
    variable byIndex
    if {[llength $indexStack]} {
        set index [lindex $indexStack end]
        set registered($name\0$version) [list index $index $script]
        lappend byIndex($index) [list $name $version $script]
    } elseif {[string match *tm::UnknownHandler $caller]} {
        set registered($name\0$version) [list module [lindex $script end] $script]
    }
}

proc ::varnexProbe::Require {words} {
    variable refused
    variable refusedHit
    variable refusedStack
    variable requireStack
    variable log
    set name [lindex $words [expr {[lindex $words 0] eq "-exact"}]]
    lappend log [list requires [lindex $requireStack end] $name]
    if {$name in $refused} {
        if {!$refusedHit} {
            set refusedHit 1
            set refusedStack $requireStack
        }
        return -code error "varnex-wrap does not load $name while it looks for packages"
    }
    lappend requireStack $name
    try {
        return [RealPackage require {*}$words]
    } finally {
        set requireStack [lrange $requireStack 0 end-1]
    }
}

proc ::varnexProbe::Provided {} {
    set result {}
    foreach name [RealPackage names] {
        set version [RealPackage provide $name]
        if {$version ne ""} {
            dict set result $name $version
        }
    }
    return $result
}

proc ::varnexProbe::Request {words} {
    variable log {}
    variable refusedHit 0
    variable refusedStack {}
    variable registered
    set before [Provided]
    set code [catch {uplevel #0 [list package require {*}$words]} result]
    set after [Provided]
    dict for {name version} $after {
        if {[dict exists $before $name]} continue
        set origin {none {} {}}
        if {[info exists registered($name\0$version)]} {
            set origin $registered($name\0$version)
        }
        Emit provided $name $version {*}$origin
    }
    foreach entry $log {
        Emit {*}$entry
    }
    set name [lindex $words [expr {[lindex $words 0] eq "-exact"}]]
    if {!$code} {
        Emit loaded $result
    } elseif {$refusedHit} {
        # The packages that were loading: the version Tcl would take
        # (the highest declared) and where it was declared.
        foreach pending $refusedStack {
            set versions [lsort -command {::varnexProbe::RealPackage vcompare} [RealPackage versions $pending]]
            set version [lindex $versions end]
            set origin {none {} {}}
            if {[info exists registered($pending\0$version)]} {
                set origin $registered($pending\0$version)
            }
            Emit pending $pending $version {*}$origin
        }
        Emit refused {*}$refusedStack
    } elseif {![llength [RealPackage versions $name]]} {
        Emit missing $result
    } else {
        Emit failed $result
    }
}

proc ::varnexProbe::Serve {} {
    variable in
    variable out
    variable byIndex
    while {[gets $in line] >= 0} {
        set fields [Decode $line]
        switch -- [lindex $fields 0] {
            refuse {
                variable refused [lrange $fields 1 end]
                Emit library [file normalize [info library]]
                foreach dir $::auto_path {
                    Emit autopath [file normalize $dir]
                }
                foreach dir [tcl::tm::path list] {
                    Emit tmpath [file normalize $dir]
                }
            }
            require {
                Request [lrange $fields 1 end]
            }
            index {
                set index [lindex $fields 1]
                if {[info exists byIndex($index)]} {
                    foreach declaration $byIndex($index) {
                        Emit declared {*}$declaration
                    }
                }
            }
        }
        Emit done
        flush $out
    }
    exit 0
}

rename ::source ::varnexProbe::RealSource
proc ::source {args} {
    set file [file normalize [lindex $args end]]
    ::varnexProbe::File source $file
    set index [expr {[file tail $file] eq "pkgIndex.tcl"}]
    if {$index} {
        lappend ::varnexProbe::indexStack $file
    }
    try {
        uplevel 1 [list ::varnexProbe::RealSource {*}$args]
    } finally {
        if {$index} {
            set ::varnexProbe::indexStack [lrange $::varnexProbe::indexStack 0 end-1]
        }
    }
}

rename ::load ::varnexProbe::RealLoad
proc ::load {args} {
    set words $args
    while {[string match -* [lindex $words 0]]} {
        set option [lindex $words 0]
        set words [lrange $words 1 end]
        if {$option eq "--"} break
    }
    if {[lindex $words 0] ne ""} {
        ::varnexProbe::File load [file normalize [lindex $words 0]]
    }
    uplevel 1 [list ::varnexProbe::RealLoad {*}$args]
}

rename ::package ::varnexProbe::RealPackage
proc ::package {subcommand args} {
    switch -- $subcommand {
        ifneeded {
            if {[llength $args] == 3} {
                set caller [expr {[info level] > 1 ? [lindex [info level -1] 0] : ""}]
                ::varnexProbe::Declared $caller {*}$args
            }
        }
        require {
            return [::varnexProbe::Require $args]
        }
    }
    uplevel 1 [list ::varnexProbe::RealPackage $subcommand {*}$args]
}

if {[catch ::varnexProbe::Serve message]} {
    catch {
        ::varnexProbe::Emit fatal $message
        flush $::varnexProbe::out
    }
    exit 1
}
)tcl";

// Must match the script's Decode. Backslash, tab, newline and carriage return become two-character
// escapes, so a field can hold any text while the line still splits on raw tabs and ends at its
// one newline. For example, fields `a<TAB>b` and `c` become `a\tb`, a tab, `c` and a newline.
std::string Encode(const std::vector<std::string> &fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        for (const char c : fields[i]) {
            switch (c) {
            case '\\': line += "\\\\"; break;
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
            }
        }
    }
    // The trailing newline ends the request, since the child reads one line per request with gets.
    return line + '\n';
}

// Inverse of the script's Encode. The vector starts with one field, so an empty line still yields
// fields[0], which Reply, Require and Declarations index without checking.
std::vector<std::string> Decode(const std::string &line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// SIGPIPE's action from before Start ignored it, put back by Stop. It is one variable for the
// whole process, shared by every probe.
struct sigaction savedPipeAction;

// The program that a shell would run for name: name itself when it holds
// a slash, else the first executable file of that name in PATH; "" when
// there is none. Looked up here rather than by the spawn, since an
// emulator may report an exec that fails as a child that ends at once.
std::string FindProgram(const std::string &name) {
    // With a slash only execute permission is checked; the PATH search below also requires a
    // regular file.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing colon yield one more, empty entry, and an empty entry means the
    // current directory. For example, PATH `a::b` tries a, then ., then b.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = end == start ? "." : folders.substr(start, end - start);
        const std::string candidate = folder + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

}  // namespace

PackageProbe::~PackageProbe() {
    Stop();
}

// Closing the request pipe makes the script's gets return -1, so Serve leaves its loop and the
// interpreter exits with status 0.
void PackageProbe::Stop() {
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
    toChild_ = fromChild_ = -1;
    if (pid_ > 0) {
        // Asked to end by the closed request pipe; one that does not (a
        // package's thread or event keeps it) is killed.
        int status;
        bool ended = false;
        // Polls up to 50 times at 10 ms, about half a second, before resorting to SIGKILL.
        for (int i = 0; i < 50 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) usleep(10000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            // A blocking wait after the kill reaps the child, so no zombie is left behind.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        // Only done while a child was running, matching Start, which changes the action only after
        // a successful spawn.
        sigaction(SIGPIPE, &savedPipeAction, nullptr);
    }
}

bool PackageProbe::Start(const std::string &tclsh, const std::vector<std::string> &refused, int timeoutSeconds,
                         std::string *error) {
    tclsh_ = tclsh;
    timeout_ = timeoutSeconds;
    // Resolved beforehand, so that a missing program is reported as ENOENT without spawning
    // anything.
    const std::string program = FindProgram(tclsh);
    if (program.empty()) {
        *error = "cannot run " + tclsh + ": " + std::strerror(ENOENT);
        return false;
    }
    // All three pipes are close-on-exec, so only the descriptors duplicated onto 3, 4 and 5 reach
    // the child; dup2 gives those copies no close-on-exec flag.
    int requests[2], replies[2], script[2];
    if (pipe2(requests, O_CLOEXEC) != 0) {
        *error = std::string("cannot start ") + tclsh + ": " + std::strerror(errno);
        return false;
    }
    if (pipe2(replies, O_CLOEXEC) != 0) {
        *error = std::string("cannot start ") + tclsh + ": " + std::strerror(errno);
        close(requests[0]);
        close(requests[1]);
        return false;
    }
    if (pipe2(script, O_CLOEXEC) != 0) {
        *error = std::string("cannot start ") + tclsh + ": " + std::strerror(errno);
        // Each failed pipe closes the pipes made before it.
        for (int fd : {requests[0], requests[1], replies[0], replies[1]})
            close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, requests[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    posix_spawn_file_actions_adddup2(&actions, script[0], 5);
    // The child gets the default action for SIGPIPE, which varnex-wrap
    // ignores while it talks to it (a write to a child that has ended
    // must fail, not end varnex-wrap).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // The interpreter reads its script from descriptor 5 through /dev/fd, so the script never
    // touches the disk.
    std::string scriptArg = "/dev/fd/5";
    // argv[0] is the name as given, while the spawn uses the resolved path.
    std::vector<char *> argv = {const_cast<char *>(tclsh.c_str()), scriptArg.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops the child's ends at once, so that a child that ends gives end of file on
    // replies and a failing write on requests.
    close(requests[0]);
    close(replies[1]);
    close(script[0]);
    if (spawned != 0) {
        pid_ = -1;
        close(requests[1]);
        close(replies[0]);
        close(script[1]);
        *error = "cannot run " + tclsh + ": " + std::strerror(spawned);
        return false;
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // The previous action is saved for Stop to restore.
    sigaction(SIGPIPE, &ignore, &savedPipeAction);
    toChild_ = requests[1];
    fromChild_ = replies[0];
    // The script goes in whole, before any request; closing the write end afterwards gives the
    // interpreter end of file on its script. With SIGPIPE ignored, a child that has already exited
    // makes the write fail instead of ending this process.
    const bool written = WriteFully(script[1], kProbeScript, sizeof kProbeScript - 1);
    close(script[1]);
    if (!written) {
        *error = tclsh + " ended at once";
        Stop();
        return false;
    }
    // The refuse request names the packages to refuse. Its reply is a library line, then one
    // autopath or tmpath line per directory, all normalized by the script.
    std::vector<std::string> fields = {"refuse"};
    fields.insert(fields.end(), refused.begin(), refused.end());
    std::vector<std::vector<std::string>> lines;
    if (!Send(fields, error) || !Reply("starting", &lines, error)) return false;
    for (const auto &line : lines) {
        // Lines with fewer than two fields carry no path and are skipped.
        if (line.size() < 2) continue;
        if (line[0] == "library") library_ = line[1];
        if (line[0] == "autopath") autoPath_.push_back(line[1]);
        if (line[0] == "tmpath") modulePath_.push_back(line[1]);
    }
    return true;
}

bool PackageProbe::Send(const std::vector<std::string> &fields, std::string *error) {
    const std::string line = Encode(fields);
    // A failed write means the child is gone, so the probe is stopped and every later Require
    // fails with "not running".
    if (WriteFully(toChild_, line.data(), line.size())) return true;
    *error = tclsh_ + " (which varnex-wrap runs to see what packages load) ended unexpectedly";
    Stop();
    return false;
}

bool PackageProbe::Reply(const std::string &what, std::vector<std::vector<std::string>> *lines,
                         std::string *error) {
    // One deadline covers the whole reply, not each read, so a slow trickle of output cannot
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    for (;;) {
        size_t newline;
        // buffer_ lives across calls, so any bytes after one reply's lines stay there for the next
        // reply.
        while ((newline = buffer_.find('\n')) != std::string::npos) {
            std::vector<std::string> fields = Decode(buffer_.substr(0, newline));
            buffer_.erase(0, newline + 1);
            if (fields[0] == "done") return true;
            // `fatal` comes from the script's outer catch around Serve, just before the
            // interpreter exits with status 1.
            if (fields[0] == "fatal") {
                *error = tclsh_ + " failed " + what + ": " + (fields.size() > 1 ? fields[1] : "");
                Stop();
                return false;
            }
            lines->push_back(std::move(fields));
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *error = tclsh_ + " did not finish " + what + " within " + std::to_string(timeout_) +
                     " seconds (see --load-timeout)";
            // On timeout the child is killed at once, skipping Stop's half-second grace period.
            kill(pid_, SIGKILL);
            Stop();
            return false;
        }
        struct pollfd wait = {fromChild_, POLLIN, 0};
        // Each poll waits at most one second. Interrupted polls and poll timeouts go back to the
        // top, which rechecks the buffer and the deadline.
        const int ready = poll(&wait, 1, int(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            *error = std::string("cannot read from ") + tclsh_ + ": " + std::strerror(errno);
            Stop();
            return false;
        }
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t n = read(fromChild_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 is end of file: the child closed its reply pipe, exited or crashed.
        if (n <= 0) {
            *error = tclsh_ + " ended " + what + " (a package may have ended the process or crashed it)";
            Stop();
            return false;
        }
        buffer_.append(chunk, size_t(n));
    }
}

bool PackageProbe::Require(const std::string &name, const std::vector<std::string> &versions, bool exact,
                           ProbeResult *result, std::string *error) {
    *result = ProbeResult();
    // pid_ is -1 once Stop has run, for example after a failed Send or Reply.
    if (pid_ <= 0) {
        *error = tclsh_ + " is not running";
        return false;
    }
    // The request is `require ?-exact? name versions`. The script reads the name from the second
    // word when the first is -exact.
    std::vector<std::string> fields = {"require"};
    if (exact) fields.push_back("-exact");
    fields.push_back(name);
    fields.insert(fields.end(), versions.begin(), versions.end());
    std::vector<std::vector<std::string>> lines;
    if (!Send(fields, error) || !Reply("while loading package " + name, &lines, error)) return false;
    for (auto &line : lines) {
        // The kind is copied, because the resize below may reallocate the strings that line[0]
        // refers to.
        const std::string kind = line[0];
        // Padding to seven fields lets every branch below index up to line[5], with absent fields
        // reading as empty. For example, {loaded, 8.6} becomes 8.6 followed by five empty fields.
        line.resize(std::max<size_t>(line.size(), 7));
        if (kind == "provided" || kind == "pending") {
            ProbeProvided p;
            p.name = line[1];
            p.version = line[2];
            p.origin.kind = line[3] == "index"    ? ProbeOrigin::kIndex
                            : line[3] == "module" ? ProbeOrigin::kModule
                                                  : ProbeOrigin::kNone;
            p.origin.path = line[4];
            p.origin.script = line[5];
            (kind == "provided" ? result->provided : result->pending).push_back(std::move(p));
        } else if (kind == "file") {
            // A file line holds source or load, the normalized path and the package being required
            // at the time (empty at the top level).
            result->files.push_back({line[1], line[2], line[3]});
        } else if (kind == "requires") {
            // A requires line holds the requiring package (empty at the top level) and the
            // required name.
            result->requirements.emplace_back(line[1], line[2]);
        } else if (kind == "loaded") {
            result->status = ProbeResult::kLoaded;
            result->version = line[1];
        } else if (kind == "refused") {
            result->status = ProbeResult::kNeedsRefused;
            // The fields are the require stack at the first refused name; the padding adds empty
            // fields, so the loop stops at the first empty one.
            for (size_t i = 1; i < line.size() && !line[i].empty(); ++i)
                result->refusedStack.push_back(line[i]);
        } else if (kind == "missing" || kind == "failed") {
            // The script emits exactly one of loaded, refused, missing or failed for each request,
            // so exactly one branch sets the status.
            result->status = kind == "missing" ? ProbeResult::kMissing : ProbeResult::kFailed;
            result->message = line[1];
        }
    }
    return true;
}

// Asks for the ifneeded scripts registered while that pkgIndex.tcl was being sourced, during any
// earlier require. The path must match the normalized one the script recorded; an index never
// sourced gets an empty list.
bool PackageProbe::Declarations(const std::string &index, std::vector<ProbeDeclaration> *declarations,
                                std::string *error) {
    std::vector<std::vector<std::string>> lines;
    if (!Send({"index", index}, error) || !Reply("listing " + index, &lines, error)) return false;
    for (auto &line : lines) {
        if (line[0] != "declared") continue;
        // Pads to the three fields a declaration carries: name, version and ifneeded script.
        line.resize(std::max<size_t>(line.size(), 4));
        declarations->push_back({line[1], line[2], line[3]});
    }
    return true;
}
