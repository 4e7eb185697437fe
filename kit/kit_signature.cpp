// Design notes (varnex::update):
// 1. NEWKIT is read once, into a file beside the running kit; what is
//    checked is that copy, after it is synced, never NEWKIT itself: a NEWKIT
//    that changes while it is read cannot slip unchecked bytes in.
// 2. The copy is renamed over the kit only after every check passed and it
//    has the kit's mode and owner; the folder is synced after the rename. A
//    power cut before the rename leaves the old kit (and possibly a stray
//    copy), after it the new kit, never a mix.
// 3. The running process keeps the file it started from (the rename leaves
//    its inode alone); the next start runs the new kit. The own signature is
//    therefore read from /proc/self/exe, which stays the running file.
#include "kit/kit_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/whole_io.h"
#include "trust/kit_signature.h"

namespace {

// The running kit's file, opened at the first use of either command and
// kept for the life of the process, so that after an update the process
// still reads the file it started from. /proc/self/exe alone does not
// promise that: a user-mode emulator opens it by path, which after the
// rename is the new kit. Every read is positioned, so interpreters of
// several threads may share the descriptor.
// Gives -1 with errno set when the file cannot be opened.
int OwnKit() {
    struct Opened {
        int fd;
        int error;
    };
    static const Opened own = [] {
        int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const char *name = Tcl_GetNameOfExecutable();
            if (name != nullptr) fd = open(name, O_RDONLY | O_CLOEXEC);
        }
        return Opened{fd, fd < 0 ? errno : 0};
    }();
    if (own.fd < 0) errno = own.error;
    return own.fd;
}

int Fail(Tcl_Interp *interp, const char *command, const char *code, const std::string &message) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
    Tcl_SetErrorCode(interp, "VARNEX", command, code, nullptr);
    return TCL_ERROR;
}

