// Package kitfs: a read-only Tcl filesystem over kit payloads. `kitfs::mount
// FILE` makes the kit file FILE readable as a directory for the whole
// process; its paths then behave as on a read-only native filesystem
// (stat, access, glob, open, cd, load), served in C from an index of the
// payload's tree, with contents streamed from the file. Writes of any kind
// fail with EROFS. Loading a library from a kit is kit_library's.
// One unit although it passes 600 lines: one procedure per entry of Tcl's
// filesystem table and of the kit channel's driver, all over the one mount
// table and path resolution, which nothing outside them uses.
#include "ext/kitfs/kitfs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ext/kitfs/content_reader.h"
#include "ext/kitfs/kit_library.h"
#include "ext/kitfs/kit_index.h"
#include "ext/loader/memory_library.h"
#include "storage/payload_layout.h"

namespace {

using kitfs::ContentReader;
using kitfs::KitDir;
using kitfs::KitFile;
using kitfs::KitFiles;
using kitfs::KitIndex;
using kitfs::KitNode;

// Device number reported for entries of the n-th mounted kit: far from
// real devices, so that Tcl never takes a kit entry and a native file for
// the same file.
constexpr dev_t kFirstDevice = 0x766b0000;

struct Mount {
    std::unique_ptr<KitIndex> index;
    dev_t device;
};

// A path prefix under which a mount's entries lie: the kit file's
// normalized path (which keeps a symbolic link in the last component) and
// its real path (to which the paths below it normalize).
struct MountPoint {
    const Mount *mount;
    std::string prefix;
};

// Mounts are added, never removed: a reader takes the current list without
// a lock; the lists replaced by later mounts are kept for readers still on
// them.
std::mutex mountLock;
std::atomic<const std::vector<MountPoint> *> mountPoints{nullptr};
std::vector<std::unique_ptr<const std::vector<MountPoint>>> *oldMountPoints = nullptr;
std::vector<std::unique_ptr<Mount>> *mounts = nullptr;
bool registered = false;

extern const Tcl_Filesystem kitFilesystem;

// The mount and the path relative to its top ("" for the top) of a path
// under a mount point; false for other paths.
bool Locate(Tcl_Obj *pathPtr, const Mount **mount, std::string_view *relative) {
    const std::vector<MountPoint> *points = mountPoints.load(std::memory_order_acquire);
    if (points == nullptr) return false;
    Tcl_Obj *normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
    if (normalized == nullptr) return false;
    int length;
    const char *path = Tcl_GetStringFromObj(normalized, &length);
    std::string_view view(path, size_t(length));
    for (const MountPoint &point : *points) {
        if (view.size() >= point.prefix.size() && view.compare(0, point.prefix.size(), point.prefix) == 0 &&
            (view.size() == point.prefix.size() || view[point.prefix.size()] == '/')) {
            *mount = point.mount;
            *relative = view.size() == point.prefix.size() ? std::string_view()
                                                           : view.substr(point.prefix.size() + 1);
            return true;
        }
    }
    return false;
}

void FillStat(const Mount &mount, const KitNode &node, Tcl_StatBuf *statPtr) {
    const KitIndex &index = *mount.index;
    memset(statPtr, 0, sizeof(*statPtr));
    statPtr->st_dev = mount.device;
    statPtr->st_uid = index.uid();
    statPtr->st_gid = index.gid();
    statPtr->st_blksize = 4096;
    int64_t mtime;
    if (node.isDir) {
        const KitDir &dir = index.dir(node.dir);
        statPtr->st_ino = decltype(statPtr->st_ino)(node.dir) + 1;
        statPtr->st_mode = S_IFDIR | dir.mode;
        statPtr->st_nlink = nlink_t(2 + dir.childCount);
        mtime = dir.mtime;
    } else {
        // Numbered from the directory and the file's place in it, which do
        // not depend on the order in which directories are read.
        const KitFile &file = index.File(node);
        statPtr->st_ino =
            (decltype(statPtr->st_ino)(node.dir + 1) << 32) + decltype(statPtr->st_ino)(node.file) + 1;
        statPtr->st_mode = S_IFREG | file.mode;
        statPtr->st_nlink = 1;
        statPtr->st_size = file.size;
        statPtr->st_blocks = (file.size + 511) / 512;
        mtime = file.mtime;
    }
    statPtr->st_atime = statPtr->st_mtime = statPtr->st_ctime = time_t(mtime);
}

// True when the calling process is in group gid.
bool InGroup(gid_t gid) {
    if (getegid() == gid) return true;
    gid_t groups[NGROUPS_MAX];
    int count = getgroups(NGROUPS_MAX, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// Which bits of an entry's mode decide for the calling process, as the
// kernel picks them: the shift of the owner's (6), the group's (3) or the
// others' bits (0), or -1 for the superuser.
int PermissionShift(uid_t uid, gid_t gid) {
    const uid_t self = geteuid();
    if (self == 0) return -1;
    return self == uid ? 6 : InGroup(gid) ? 3 : 0;
}

// Whether the process may access an entry of a given stat as mode (an
// access() mode) asks: 0, or -1 with errno EACCES for a permission the
// entry's bits deny, else EROFS for any write, in the kernel's order on a
// read-only mount.
int CheckAccess(const Tcl_StatBuf &st, int mode) {
    const int shift = PermissionShift(st.st_uid, st.st_gid);
    bool denied;
    if (shift < 0) {
        // The superuser reads and writes anything and runs what has an
        // execute bit.
        denied = (mode & X_OK) && !S_ISDIR(st.st_mode) && !(st.st_mode & 0111);
    } else {
        const unsigned bits = unsigned(st.st_mode) >> shift;
        denied = ((mode & R_OK) && !(bits & 4)) || ((mode & W_OK) && !(bits & 2)) ||
                 ((mode & X_OK) && !(bits & 1));
    }
    if (denied || (mode & W_OK)) {
        Tcl_SetErrno(denied ? EACCES : EROFS);
        return -1;
    }
    return 0;
}

// Whether the process may search every directory above an entry (root
// may search any).
bool Searchable(const KitIndex &index, const KitNode &node) {
    const int shift = PermissionShift(index.uid(), index.gid());
    if (shift < 0) return true;
    for (int d = node.isDir ? index.dir(node.dir).parent : node.dir; d >= 0; d = index.dir(d).parent) {
        if (!((index.dir(d).mode >> shift) & 1)) return false;
    }
    return true;
}

// The entry at a path of a mounted kit; false with errno ENOENT when there
// is none, EACCES when a directory above it may not be searched.
bool Resolve(Tcl_Obj *pathPtr, const Mount **mount, KitNode *node) {
    std::string_view relative;
    bool damaged = false;
    if (!Locate(pathPtr, mount, &relative) || !(*mount)->index->Lookup(relative, node, &damaged)) {
        Tcl_SetErrno(damaged ? EIO : ENOENT);
        return false;
    }
    if (!Searchable(*(*mount)->index, *node)) {
        Tcl_SetErrno(EACCES);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Channels on files of a kit.

struct KitChannel {
    std::unique_ptr<ContentReader> reader;  // null for a directory
    Tcl_Channel channel = nullptr;
    Tcl_TimerToken timer = nullptr;
    int watchMask = 0;
};

std::atomic<unsigned> channelCounter{0};

int ChannelClose(ClientData data, Tcl_Interp *) {
    auto *kc = static_cast<KitChannel *>(data);
    if (kc->timer != nullptr) Tcl_DeleteTimerHandler(kc->timer);
    delete kc;
    return 0;
}

int ChannelClose2(ClientData data, Tcl_Interp *interp, int flags) {
    if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) return EINVAL;
    return ChannelClose(data, interp);
}

int ChannelInput(ClientData data, char *buf, int toRead, int *errorCode) {
    auto *kc = static_cast<KitChannel *>(data);
    if (kc->reader == nullptr) {
        *errorCode = EISDIR;
        return -1;
    }
    return kc->reader->Read(buf, toRead, errorCode);
}

int ChannelOutput(ClientData, const char *, int, int *errorCode) {
    *errorCode = EBADF;
    return -1;
}

Tcl_WideInt ChannelWideSeek(ClientData data, Tcl_WideInt offset, int mode, int *errorCode) {
    auto *kc = static_cast<KitChannel *>(data);
    if (kc->reader == nullptr) {
        *errorCode = EISDIR;
        return -1;
    }
    return kc->reader->Seek(offset, mode, errorCode);
}

int ChannelSeek(ClientData data, long offset, int mode, int *errorCode) {
    Tcl_WideInt result = ChannelWideSeek(data, offset, mode, errorCode);
    if (result > LONG_MAX) {
        *errorCode = EOVERFLOW;
        return -1;
    }
    return int(result);
}

// A file is always ready: while readability is watched, a zero-delay timer
// tells the channel so, again and again.
void ChannelReady(ClientData data) {
    auto *kc = static_cast<KitChannel *>(data);
    kc->timer = nullptr;
    if (kc->watchMask & TCL_READABLE) {
        kc->timer = Tcl_CreateTimerHandler(0, ChannelReady, kc);
        Tcl_NotifyChannel(kc->channel, TCL_READABLE);
    }
}

void ChannelWatch(ClientData data, int mask) {
    auto *kc = static_cast<KitChannel *>(data);
    kc->watchMask = mask & TCL_READABLE;
    if (kc->watchMask != 0 && kc->timer == nullptr) {
        kc->timer = Tcl_CreateTimerHandler(0, ChannelReady, kc);
    } else if (kc->watchMask == 0 && kc->timer != nullptr) {
        Tcl_DeleteTimerHandler(kc->timer);
        kc->timer = nullptr;
    }
}

int ChannelGetHandle(ClientData, int, ClientData *) {
    return TCL_ERROR;
}

int ChannelBlockMode(ClientData, int) {
    return 0;
}

// The timer belongs to the thread that made it: drop it when the channel
// leaves that thread (the next watch makes a new one).
void ChannelThreadAction(ClientData data, int action) {
    auto *kc = static_cast<KitChannel *>(data);
    if (action == TCL_CHANNEL_THREAD_REMOVE && kc->timer != nullptr) {
        Tcl_DeleteTimerHandler(kc->timer);
        kc->timer = nullptr;
    }
}

const Tcl_ChannelType kitChannelType = {
    "kitfile",       TCL_CHANNEL_VERSION_5,
    TCL_CLOSE2PROC,  ChannelInput,
    ChannelOutput,   ChannelSeek,
    nullptr,         nullptr,
    ChannelWatch,    ChannelGetHandle,
    ChannelClose2,   ChannelBlockMode,
    nullptr,         nullptr,
    ChannelWideSeek, ChannelThreadAction,
    nullptr,
};

// ---------------------------------------------------------------------------
// The filesystem's operations.

/*
 * PathInFilesystem --
 *   Claims the paths at and below the mount points.
 * Results: TCL_OK for such a path, -1 for others.
 */
int PathInFilesystem(Tcl_Obj *pathPtr, ClientData *) {
    const Mount *mount;
    std::string_view relative;
    return Locate(pathPtr, &mount, &relative) ? TCL_OK : -1;
}

Tcl_Obj *FilesystemSeparator(Tcl_Obj *) {
    return Tcl_NewStringObj("/", 1);
}

int Stat(Tcl_Obj *pathPtr, Tcl_StatBuf *statPtr) {
    const Mount *mount;
    KitNode node;
    if (!Resolve(pathPtr, &mount, &node)) return -1;
    FillStat(*mount, node, statPtr);
    return 0;
}

int Access(Tcl_Obj *pathPtr, int mode) {
    const Mount *mount;
    KitNode node;
    if (!Resolve(pathPtr, &mount, &node)) return -1;
    Tcl_StatBuf st;
    FillStat(*mount, node, &st);
    return CheckAccess(st, mode);
}

/*
 * OpenFileChannel --
 *   Opens a file of a kit for reading. As on a read-only mount, a mode that
 *   would write fails: with EISDIR for a directory, EROFS when it would
 *   truncate or create, else with EACCES or EROFS as the file's bits
 *   decide (ENOENT in a missing directory, EACCES below one that may not
 *   be searched); a directory opens, but cannot be read.
 * Results: the new channel, or null with errno set and, given an
 *   interpreter, a message in its result.
 */
Tcl_Channel OpenFileChannel(Tcl_Interp *interp, Tcl_Obj *pathPtr, int mode, int) {
    const Mount *mount;
    std::string_view relative;
    KitNode node;
    int error = 0;
    bool damaged = false;
    const bool writes = (mode & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    if (!Locate(pathPtr, &mount, &relative)) {
        error = ENOENT;
    } else if (mount->index->Lookup(relative, &node, &damaged)) {
        Tcl_StatBuf st;
        FillStat(*mount, node, &st);
        const int wanted = (mode & O_ACCMODE) == O_RDWR ? R_OK | W_OK : writes ? W_OK : R_OK;
        if (!Searchable(*mount->index, node)) {
            error = EACCES;
        } else if (writes && node.isDir) {
            error = EISDIR;
        } else if (writes && (mode & O_TRUNC)) {
            error = EROFS;  // the mount refuses before the bits are looked at
        } else if (CheckAccess(st, wanted) != 0) {
            error = Tcl_GetErrno();
        } else if (!node.isDir && mount->index->File(node).damaged) {
            error = EIO;
        }
    } else {
        // A new file can only be made where its directory exists.
        size_t slash = relative.rfind('/');
        KitNode parent;
        bool inDirectory =
            mount->index->Lookup(
                slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash), &parent) &&
            parent.isDir;
        error = damaged ? EIO : (mode & O_CREAT) && inDirectory ? EROFS : ENOENT;
    }
    if (error != 0) {
        Tcl_SetErrno(error);
        if (interp != nullptr) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s", Tcl_GetString(pathPtr),
                                                   Tcl_PosixError(interp)));
        }
        return nullptr;
    }
    auto *kc = new (std::nothrow) KitChannel;
    if (kc == nullptr) {
        Tcl_SetErrno(ENOMEM);
        return nullptr;
    }
    if (!node.isDir) {
        kc->reader.reset(new (std::nothrow) ContentReader(*mount->index, mount->index->File(node)));
        if (kc->reader == nullptr) {
            delete kc;
            Tcl_SetErrno(ENOMEM);
            return nullptr;
        }
    }
    char name[32];
    snprintf(name, sizeof(name), "kitfile%u", channelCounter.fetch_add(1) + 1);
    kc->channel = Tcl_CreateChannel(&kitChannelType, name, kc, TCL_READABLE);
    return kc->channel;
}

// Whether an entry of a given stat and name passes the types of a glob, as
// Tcl's native filesystem decides it; access checks go through check.
template <class Check>
bool MatchesTypes(const Tcl_StatBuf &st, const char *name, Tcl_GlobTypeData *types, Check check) {
    if (types == nullptr) return true;
    if (types->perm != 0) {
        if (((types->perm & TCL_GLOB_PERM_RONLY) && (st.st_mode & (S_IWOTH | S_IWGRP | S_IWUSR))) ||
            ((types->perm & TCL_GLOB_PERM_R) && check(R_OK) != 0) ||
            ((types->perm & TCL_GLOB_PERM_W) && check(W_OK) != 0) ||
            ((types->perm & TCL_GLOB_PERM_X) && check(X_OK) != 0) ||
            ((types->perm & TCL_GLOB_PERM_HIDDEN) && name[0] != '.')) {
            return false;
        }
    }
    if (types->type != 0) {
        // A kit holds directories and regular files only.
        return ((types->type & TCL_GLOB_TYPE_DIR) && S_ISDIR(st.st_mode)) ||
               ((types->type & TCL_GLOB_TYPE_FILE) && S_ISREG(st.st_mode));
    }
    return true;
}

void AppendJoined(Tcl_Interp *interp, Tcl_Obj *resultPtr, Tcl_Obj *dirPtr, const char *name) {
    Tcl_Obj *tail = Tcl_NewStringObj(name, -1);
    Tcl_IncrRefCount(tail);
    Tcl_Obj *joined = Tcl_FSJoinToPath(dirPtr, 1, &tail);
    Tcl_DecrRefCount(tail);
    Tcl_ListObjAppendElement(interp, resultPtr, joined);
}

// Lists the mount points directly inside pathPtr whose name matches pattern.
void MatchMounts(Tcl_Interp *interp, Tcl_Obj *resultPtr, Tcl_Obj *pathPtr, const char *pattern) {
    const std::vector<MountPoint> *points = mountPoints.load(std::memory_order_acquire);
    Tcl_Obj *normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
    if (points == nullptr || normalized == nullptr) return;
    std::string dir = Tcl_GetString(normalized);
    std::vector<std::string> seen;
    for (const MountPoint &point : *points) {
        size_t slash = point.prefix.rfind('/');
        std::string parent = point.prefix.substr(0, slash == 0 ? 1 : slash);
        std::string tail = point.prefix.substr(slash + 1);
        if (parent != dir || !Tcl_StringCaseMatch(tail.c_str(), pattern, 0)) continue;
        bool duplicate = false;
        for (const std::string &s : seen)
            duplicate = duplicate || s == tail;
        if (duplicate) continue;
        seen.push_back(tail);
        AppendJoined(interp, resultPtr, pathPtr, tail.c_str());
    }
}

/*
 * MatchInDirectory --
 *   glob inside a kit: with a pattern, the entries of the directory
 *   pathPtr that match it and the types; without, pathPtr itself if it
 *   exists and has the types. Hidden entries (names beginning with a dot,
 *   "." and ".." included) are matched exactly when the pattern begins
 *   with a dot or the types ask for hidden ones, as natively.
 * Results: TCL_OK, matches appended to resultPtr; TCL_ERROR with a message
 *   when the directory may not be read.
 */
int MatchInDirectory(Tcl_Interp *interp, Tcl_Obj *resultPtr, Tcl_Obj *pathPtr, const char *pattern,
                     Tcl_GlobTypeData *types) {
    if (types != nullptr && (types->type & TCL_GLOB_TYPE_MOUNT)) {
        if (pattern != nullptr) MatchMounts(interp, resultPtr, pathPtr, pattern);
        return TCL_OK;
    }
    const Mount *mount;
    KitNode node;
    if (!Resolve(pathPtr, &mount, &node)) return TCL_OK;
    const KitIndex &index = *mount->index;
    auto kitCheck = [](const Tcl_StatBuf &st) { return [&st](int mode) { return CheckAccess(st, mode); }; };
    Tcl_StatBuf st;
    if (pattern == nullptr || *pattern == '\0') {
        FillStat(*mount, node, &st);
        Tcl_Obj *tail = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
        const char *name = tail != nullptr ? strrchr(Tcl_GetString(tail), '/') : nullptr;
        if (MatchesTypes(st, name != nullptr ? name + 1 : "", types, kitCheck(st))) {
            Tcl_ListObjAppendElement(interp, resultPtr, pathPtr);
        }
        return TCL_OK;
    }
    if (!node.isDir) return TCL_OK;
    FillStat(*mount, node, &st);
    if (CheckAccess(st, R_OK) != 0) {
        // As natively: the directory's path as given, with a trailing slash.
        if (interp != nullptr) {
            Tcl_Obj *given = Tcl_FSGetTranslatedPath(nullptr, pathPtr);
            std::string shown = given != nullptr ? Tcl_GetString(given) : Tcl_GetString(pathPtr);
            if (given != nullptr) Tcl_DecrRefCount(given);
            if (shown.empty() || shown.back() != '/') shown += '/';
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read directory \"%s\": %s", shown.c_str(),
                                                   Tcl_PosixError(interp)));
        }
        return TCL_ERROR;
    }
    const KitDir &dir = index.dir(node.dir);
    const bool hiddenPattern = pattern[0] == '.' || (pattern[0] == '\\' && pattern[1] == '.');
    const bool matchHidden = hiddenPattern || (types != nullptr && (types->perm & TCL_GLOB_PERM_HIDDEN));
    auto consider = [&](const std::string &name, const KitNode &entry) {
        if ((name[0] == '.') != matchHidden || !Tcl_StringCaseMatch(name.c_str(), pattern, 0)) return;
        FillStat(*mount, entry, &st);
        if (MatchesTypes(st, name.c_str(), types, kitCheck(st))) {
            AppendJoined(interp, resultPtr, pathPtr, name.c_str());
        }
    };
    if (matchHidden) {
        // The directory itself and its parent, which for the top lies
        // outside the kit.
        consider(".", node);
        if (dir.parent >= 0) {
            consider("..", KitNode{true, dir.parent, -1});
        } else if (Tcl_StringCaseMatch("..", pattern, 0)) {
            Tcl_Obj *dots = Tcl_NewStringObj("..", 2);
            Tcl_IncrRefCount(dots);
            Tcl_Obj *parent = Tcl_FSJoinToPath(pathPtr, 1, &dots);
            Tcl_IncrRefCount(parent);
            if (Tcl_FSStat(parent, &st) == 0 &&
                MatchesTypes(st, "..", types, [parent](int mode) { return Tcl_FSAccess(parent, mode); })) {
                Tcl_ListObjAppendElement(interp, resultPtr, parent);
            }
            Tcl_DecrRefCount(parent);
            Tcl_DecrRefCount(dots);
        }
    }
    const KitFiles *files = index.Files(node.dir);
    if (files != nullptr && !files->damage.empty()) {
        Tcl_SetErrno(EIO);
        if (interp != nullptr) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read directory \"%s\": %s",
                                                   Tcl_GetString(pathPtr), Tcl_PosixError(interp)));
        }
        return TCL_ERROR;
    }
    for (int child : index.Children(node.dir))
        consider(index.dir(child).name, KitNode{true, child, -1});
    if (files != nullptr) {
        for (size_t f = 0; f < files->files.size(); ++f)
            consider(files->files[f].name, KitNode{false, node.dir, int(f)});
    }
    return TCL_OK;
}

