// Reflected channels: a channel whose read, write, seek and close are carried
// out by a script command prefix given to the `rechan` command. One unit
// although it passes 600 lines, a seventh of them the notes below: the
// driver's procedures and the hold on handler calls keep one protocol over
// one record, and they read best together.
//
// Design notes: a handler that closes its own channel.
//
// A handler runs inside Tcl's channel layer (Tcl_Seek, FlushChannel,
// DoReadChars...), which goes on using the channel's state after the
// driver operation returns. Were the handler's `close` to free that state,
// the layer would write into freed memory (a seek crashes) or cut the
// channel from its thread's list twice (a write aborts with "damaged
// channel list"). So a close made by a handler is deferred:
//
//  1. Every operation that calls the handler holds a reference to the
//     channel for the length of the call (Tcl_RegisterChannel with no
//     interpreter). A `close` in the handler then only takes the channel's
//     name out of the interpreter and drops its reference; Tcl closes a
//     channel only when the last reference goes. (HeldCall)
//  2. After the call the hold is dropped with Tcl_DetachChannel, which
//     never closes, unless the hold is the last reference while others
//     held the channel before the call: then the handler closed it, and
//     the record is marked closeRequested and a close is scheduled for
//     when the event loop is next idle, outside every channel operation;
//     the hold is kept until then. (HeldCall)
//  3. When the hold was the only reference before the call, the channel is
//     being closed by Tcl already (its close flushes the output through
//     the handler) or finalised at exit; the hold is dropped and the close
//     goes on as it would have. (HeldCall)
//  4. While closeRequested is set, no handler runs again: reads see end of
//     file, writes and seeks fail with EBADF, and no events are reported.
//     (the driver operations)
//  5. The deferred close drops the hold through Tcl_UnregisterChannel,
//     which closes the channel: the close operation calls the handler with
//     close as for any other close. A channel finalised at exit before
//     then is closed by Tcl itself, and the close operation cancels the
//     pending idle call. (DeferredClose, RechanCloseProc)
//
// A handler that reads, writes or seeks its own channel: Tcl's channel
// layer is not reentrant on one channel. A read inside a read puts its
// bytes into the buffer the outer read is filling, consumes and recycles
// it, and the outer read then fills a buffer that is no longer its own
// (Tcl panics: "Reuse of ChannelBuffer!"). So:
//
//  6. While a handler call of a channel runs (inCall), the driver's read,
//     write and seek of that channel fail at once with EBADF, without
//     calling the handler; the channel layer then reports the error to the
//     nested command and no buffer is filled twice. The nested read
//     still recycles the outer read's empty buffer: what the outer call's
//     handler answers then does not reach the script. (HeldCall, the
//     driver operations)
//  7. No event of the channel is reported while one of its handler calls
//     runs (an update in the handler): the notification waits, and the
//     call arms the timer again when it ends. (RechanNotifyProc, HeldCall)
//  8. A deferred close does not run while a handler call of any channel
//     runs: an update in a handler of one channel would otherwise close
//     another that Tcl is using under it (fcopy from a channel whose read
//     handler closed it, into one whose write handler runs events). It
//     waits, and is scheduled again when the last call ends. Timers armed
//     again instead would keep an update inside a handler busy for ever.
//     (DeferredClose, HeldCall)
//
// The channel layer is not safe even so: a handler that itself writes,
// seeks, reads or gets on its channel may still have Tcl requeue buffers
// under the operation in progress before the driver is asked (and panic);
// handlers must not do I/O on their own channel.
#include "ext/rechan/rechan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <vector>