Tcl_Obj *SignatureDict(const trust::Manifest &manifest) {
    Tcl_Obj *result = Tcl_NewObj();
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("signed", -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewBooleanObj(1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("key", -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(trust::Fingerprint(manifest.key).c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("version", -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(manifest.version.c_str(), -1));
    return result;
}

/*
 * SignatureObjCmd --
 *   varnex::signature
 * Results: a dict: "signed 0" for an unsigned kit; for a signed one
 *   "signed 1 key FINGERPRINT version APPVERSION". The signature over the
 *   manifest is checked, the payload is not hashed (varnex-wrap verify
 *   --key does that). An error {VARNEX SIGNATURE BAD} when the kit's
 *   signature block or signature is damaged.
 * Side effects: reads the end of the running kit's file.
 */
int SignatureObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    const int fd = OwnKit();
    if (fd < 0) return Fail(interp, "SIGNATURE", "IO", std::string("cannot read the kit: ") + std::strerror(errno));
    const trust::KitSignature signature = trust::ReadKitSignature(fd, nullptr, false);
    if (signature.state == trust::KitSignature::kUnsigned) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("signed 0", -1));
        return TCL_OK;
    }
    if (signature.state != trust::KitSignature::kSound)
        return Fail(interp, "SIGNATURE", "BAD", "the kit's signature is not sound: " + signature.problem);
    Tcl_SetObjResult(interp, SignatureDict(signature.manifest));
    return TCL_OK;
}

// The ELF class, byte order and machine of a file's first bytes, as one
// number; -1 when it is no ELF file.
int64_t ElfKind(int fd) {
    unsigned char header[20];
    if (pread(fd, header, sizeof header, 0) != ssize_t(sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0)
        return -1;
    const unsigned machine = header[5] == 2 ? unsigned(header[18]) << 8 | header[19] : unsigned(header[19]) << 8 | header[18];
    return int64_t(header[4]) << 24 | int64_t(header[5]) << 16 | machine;
}

bool CopyAll(int from, int to, std::string *why) {
    std::vector<char> buffer(1 << 20);
    while (true) {
        size_t n = 0;
        if (!ReadFully(from, buffer.data(), buffer.size(), &n)) {
            *why = std::string("cannot read it: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (!WriteFully(to, buffer.data(), n)) {
            *why = std::string("cannot write the copy: ") + std::strerror(errno);
            return false;
        }
    }
}

// A file beside the kit that is removed unless it was renamed over it.
struct Copy {
    std::string path;
    int fd = -1;
    bool renamed = false;
    ~Copy() {
        if (fd >= 0) close(fd);
        if (!renamed && !path.empty()) unlink(path.c_str());
    }
};

/*
 * UpdateObjCmd --
 *   varnex::update NEWKIT ?-force?
 * Results: the new kit's signature dict; an error {VARNEX UPDATE REASON}
 *   that says why the kit was not replaced: UNSIGNED (this kit), NEWKIT
 *   (not signed, damaged, or not as signed), KEY (another key), VERSION
 *   (not higher, without -force), ARCH (another processor), IO.
 * Side effects: replaces the running kit's file with a checked copy of
 *   NEWKIT (mode and owner kept); on any error the kit file is unchanged.
 */
int UpdateObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    bool force = false;
    if (objc == 3) {
        static const char *const kOptions[] = {"-force", nullptr};
        int index;
        if (Tcl_GetIndexFromObj(interp, objv[2], kOptions, "option", 0, &index) != TCL_OK) return TCL_ERROR;
        force = true;
    } else if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "newkit ?-force?");
        return TCL_ERROR;
    }
    const std::string newKit = Tcl_GetString(objv[1]);
    const char *kitName = Tcl_GetNameOfExecutable();
    if (kitName == nullptr) return Fail(interp, "UPDATE", "IO", "the kit's file is not known");
    const std::string kit = kitName;

    const int own = OwnKit();
    if (own < 0) return Fail(interp, "UPDATE", "IO", "cannot read the kit " + kit + ": " + std::strerror(errno));
    const trust::KitSignature current = trust::ReadKitSignature(own, nullptr, false);
    const int64_t ownKind = ElfKind(own);
    if (current.state == trust::KitSignature::kUnsigned)
        return Fail(interp, "UPDATE", "UNSIGNED", "this kit is not signed, so it cannot update itself");
    if (current.state != trust::KitSignature::kSound)
        return Fail(interp, "UPDATE", "UNSIGNED", "this kit's signature is not sound (" + current.problem + ")");

    struct stat kitInfo;
    if (stat(kit.c_str(), &kitInfo) != 0)
        return Fail(interp, "UPDATE", "IO", "cannot update " + kit + ": " + std::strerror(errno));
    const int source = open(newKit.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sourceInfo;
    if (source < 0 || fstat(source, &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        const std::string why = source < 0 ? std::strerror(errno) : "not a regular file";
        if (source >= 0) close(source);
        return Fail(interp, "UPDATE", "NEWKIT", "cannot update from " + newKit + ": " + why);
    }

    // 1: the copy, beside the kit so that the rename stays in one folder.
    const size_t slash = kit.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : kit.substr(0, slash);
    Copy copy;
    std::string name = kit + ".update-XXXXXX";
    copy.fd = mkostemp(name.data(), O_CLOEXEC);
    if (copy.fd < 0) {
        close(source);
        return Fail(interp, "UPDATE", "IO", "cannot write beside " + kit + " in " + folder + ": " + std::strerror(errno));
    }
    copy.path = name;
    std::string why;
    const bool copied = CopyAll(source, copy.fd, &why);
    close(source);
    if (!copied) return Fail(interp, "UPDATE", "IO", "cannot update from " + newKit + ": " + why);
    if (fsync(copy.fd) != 0)
        return Fail(interp, "UPDATE", "IO", "cannot write beside " + kit + ": " + std::strerror(errno));

    // The checks, on the copy.
    const trust::KitSignature next = trust::ReadKitSignature(copy.fd, &current.manifest.key, true);
    if (next.state == trust::KitSignature::kUnsigned)
        return Fail(interp, "UPDATE", "NEWKIT", "cannot update from " + newKit + ": it is unsigned");
    if (next.state != trust::KitSignature::kSound) {
        const bool otherKey = next.problem.rfind("an unknown key", 0) == 0;
        return Fail(interp, "UPDATE", otherKey ? "KEY" : "NEWKIT",
                    "cannot update from " + newKit + ": " +
                        (otherKey ? "signed by key " + trust::Fingerprint(next.manifest.key) +
                                        ", not by this kit's key " + trust::Fingerprint(current.manifest.key)
                                  : next.problem));
    }
    if (ElfKind(copy.fd) != ownKind)
        return Fail(interp, "UPDATE", "ARCH",
                    "cannot update from " + newKit + ": its runtime is for another kind of processor than this kit's");
    if (!force && trust::CompareVersions(next.manifest.version, current.manifest.version) <= 0)
        return Fail(interp, "UPDATE", "VERSION",
                    "cannot update from " + newKit + ": its application version " + next.manifest.version +
                        " is not higher than this kit's " + current.manifest.version + " (-force allows it)");

    // 2: the kit's mode and owner, then the rename and the folder's sync.
    if (fchmod(copy.fd, kitInfo.st_mode & 07777) != 0 ||
        ((kitInfo.st_uid != geteuid() || kitInfo.st_gid != getegid()) &&
         fchown(copy.fd, kitInfo.st_uid, kitInfo.st_gid) != 0) ||
        fsync(copy.fd) != 0) {
        return Fail(interp, "UPDATE", "IO",
                    "cannot give the new kit the mode and owner of " + kit + ": " + std::strerror(errno));
    }
    if (rename(copy.path.c_str(), kit.c_str()) != 0)
        return Fail(interp, "UPDATE", "IO", "cannot replace " + kit + ": " + std::strerror(errno));
    copy.renamed = true;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
    if (!synced)
        return Fail(interp, "UPDATE", "IO",
                    "replaced " + kit + ", but cannot sync its folder " + folder + ": " + std::strerror(errno));
    Tcl_SetObjResult(interp, SignatureDict(next.manifest));
    return TCL_OK;
}

}  // namespace

/*
 * KitSignature_Init --
 *   Creates varnex::signature and varnex::update.
 * Results: TCL_OK.
 * Side effects: creates the namespace ::varnex if missing.
 */
int KitSignature_Init(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "::varnex::signature", SignatureObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::varnex::update", UpdateObjCmd, nullptr, nullptr);
    return TCL_OK;
}
