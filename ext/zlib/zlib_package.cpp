#include "ext/zlib/zlib_package.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ext/zlib/output_size.h"

namespace {

using varnex::zlib::CompressCapacity;
using varnex::zlib::FirstInflateCapacity;
using varnex::zlib::InflateBound;
using varnex::zlib::NextInflateCapacity;

constexpr int kZlibWindowBits = 15;  // 32 KiB window, zlib wrapper
constexpr int kRawWindowBits = -15;  // 32 KiB window, raw deflate data
constexpr int kMemoryLevel = 9;
constexpr long kDefaultBufferSize = 16384;

enum class Operation { kAdler32, kCrc32, kCompress, kDecompress, kStream };

struct Option {
    const char *name;
    Operation operation;
    int windowBits;
};

// The order is the order of the words in the option error message.
const Option kOptions[] = {
    {"adler32", Operation::kAdler32, 0},
    {"crc32", Operation::kCrc32, 0},
    {"compress", Operation::kCompress, kZlibWindowBits},
    {"deflate", Operation::kCompress, kRawWindowBits},
    {"decompress", Operation::kDecompress, kZlibWindowBits},
    {"inflate", Operation::kDecompress, kRawWindowBits},
    {"sdecompress", Operation::kStream, kZlibWindowBits},
    {"sinflate", Operation::kStream, kRawWindowBits},
    {nullptr, Operation::kAdler32, 0},
};

const char *const kStreamOptions[] = {"fill", "drain", nullptr};
enum StreamOption { kFill, kDrain };

// Subcommands of Tcl 8.6's own zlib command that this one hands over to it.
const char *const kCoreOnlyWords[] = {"gzip", "gunzip", "stream", "push"};

// How to call the command that was `zlib` before the first load (Tcl's own),
// kept with the interpreter after ours has replaced it.
constexpr char kCoreAssocKey[] = "varnex:zlib:core";

struct CoreCommand {
    Tcl_ObjCmdProc *proc;
    ClientData clientData;
};

// A stream decompressor, owned by its command. The pending input points into
// `held`, a byte array that only this record references, so no script can
// change or shimmer it away underneath the decompressor.
struct StreamRecord {
    z_stream stream;
    Tcl_Obj *held;
};

int ZlibObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/*
 * Sets the interpreter result to zlib's message for `status`, and the error
 * code to the one Tcl's own zlib command gives with that message: TCL ZLIB
 * and zlib's name for the status (with the dictionary's checksum `adler`
 * for NEED_DICT). Returns TCL_ERROR.
 */
int ZlibError(Tcl_Interp *interp, int status, uLong adler = 0) {
    Tcl_SetResult(interp, const_cast<char *>(zError(status)), TCL_STATIC);
    char detail[TCL_INTEGER_SPACE] = "";
    const char *name;
    switch (status) {
        case Z_STREAM_ERROR:
            name = "STREAM";
            break;
        case Z_DATA_ERROR:
            name = "DATA";
            break;
        case Z_MEM_ERROR:
            name = "MEM";
            break;
        case Z_BUF_ERROR:
            name = "BUF";
            break;
        case Z_VERSION_ERROR:
            name = "VERSION";
            break;
        case Z_NEED_DICT:
            name = "NEED_DICT";
            std::snprintf(detail, sizeof detail, "%lu", adler);
            break;
        default:
            name = "UNKNOWN";
            std::snprintf(detail, sizeof detail, "%d", status);
            break;
    }
    Tcl_SetErrorCode(interp, "TCL", "ZLIB", name, detail[0] != '\0' ? detail : nullptr, nullptr);
    return TCL_ERROR;
}

int InvalidBufferSize(Tcl_Interp *interp) {
    Tcl_SetResult(interp, const_cast<char *>("invalid buffer size"), TCL_STATIC);
    return TCL_ERROR;
}

/*
 * Makes the interpreter result an unshared byte array of `length` bytes and
 * returns its bytes, for zlib to write into. Anything the result held before
 * is freed first, so no earlier output is copied along.
 */
unsigned char *ResultBytes(Tcl_Interp *interp, int64_t length) {
    Tcl_ResetResult(interp);
    return Tcl_SetByteArrayLength(Tcl_GetObjResult(interp), static_cast<int>(length));
}

void CutResult(Tcl_Interp *interp, int64_t length) {
    Tcl_SetByteArrayLength(Tcl_GetObjResult(interp), static_cast<int>(length));
}

/*
 * Grows the result byte array, whose first `produced` bytes zlib has
 * written, to `capacity` bytes, and points the stream's output at the room
 * after them. The bytes written are kept (Tcl reallocates the array).
 */
void GrowResult(Tcl_Interp *interp, z_stream *stream, int64_t produced, int64_t capacity) {
    unsigned char *bytes = Tcl_SetByteArrayLength(Tcl_GetObjResult(interp), static_cast<int>(capacity));
    stream->next_out = bytes + produced;
    stream->avail_out = static_cast<uInt>(capacity - produced);
}

/*
 * The status of a one-shot run: the end call's status when the stream ended,
 * a buffer error when it did not, otherwise what the run call said.
 */
int OneShotStatus(int runStatus, int endStatus) {
    if (runStatus == Z_STREAM_END) {
        return endStatus;
    }
    return runStatus == Z_OK ? Z_BUF_ERROR : runStatus;
}

/*
 * zlib adler32|crc32: sets the result to the checksum of `data` continued
 * from `start` (only its low 32 bits count), as a signed 32-bit value.
 */
int ChecksumCmd(Tcl_Interp *interp, Operation operation, Tcl_Obj *data, const long *start) {
    int length;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
    auto checksum = operation == Operation::kAdler32 ? adler32 : crc32;
    uLong sum = start != nullptr ? static_cast<uint32_t>(*start) : checksum(0, nullptr, 0);
    sum = checksum(sum, bytes, static_cast<uInt>(length));
    Tcl_SetObjResult(interp, Tcl_NewLongObj(static_cast<int32_t>(static_cast<uint32_t>(sum))));
    return TCL_OK;
}

/*
 * zlib compress|deflate: compresses `data` in one call into the result.
 * Fails with zlib's message, "stream error" for a level outside -1 to 9 and
 * "buffer error" when the output does not fit the room reserved up front.
 */
int CompressCmd(Tcl_Interp *interp, Tcl_Obj *data, long level, int windowBits) {
    // Checked here so that a 64-bit level is never cut down to a valid int.
    if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
        return ZlibError(interp, Z_STREAM_ERROR);
    }
    int length;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
    int64_t capacity = CompressCapacity(length);
    z_stream stream{};
    stream.next_out = ResultBytes(interp, capacity);
    stream.avail_out = static_cast<uInt>(capacity);
    stream.next_in = bytes;
    stream.avail_in = static_cast<uInt>(length);
    int status = deflateInit2(&stream, static_cast<int>(level), Z_DEFLATED, windowBits, kMemoryLevel,
                              Z_DEFAULT_STRATEGY);
    if (status == Z_OK) {
        int deflated = deflate(&stream, Z_FINISH);
        status = OneShotStatus(deflated, deflateEnd(&stream));
    }
    if (status != Z_OK) {
        return ZlibError(interp, status);
    }
    CutResult(interp, capacity - stream.avail_out);
    return TCL_OK;
}