// Every change fails as on a read-only mount.
int ReadOnly() {
    Tcl_SetErrno(EROFS);
    return TCL_ERROR;
}

int Utime(Tcl_Obj *, struct utimbuf *) {
    Tcl_SetErrno(EROFS);
    return -1;
}

Tcl_Obj *Link(Tcl_Obj *linkNamePtr, Tcl_Obj *toPtr, int) {
    const Mount *mount;
    KitNode node;
    if (toPtr != nullptr) {
        Tcl_SetErrno(EROFS);
    } else if (Resolve(linkNamePtr, &mount, &node)) {
        Tcl_SetErrno(EINVAL);  // no entry of a kit is a link
    }
    return nullptr;
}

const char *const attributeNames[] = {"-group", "-owner", "-permissions", nullptr};

const char *const *FileAttrStrings(Tcl_Obj *, Tcl_Obj **) {
    return attributeNames;
}

int FileAttrsGet(Tcl_Interp *interp, int index, Tcl_Obj *pathPtr, Tcl_Obj **objPtrRef) {
    Tcl_StatBuf st;
    if (Stat(pathPtr, &st) != 0) {
        if (interp != nullptr) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("could not read \"%s\": %s", Tcl_GetString(pathPtr),
                                                   Tcl_PosixError(interp)));
        }
        return TCL_ERROR;
    }
    char buffer[4096];
    switch (index) {
        case 0: {
            struct group entry, *found = nullptr;
            if (getgrgid_r(st.st_gid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
                Tcl_DString ds;
                *objPtrRef = Tcl_NewStringObj(Tcl_ExternalToUtfDString(nullptr, found->gr_name, -1, &ds), -1);
                Tcl_DStringFree(&ds);
            } else {
                *objPtrRef = Tcl_NewIntObj(int(st.st_gid));
            }
            return TCL_OK;
        }
        case 1: {
            struct passwd entry, *found = nullptr;
            if (getpwuid_r(st.st_uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
                Tcl_DString ds;
                *objPtrRef = Tcl_NewStringObj(Tcl_ExternalToUtfDString(nullptr, found->pw_name, -1, &ds), -1);
                Tcl_DStringFree(&ds);
            } else {
                *objPtrRef = Tcl_NewIntObj(int(st.st_uid));
            }
            return TCL_OK;
        }
        default:
            *objPtrRef = Tcl_ObjPrintf("%0#5lo", long(st.st_mode & 0x7FFF));
            return TCL_OK;
    }
}

int FileAttrsSet(Tcl_Interp *interp, int index, Tcl_Obj *pathPtr, Tcl_Obj *) {
    static const char *const what[] = {"group", "owner", "permissions"};
    Tcl_StatBuf st;
    if (Stat(pathPtr, &st) != 0) {
        if (interp != nullptr) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("could not read \"%s\": %s", Tcl_GetString(pathPtr),
                                                   Tcl_PosixError(interp)));
        }
        return TCL_ERROR;
    }
    Tcl_SetErrno(EROFS);
    if (interp != nullptr) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("could not set %s for file \"%s\": %s", what[index],
                                               Tcl_GetString(pathPtr), Tcl_PosixError(interp)));
    }
    return TCL_ERROR;
}