namespace {

// Milliseconds between simulated readiness notifications while event
// handlers are registered on a channel.
constexpr int kNotifyDelayMs = 5;

// The only direction bits a channel may be made with. Other bits of the mask
// handed to Tcl_CreateChannel land in the channel's internal state flags
// (non-blocking, closed, end of file, ...), so they are refused.
constexpr int kDirectionBits = TCL_READABLE | TCL_WRITABLE;

struct ChannelRegistry;

/*
 * One per channel. Allocated with Tcl_Alloc by RechanObjCmd and given back
 * with Tcl_EventuallyFree by the close operation, so that a driver operation
 * whose script closes the channel still finds the record afterwards (each
 * operation holds it with Tcl_Preserve while the script runs).
 */
struct ReflectedChannel {
    Tcl_Channel channel;  // set once, right after creation
    int mode;             // direction mask given to rechan
    int readyMask;        // directions reported at the next notification
    Tcl_Interp *interp;   // every script call runs here; null once it is deleted
    Tcl_Obj *command;     // command prefix, the caller's value itself
    Tcl_Obj *seekWord;    // "seek", "read", "write": made once, shared
    Tcl_Obj *readWord;    //   by every call of this channel
    Tcl_Obj *writeWord;
    Tcl_Obj *name;               // the channel's name
    Tcl_TimerToken notifyTimer;  // pending notification, or null
    bool closed;                 // the close operation has run
    bool closeRequested;         // a handler closed the channel; the close is deferred
    bool inCall;                 // a read, write or seek handler call is running
    bool notifyWaiting;          // a notification waits for the handler call to end
    bool closeWaiting;           // the deferred close waits for all handler calls to end
    ChannelRegistry *registry;   // the interpreter's list of open channels, or null
    ReflectedChannel *prev;      // neighbours in that list
    ReflectedChannel *next;
};

/*
 * The open channels made in one interpreter, kept as its associated data. A
 * channel can outlive its interpreter when it has been shared with another
 * one; deleting the interpreter detaches its channels, whose operations then
 * fail instead of calling into freed memory.
 */
struct ChannelRegistry {
    ReflectedChannel *first;
};

constexpr const char *kRegistryKey = "rechan";

// Process-wide; incremented before each new name, never reused.
int nameCounter = 0;

// Handler calls (read, write, seek) running now, of any channel, and the
// channels whose deferred close waits for them to end.
int activeCalls = 0;
std::vector<ReflectedChannel *> waitingCloses;

Tcl_Obj *NewHeldString(const char *text) {
    Tcl_Obj *value = Tcl_NewStringObj(text, -1);
    Tcl_IncrRefCount(value);
    return value;
}

/*
 * DeleteRegistry --
 *   Associated-data callback of an interpreter being deleted.
 * Side effects: detaches every channel made in it and frees the registry.
 */
void DeleteRegistry(ClientData clientData, Tcl_Interp *) {
    auto *registry = static_cast<ChannelRegistry *>(clientData);
    for (ReflectedChannel *rc = registry->first; rc != nullptr; rc = rc->next) {
        rc->interp = nullptr;
        rc->registry = nullptr;
    }
    Tcl_Free(reinterpret_cast<char *>(registry));
}

// Adds rc to the registry of its interpreter, making the registry on first use.
void Attach(ReflectedChannel *rc) {
    auto *registry = static_cast<ChannelRegistry *>(Tcl_GetAssocData(rc->interp, kRegistryKey, nullptr));
    if (registry == nullptr) {
        registry = reinterpret_cast<ChannelRegistry *>(Tcl_Alloc(sizeof(ChannelRegistry)));
        registry->first = nullptr;
        Tcl_SetAssocData(rc->interp, kRegistryKey, DeleteRegistry, registry);
    }
    rc->registry = registry;
    rc->prev = nullptr;
    rc->next = registry->first;
    if (rc->next != nullptr) {
        rc->next->prev = rc;
    }
    registry->first = rc;
}

// Removes rc from its interpreter's registry, if it is still attached.
void Detach(ReflectedChannel *rc) {
    if (rc->registry == nullptr) {
        return;
    }
    if (rc->prev != nullptr) {
        rc->prev->next = rc->next;
    } else {
        rc->registry->first = rc->next;
    }
    if (rc->next != nullptr) {
        rc->next->prev = rc->prev;
    }
    rc->registry = nullptr;
}

/*
 * CallHandler --
 *   Calls the channel's command prefix with word, the channel name and args
 *   appended, at global level and without compiling it. The interpreter's
 *   result is saved before and restored after, so the caller of the channel
 *   operation never sees the script's result or error message.
 * Results: on status ok, a new reference to the script's result (the caller
 *   releases it); otherwise null. Null without a call when the channel's
 *   interpreter is gone or being deleted.
 * Side effects: whatever the script does, including closing the channel.
 */
Tcl_Obj *CallHandler(ReflectedChannel *rc, Tcl_Obj *word, std::initializer_list<Tcl_Obj *> args) {
    Tcl_Obj *call = Tcl_DuplicateObj(rc->command);
    Tcl_IncrRefCount(call);
    bool built = Tcl_ListObjAppendElement(nullptr, call, word) == TCL_OK &&
                 Tcl_ListObjAppendElement(nullptr, call, rc->name) == TCL_OK;
    for (Tcl_Obj *arg : args) {
        // Appending takes ownership of the fresh argument values even when an
        // earlier append failed, so none of them leaks.
        Tcl_IncrRefCount(arg);
        built = built && Tcl_ListObjAppendElement(nullptr, call, arg) == TCL_OK;
        Tcl_DecrRefCount(arg);
    }
    Tcl_Interp *interp = rc->interp;
    if (!built || interp == nullptr || Tcl_InterpDeleted(interp)) {
        Tcl_DecrRefCount(call);
        return nullptr;
    }

    Tcl_Preserve(interp);
    Tcl_SavedResult saved;
    Tcl_SaveResult(interp, &saved);
    Tcl_Obj *result = nullptr;
    if (Tcl_EvalObjEx(interp, call, TCL_EVAL_GLOBAL | TCL_EVAL_DIRECT) == TCL_OK) {
        // Holding a reference keeps the value intact while the saved result
        // is put back.
        result = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(result);
    }
    Tcl_RestoreResult(interp, &saved);
    Tcl_Release(interp);
    Tcl_DecrRefCount(call);
    return result;
}

// The standard channel slots, each of which holds a reference to the
// channel in it.
constexpr int kStandardSlots[] = {TCL_STDIN, TCL_STDOUT, TCL_STDERR};

bool IsStandard(Tcl_Channel channel) {
    for (int slot : kStandardSlots) {
        if (Tcl_GetStdChannel(slot) == channel) {
            return true;
        }
    }
    return false;
}

/*
 * DropReference --
 *   Drops one reference to the channel without ever closing it. Tcl
 *   refuses to detach a standard channel, so the slots that hold the
 *   channel are emptied around the detach and filled again.
 */
void DropReference(Tcl_Channel channel) {
    bool inSlot[3];
    for (int i = 0; i < 3; ++i) {
        inSlot[i] = Tcl_GetStdChannel(kStandardSlots[i]) == channel;
        if (inSlot[i]) {
            Tcl_SetStdChannel(nullptr, kStandardSlots[i]);
        }
    }
    Tcl_DetachChannel(nullptr, channel);
    for (int i = 0; i < 3; ++i) {
        if (inSlot[i]) {
            Tcl_SetStdChannel(channel, kStandardSlots[i]);
        }
    }
}

void RechanNotifyProc(ClientData clientData);

/*
 * DeferredClose --
 *   Idle callback scheduled by HeldCall after a handler closed its own
 *   channel (design note 5).
 * Side effects: drops the hold, the channel's last reference, which closes
 *   the channel: RechanCloseProc runs and gives the record back.
 */
void DeferredClose(ClientData clientData) {
    auto *rc = static_cast<ReflectedChannel *>(clientData);
    if (activeCalls > 0) {
        // Design note 8: scheduled again when the last call ends.
        rc->closeWaiting = true;
        waitingCloses.push_back(rc);
        return;
    }
    Tcl_UnregisterChannel(nullptr, rc->channel);
}

/*
 * HeldCall --
 *   CallHandler for the read, write and seek operations, with the channel
 *   held for the length of the call (design notes 1 to 3). Tcl closes a
 *   channel when its last reference goes, a standard channel when only the
 *   reference of its slot is left: those are the floor below which the
 *   channel counts as closed.
 * Results: as CallHandler.
 * Side effects: when the handler closed the channel, sets closeRequested,
 *   keeps the hold and schedules DeferredClose.
 */
Tcl_Obj *HeldCall(ReflectedChannel *rc, Tcl_Obj *word, std::initializer_list<Tcl_Obj *> args) {
    Tcl_Channel channel = rc->channel;
    const bool standard = IsStandard(channel);
    // Held before the call: more references than the floor.
    bool heldBefore = standard && Tcl_IsChannelShared(channel);
    Tcl_RegisterChannel(nullptr, channel);
    if (!standard) {
        heldBefore = Tcl_IsChannelShared(channel);
    }
    rc->inCall = true;
    ++activeCalls;
    Tcl_Obj *result = CallHandler(rc, word, args);
    --activeCalls;
    rc->inCall = false;
    if (rc->notifyWaiting) {
        rc->notifyWaiting = false;
        if (!rc->closed && !rc->closeRequested && rc->notifyTimer == nullptr) {
            rc->notifyTimer = Tcl_CreateTimerHandler(kNotifyDelayMs, RechanNotifyProc, rc);
        }
    }
    if (activeCalls == 0) {
        for (ReflectedChannel *waiting : waitingCloses) {
            waiting->closeWaiting = false;
            Tcl_DoWhenIdle(DeferredClose, waiting);
        }
        waitingCloses.clear();
    }
    bool heldAfter;
    if (standard) {
        DropReference(channel);
        heldAfter = Tcl_IsChannelShared(channel);
        if (heldBefore && !heldAfter) {
            Tcl_RegisterChannel(nullptr, channel);
        }
    } else {
        heldAfter = Tcl_IsChannelShared(channel);
        if (heldAfter || !heldBefore) {
            DropReference(channel);
        }
    }
    if (heldBefore && !heldAfter) {
        rc->closeRequested = true;
        if (rc->notifyTimer != nullptr) {
            Tcl_DeleteTimerHandler(rc->notifyTimer);
            rc->notifyTimer = nullptr;
        }
        Tcl_DoWhenIdle(DeferredClose, rc);
    }
    return result;
}

/*
 * RechanInputProc --
 *   Driver input: asks the script for up to toRead bytes.
 * Results: the number of bytes stored in buf, 0 at end of file (and once
 *   a handler has closed the channel); -1 with EBADF when the channel is
 *   read from inside one of its handler calls (design note 6), when it is
 *   not readable, the call fails or the script returns more than was asked
 *   for.
 * Side effects: clears the readable bit of the ready mask at end of file.
 */
int RechanInputProc(ClientData instanceData, char *buf, int toRead, int *errorCodePtr) {
    auto *rc = static_cast<ReflectedChannel *>(instanceData);
    if (!(rc->mode & TCL_READABLE) || rc->closed || rc->inCall) {
        *errorCodePtr = EBADF;
        return -1;
    }
    if (rc->closeRequested) {
        return 0;
    }
    Tcl_Preserve(rc);
    int count = -1;
    if (Tcl_Obj *result = HeldCall(rc, rc->readWord, {Tcl_NewIntObj(toRead)})) {
        int length = 0;
        const unsigned char *bytes = Tcl_GetByteArrayFromObj(result, &length);
        if (length <= toRead) {
            std::memcpy(buf, bytes, static_cast<size_t>(length));
            count = length;
            if (length == 0) {
                rc->readyMask &= ~TCL_READABLE;
            }
        }
        Tcl_DecrRefCount(result);
    }
    Tcl_Release(rc);
    if (count < 0) {
        *errorCodePtr = EBADF;
    }
    return count;
}

/*
 * RechanOutputProc --
 *   Driver output: hands toWrite bytes to the script, which answers with the
 *   number it accepted.
 * Results: that number; -1 with EBADF when the channel is not writable,
 *   is written from inside one of its handler calls (design note 6), or
 *   a handler has closed it, the call fails, or the answer is not an
 *   integer, is negative, exceeds the data or is 0 for a non-empty write. A
 *   write that accepts nothing would make the channel layer offer the same
 *   bytes again forever, so it fails.
 * Side effects: on success the ready mask becomes the whole mode.
 */
int RechanOutputProc(ClientData instanceData, const char *buf, int toWrite, int *errorCodePtr) {
    auto *rc = static_cast<ReflectedChannel *>(instanceData);
    if (!(rc->mode & TCL_WRITABLE) || rc->closed || rc->closeRequested || rc->inCall) {
        *errorCodePtr = EBADF;
        return -1;
    }
    Tcl_Preserve(rc);
    int written = -1;
    Tcl_Obj *data = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(buf), toWrite);
    if (Tcl_Obj *result = HeldCall(rc, rc->writeWord, {data})) {
        int accepted = 0;
        if (Tcl_GetIntFromObj(nullptr, result, &accepted) == TCL_OK && accepted >= 0 && accepted <= toWrite &&
            (accepted > 0 || toWrite == 0)) {
            written = accepted;
            rc->readyMask = rc->mode;
        }
        Tcl_DecrRefCount(result);
    }
    Tcl_Release(rc);
    if (written < 0) {
        *errorCodePtr = EBADF;
    }
    return written;
}