/*
 * zlib decompress|inflate: decompresses `data` into the result with one
 * decompressor. The output starts with room for `bufferSize` bytes (at most
 * kFirstInflateRoom) and grows as it fills, so memory follows the output
 * produced, whatever size the caller gives. Input that ends early gives
 * "buffer error", as does output beyond what a Tcl value can hold.
 */
int DecompressCmd(Tcl_Interp *interp, Tcl_Obj *data, long bufferSize, int windowBits) {
    if (bufferSize <= 0) {
        return InvalidBufferSize(interp);
    }
    int length;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
    int64_t capacity = FirstInflateCapacity(bufferSize, length);
    z_stream stream{};
    stream.next_out = ResultBytes(interp, capacity);
    stream.avail_out = static_cast<uInt>(capacity);
    stream.next_in = bytes;
    stream.avail_in = static_cast<uInt>(length);
    int status = inflateInit2(&stream, windowBits);
    if (status != Z_OK) {
        return ZlibError(interp, status);
    }
    for (;;) {
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            break;
        }
        // Without the end of the stream, only a full output is helped by
        // more room; room left over means that the input stopped short.
        bool full = (status == Z_OK || status == Z_BUF_ERROR) && stream.avail_out == 0;
        int64_t next = full ? NextInflateCapacity(capacity, bufferSize, length) : 0;
        if (next == 0) {
            uLong adler = stream.adler;
            inflateEnd(&stream);
            return ZlibError(interp, status == Z_OK ? Z_BUF_ERROR : status, adler);
        }
        GrowResult(interp, &stream, capacity, next);
        capacity = next;
    }
    status = inflateEnd(&stream);
    if (status != Z_OK) {
        return ZlibError(interp, status);
    }
    CutResult(interp, capacity - stream.avail_out);
    return TCL_OK;
}