int CreateDirectory(Tcl_Obj *) {
    return ReadOnly();
}

int RemoveDirectory(Tcl_Obj *pathPtr, int, Tcl_Obj **errorPtr) {
    *errorPtr = pathPtr;
    Tcl_IncrRefCount(*errorPtr);
    return ReadOnly();
}

int DeleteFile(Tcl_Obj *) {
    return ReadOnly();
}

int CopyFile(Tcl_Obj *, Tcl_Obj *) {
    return ReadOnly();
}

int RenameFile(Tcl_Obj *, Tcl_Obj *) {
    return ReadOnly();
}

int Chdir(Tcl_Obj *pathPtr) {
    Tcl_StatBuf st;
    if (Stat(pathPtr, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        Tcl_SetErrno(ENOTDIR);
        return -1;
    }
    return CheckAccess(st, X_OK);
}

// The filesystem's way to the entry at a path, for the libraries that a
// kit's library needs.
bool FindEntry(Tcl_Obj *pathPtr, const KitIndex **index, KitNode *node) {
    const Mount *mount = nullptr;
    if (!Resolve(pathPtr, &mount, node)) return false;
    *index = mount->index.get();
    return true;
}

/*
 * LoadFile --
 *   Tcl's load of a file inside a kit (see kit_library.h).
 * Results: as LoadKitLibraryFile; TCL_ERROR with Tcl's errno set when the
 *   path is no file of a mounted kit.
 */
int LoadFile(Tcl_Interp *interp, Tcl_Obj *pathPtr, Tcl_LoadHandle *handlePtr,
             Tcl_FSUnloadFileProc **unloadProcPtr, int flags) {
    const Mount *mount = nullptr;
    std::string_view relative;
    KitNode node;
    Tcl_Obj *normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
    int error = 0;
    if (normalized == nullptr || !Locate(pathPtr, &mount, &relative)) {
        error = ENOENT;
    } else if (!Resolve(pathPtr, &mount, &node)) {
        error = Tcl_GetErrno();
    } else if (node.isDir) {
        error = EISDIR;
    }
    if (error != 0) {
        if (interp != nullptr) {
            Tcl_SetErrno(error);
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't load file \"%s\": %s", Tcl_GetString(pathPtr),
                                                   Tcl_PosixError(interp)));
        }
        Tcl_SetErrno(error);
        return TCL_ERROR;
    }
    const std::string path = Tcl_GetString(normalized);
    kitfs::KitLibraryFile file = {mount->index.get(), node, path,
                                  relative.empty() ? path : path.substr(0, path.size() - relative.size() - 1)};
    return kitfs::LoadKitLibraryFile(interp, file, flags, FindEntry, handlePtr, unloadProcPtr);
}