/*
 * RechanSeekProc --
 *   Driver seek (tell is a seek by 0 from the current position): the script
 *   answers with the new position.
 * Results: the position; -1 with EBADF when it is sought from inside one
 *   of its handler calls (design note 6), when a handler has closed the
 *   channel, the call fails or the answer is not a non-negative integer (the
 *   channel layer only takes -1 as failure).
 * Side effects: when the answer is an integer the ready mask becomes the
 *   whole mode.
 */
int RechanSeekProc(ClientData instanceData, long offset, int whence, int *errorCodePtr) {
    auto *rc = static_cast<ReflectedChannel *>(instanceData);
    if (rc->closed || rc->closeRequested || rc->inCall) {
        *errorCodePtr = EBADF;
        return -1;
    }
    Tcl_Preserve(rc);
    int position = -1;
    if (Tcl_Obj *result = HeldCall(rc, rc->seekWord, {Tcl_NewLongObj(offset), Tcl_NewIntObj(whence)})) {
        int answer = 0;
        if (Tcl_GetIntFromObj(nullptr, result, &answer) == TCL_OK) {
            rc->readyMask = rc->mode;
            position = answer < 0 ? -1 : answer;
        }
        Tcl_DecrRefCount(result);
    }
    Tcl_Release(rc);
    if (position < 0) {
        *errorCodePtr = EBADF;
    }
    return position;
}