/*
 * Deletion callback of a stream decompressor: ends the decompressor and frees
 * its record.
 */
void DeleteStream(ClientData clientData) {
    auto *record = static_cast<StreamRecord *>(clientData);
    inflateEnd(&record->stream);
    Tcl_DecrRefCount(record->held);
    Tcl_Free(reinterpret_cast<char *>(record));
}

/*
 * name fill ?data?: makes a private copy of `data` the pending input, dropping
 * what was pending. Sets the result to the number of pending bytes.
 */
int StreamFill(Tcl_Interp *interp, StreamRecord *record, Tcl_Obj *data) {
    if (data != nullptr) {
        int length;
        const unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
        Tcl_Obj *copy = Tcl_NewByteArrayObj(bytes, length);
        Tcl_IncrRefCount(copy);
        Tcl_DecrRefCount(record->held);
        record->held = copy;
        record->stream.next_in = Tcl_GetByteArrayFromObj(copy, nullptr);
        record->stream.avail_in = static_cast<uInt>(length);
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(static_cast<int>(record->stream.avail_in)));
    return TCL_OK;
}

/*
 * name drain count: runs the decompressor over the pending input and sets
 * the result to the output, at most `count` bytes, possibly empty. The room
 * starts small and grows as the output fills it, never beyond what the
 * pending input can expand to, so a large count costs no memory of its
 * own. Fails only when the decompressor can make no progress at all or the
 * data is bad.
 */
int StreamDrain(Tcl_Interp *interp, StreamRecord *record, Tcl_Obj *countObj) {
    int count;
    if (Tcl_GetIntFromObj(interp, countObj, &count) != TCL_OK) {
        return TCL_ERROR;
    }
    if (count < 0) {
        return InvalidBufferSize(interp);
    }
    z_stream &stream = record->stream;
    const int64_t pending = stream.avail_in;
    const int64_t limit = std::min<int64_t>(count, InflateBound(pending));
    int64_t room = std::min(limit, FirstInflateCapacity(limit, pending));
    stream.next_out = ResultBytes(interp, room);
    stream.avail_out = static_cast<uInt>(room);
    for (bool first = true;; first = false) {
        int status = inflate(&stream, Z_NO_FLUSH);
        // A later call that can do nothing more only ends this drain.
        if (status == Z_BUF_ERROR && !first) {
            break;
        }
        if (status != Z_OK && status != Z_STREAM_END) {
            return ZlibError(interp, status, stream.adler);
        }
        if (status == Z_STREAM_END || stream.avail_out != 0 || room == limit) {
            break;
        }
        int64_t next = std::min(NextInflateCapacity(room, limit, pending), limit);
        if (next <= room) {
            break;
        }
        GrowResult(interp, &stream, room, next);
        room = next;
    }
    CutResult(interp, room - stream.avail_out);
    return TCL_OK;
}

/*
 * The command of a stream decompressor: name fill ?data?, name drain count.
 */
int StreamObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "fill|drain data");
        return TCL_ERROR;
    }
    int option;
    if (Tcl_GetIndexFromObj(interp, objv[1], kStreamOptions, "option", 0, &option) != TCL_OK) {
        return TCL_ERROR;
    }
    auto *record = static_cast<StreamRecord *>(clientData);
    if (option == kFill) {
        return StreamFill(interp, record, objc == 3 ? objv[2] : nullptr);
    }
    if (objc == 2) {
        Tcl_WrongNumArgs(interp, 2, objv, "count");
        return TCL_ERROR;
    }
    return StreamDrain(interp, record, objv[2]);
}