const Tcl_Filesystem kitFilesystem = {
    "kitfs",
    sizeof(Tcl_Filesystem),
    TCL_FILESYSTEM_VERSION_1,
    PathInFilesystem,
    nullptr,  // no internal representation of paths
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // a path inside a kit has one normalized form
    nullptr,
    FilesystemSeparator,
    Stat,
    Access,
    OpenFileChannel,
    MatchInDirectory,
    Utime,
    Link,
    nullptr,
    FileAttrStrings,
    FileAttrsGet,
    FileAttrsSet,
    CreateDirectory,
    RemoveDirectory,
    DeleteFile,
    CopyFile,
    RenameFile,
    nullptr,  // copying a directory falls back to mkdir and copy, which fail
    nullptr,  // lstat is stat: a kit holds no links
    // Tcl calls it with one more argument than the field's type names: the
    // flags of `load` (Tcl_FSLoadFileProc2 of Tcl's internal interface).
    reinterpret_cast<Tcl_FSLoadFileProc *>(reinterpret_cast<void (*)()>(LoadFile)),
    nullptr,
    Chdir,
};

// ---------------------------------------------------------------------------
// The mount command.

/*
 * MountKit --
 *   Mounts the kit file at path (normalized, symbolic links in the last
 *   component kept) unless it is mounted already.
 * Results: TCL_OK, or TCL_ERROR with a message in the interpreter.
 * Side effects: registers the filesystem with the first mount.
 */