/*
 * RechanCloseProc --
 *   Driver close: calls the script with the word close, then drops the
 *   channel's timer, values and record.
 * Results: always 0; the script's status and result are ignored.
 * Side effects: the record is freed once no operation holds it any more;
 *   a pending deferred close is cancelled.
 */
int RechanCloseProc(ClientData instanceData, Tcl_Interp *) {
    auto *rc = static_cast<ReflectedChannel *>(instanceData);
    Tcl_Obj *closeWord = NewHeldString("close");
    if (Tcl_Obj *result = CallHandler(rc, closeWord, {})) {
        Tcl_DecrRefCount(result);
    }
    Tcl_DecrRefCount(closeWord);
    if (rc->notifyTimer != nullptr) {
        Tcl_DeleteTimerHandler(rc->notifyTimer);
        rc->notifyTimer = nullptr;
    }
    if (rc->closeRequested) {
        // Closed before the deferred close ran: by Tcl at exit.
        Tcl_CancelIdleCall(DeferredClose, rc);
        if (rc->closeWaiting) {
            waitingCloses.erase(std::find(waitingCloses.begin(), waitingCloses.end(), rc));
            rc->closeWaiting = false;
        }
    }
    rc->closed = true;
    for (Tcl_Obj *held : {rc->command, rc->seekWord, rc->readWord, rc->writeWord, rc->name}) {
        Tcl_DecrRefCount(held);
    }
    Detach(rc);
    Tcl_EventuallyFree(rc, TCL_DYNAMIC);
    return 0;
}