/*
 * zlib sdecompress|sinflate name: creates the stream decompressor command
 * `name`, replacing any command of that name. A decompressor whose set-up
 * failed (no memory) still gets its command; each drain then reports
 * "stream error".
 */
int CreateStreamCmd(Tcl_Interp *interp, Tcl_Obj *name, int windowBits) {
    auto *record = reinterpret_cast<StreamRecord *>(Tcl_Alloc(sizeof(StreamRecord)));
    std::memset(record, 0, sizeof(StreamRecord));
    record->held = Tcl_NewObj();
    Tcl_IncrRefCount(record->held);
    inflateInit2(&record->stream, windowBits);
    const char *nameString = Tcl_GetString(name);
    if (Tcl_CreateObjCommand(interp, nameString, StreamObjCmd, record, DeleteStream) == nullptr) {
        DeleteStream(record);
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't create command \"%s\"", nameString));
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

bool IsCoreOnlyWord(const char *word) {
    return std::any_of(std::begin(kCoreOnlyWords), std::end(kCoreOnlyWords),
                       [word](const char *core) { return std::strcmp(word, core) == 0; });
}

/*
 * The command zlib: dispatches on the option word. The words that only the
 * replaced core command knows go to it unchanged, so its messages name the
 * command as the caller wrote it.
 */
int ZlibObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc >= 2 && IsCoreOnlyWord(Tcl_GetString(objv[1]))) {
        auto *core = static_cast<CoreCommand *>(Tcl_GetAssocData(interp, kCoreAssocKey, nullptr));
        if (core != nullptr) {
            return core->proc(core->clientData, interp, objc, objv);
        }
    }
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "option data ?...?");
        return TCL_ERROR;
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], kOptions, sizeof(Option), "option", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    long third = 0;
    bool haveThird = objc == 4;
    if (haveThird && Tcl_GetLongFromObj(interp, objv[3], &third) != TCL_OK) {
        return TCL_ERROR;
    }
    const Option &option = kOptions[index];
    switch (option.operation) {
        case Operation::kAdler32:
        case Operation::kCrc32:
            return ChecksumCmd(interp, option.operation, objv[2], haveThird ? &third : nullptr);
        case Operation::kCompress:
            return CompressCmd(interp, objv[2], haveThird ? third : Z_DEFAULT_COMPRESSION, option.windowBits);
        case Operation::kDecompress:
            return DecompressCmd(interp, objv[2], haveThird ? third : kDefaultBufferSize, option.windowBits);
        case Operation::kStream:
            return CreateStreamCmd(interp, objv[2], option.windowBits);
    }
    return TCL_ERROR;
}

void FreeCoreCommand(ClientData clientData, Tcl_Interp *) {
    Tcl_Free(static_cast<char *>(clientData));
}

/*
 * Before the first load into `interp`: remembers how to call the command that
 * is `zlib` now (the core's), which ours then replaces. The core command owns
 * no data (no deletion callback), so its procedure stays callable after the
 * command is gone, and no command (not even a hidden one) has to keep it.
 * A command that owns data is not kept: ours replaces it outright. Later
 * loads find the core remembered and leave things as they are.
 */
void KeepCoreCommand(Tcl_Interp *interp) {
    if (Tcl_GetAssocData(interp, kCoreAssocKey, nullptr) != nullptr) {
        return;
    }
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, "::zlib", &info) || info.objProc == ZlibObjCmd ||
        info.deleteProc != nullptr) {
        return;
    }
    auto *core = reinterpret_cast<CoreCommand *>(Tcl_Alloc(sizeof(CoreCommand)));
    core->proc = info.objProc;
    core->clientData = info.objClientData;
    Tcl_SetAssocData(interp, kCoreAssocKey, FreeCoreCommand, core);
}

}  // namespace

extern "C" int Zlib_Init(Tcl_Interp *interp) {
    KeepCoreCommand(interp);
    Tcl_CreateObjCommand(interp, "::zlib", ZlibObjCmd, nullptr, nullptr);
    if (Tcl_PkgPresent(interp, "zlib", nullptr, 0) != nullptr) {
        return TCL_OK;
    }
    Tcl_ResetResult(interp);
    return Tcl_PkgProvide(interp, "zlib", "1.1");
}