int MountKit(Tcl_Interp *interp, Tcl_Obj *pathPtr) {
    Tcl_Obj *normalized = Tcl_FSGetNormalizedPath(interp, pathPtr);
    if (normalized == nullptr) return TCL_ERROR;
    const std::string given = Tcl_GetString(normalized);
    char *resolved = realpath(given.c_str(), nullptr);
    const std::string real = resolved != nullptr ? resolved : given;
    free(resolved);

    std::lock_guard<std::mutex> lock(mountLock);
    const std::vector<MountPoint> *points = mountPoints.load(std::memory_order_acquire);
    if (points != nullptr) {
        for (const MountPoint &point : *points) {
            if (point.prefix == real || point.prefix == given) return TCL_OK;
        }
    }
    std::string error;
    std::unique_ptr<KitIndex> index = KitIndex::Open(real.c_str(), &error);
    if (index == nullptr) {
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("couldn't mount \"%s\": %s", Tcl_GetString(pathPtr), error.c_str()));
        return TCL_ERROR;
    }
    if (mounts == nullptr) {
        mounts = new std::vector<std::unique_ptr<Mount>>;
        oldMountPoints = new std::vector<std::unique_ptr<const std::vector<MountPoint>>>;
    }
    auto mount = std::make_unique<Mount>();
    mount->index = std::move(index);
    mount->device = kFirstDevice + dev_t(mounts->size());
    auto next = std::make_unique<std::vector<MountPoint>>();
    if (points != nullptr) *next = *points;
    next->push_back({mount.get(), real});
    if (given != real) next->push_back({mount.get(), given});
    mounts->push_back(std::move(mount));
    mountPoints.store(next.get(), std::memory_order_release);
    oldMountPoints->push_back(std::move(next));
    if (!registered) {
        Tcl_FSRegister(nullptr, &kitFilesystem);
        registered = true;
    } else {
        Tcl_FSMountsChanged(&kitFilesystem);
    }
    return TCL_OK;
}

/*
 * MountObjCmd --
 *   kitfs::mount FILE: makes the kit file FILE a read-only directory for
 *   the whole process; mounting it again does nothing.
 * Results: empty, or an error when FILE holds no kit payload.
 */
int MountObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "file");
        return TCL_ERROR;
    }
    return MountKit(interp, objv[1]);
}

}  // namespace

extern "C" int Kitfs_Init(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "kitfs::mount", MountObjCmd, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "kitfs", "1.0");
}