/*
 * RechanNotifyProc --
 *   Timer callback: reports the channel ready in the directions of the
 *   ready mask. The timer is not re-armed here: the channel layer calls
 *   watch again after the notification, which arms a new one while event
 *   handlers still want events.
 * Side effects: runs the channel's event handlers, which may close it; the
 *   record is not touched after the notification. While a handler call of
 *   the channel runs, notifies nothing: the call arms the timer when it ends.
 */
void RechanNotifyProc(ClientData clientData) {
    auto *rc = static_cast<ReflectedChannel *>(clientData);
    rc->notifyTimer = nullptr;
    if (rc->inCall) {
        // An update inside a handler call: the event scripts would do I/O
        // on the channel under the operation in progress (design note 7).
        // Armed again when the call ends (a timer armed now would fire
        // again and again in that update).
        rc->notifyWaiting = true;
        return;
    }
    Tcl_NotifyChannel(rc->channel, rc->readyMask);
}

/*
 * RechanWatchProc --
 *   Driver watch: mask is the set of directions the channel's handlers want.
 * Side effects: a non-zero mask sets the ready mask to mask AND mode and,
 *   when that is non-zero, arms the notify timer unless one is pending; a
 *   zero mask cancels a pending timer.
 */
void RechanWatchProc(ClientData instanceData, int mask) {
    auto *rc = static_cast<ReflectedChannel *>(instanceData);
    if (rc->closed || rc->closeRequested) {
        return;
    }
    if (mask != 0) {
        rc->readyMask = mask & rc->mode;
        if (rc->readyMask != 0 && rc->notifyTimer == nullptr) {
            rc->notifyTimer = Tcl_CreateTimerHandler(kNotifyDelayMs, RechanNotifyProc, rc);
        }
    } else if (rc->notifyTimer != nullptr) {
        Tcl_DeleteTimerHandler(rc->notifyTimer);
        rc->notifyTimer = nullptr;
    }
}

/*
 * RechanGetHandleProc --
 *   Results: always TCL_ERROR; a reflected channel has no system handle.
 */
int RechanGetHandleProc(ClientData, int, ClientData *) {
    return TCL_ERROR;
}

// The oldest driver layout: the version slot is where that layout keeps the
// block-mode operation, so a null version means "no block-mode operation",
// and Tcl treats the type as version 1 (close, not close2; 32-bit seek).
const Tcl_ChannelType kRechanChannelType = {
    .typeName = "rechan",
    .version = nullptr,
    .closeProc = RechanCloseProc,
    .inputProc = RechanInputProc,
    .outputProc = RechanOutputProc,
    .seekProc = RechanSeekProc,
    .setOptionProc = nullptr,
    .getOptionProc = nullptr,
    .watchProc = RechanWatchProc,
    .getHandleProc = RechanGetHandleProc,
    .close2Proc = nullptr,
    .blockModeProc = nullptr,
    .flushProc = nullptr,
    .handlerProc = nullptr,
    .wideSeekProc = nullptr,
    .threadActionProc = nullptr,
    .truncateProc = nullptr,
};

/*
 * RechanObjCmd --
 *   rechan command mode
 * Results: the name of a new channel, rechanN (or the name of the
 *   standard channel whose place it takes), registered in the interpreter,
 *   unbuffered and non-blocking. Errors, with nothing created
 *   and no name used up: wrong arguments, a command that is not a non-empty
 *   list, a mode that is not an integer or has bits other than 2 (readable)
 *   and 4 (writable).
 * Side effects: advances the process-wide name counter.
 */
int RechanObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "command mode");
        return TCL_ERROR;
    }
    int words = 0;
    if (Tcl_ListObjLength(interp, objv[1], &words) != TCL_OK) {
        return TCL_ERROR;
    }
    // An empty prefix would run the channel operation words themselves as
    // commands ("read rechan1 4096" reads the channel from inside its own
    // input operation).
    if (words == 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("empty command prefix", -1));
        return TCL_ERROR;
    }
    int mode = 0;
    if (Tcl_GetIntFromObj(interp, objv[2], &mode) != TCL_OK) {
        return TCL_ERROR;
    }
    if (mode & ~kDirectionBits) {
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("bad mode \"%s\": must be a sum of 2 (readable) and 4 (writable)",
                                       Tcl_GetString(objv[2])));
        return TCL_ERROR;
    }

    char name[32];
    std::snprintf(name, sizeof name, "rechan%d", ++nameCounter);

    auto *rc = reinterpret_cast<ReflectedChannel *>(Tcl_Alloc(sizeof(ReflectedChannel)));
    rc->channel = nullptr;
    rc->mode = mode;
    rc->readyMask = 0;
    rc->interp = interp;
    rc->command = objv[1];
    Tcl_IncrRefCount(rc->command);
    rc->seekWord = NewHeldString("seek");
    rc->readWord = NewHeldString("read");
    rc->writeWord = NewHeldString("write");
    rc->notifyTimer = nullptr;
    rc->closed = false;
    rc->closeRequested = false;
    rc->inCall = false;
    rc->notifyWaiting = false;
    rc->closeWaiting = false;
    Attach(rc);

    rc->channel = Tcl_CreateChannel(&kRechanChannelType, name, rc, mode);
    // A channel made while a standard channel is closed takes its place
    // and its name (stdout...): the name the channel has is the one to use.
    rc->name = NewHeldString(Tcl_GetChannelName(rc->channel));
    Tcl_RegisterChannel(interp, rc->channel);
    Tcl_SetChannelOption(interp, rc->channel, "-buffering", "none");
    Tcl_SetChannelOption(interp, rc->channel, "-blocking", "0");
    Tcl_SetObjResult(interp, rc->name);
    return TCL_OK;
}

}  // namespace

/*
 * Rechan_Init --
 *   Creates the command rechan.
 * Results: the result of providing package rechan 1.0; TCL_ERROR when the
 *   interpreter is older than 8.4.
 */
extern "C" int Rechan_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "rechan", RechanObjCmd, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "rechan", "1.0");
}
