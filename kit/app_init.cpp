#include "kit/app_init.h"

#include <fcntl.h>

#include <string>

#include "kit/executable.h"
#include "kit/kit_signature.h"
#include "kit/scripts.h"
#include "kit/static_packages.h"
#include "kit/tcl_internal.h"

namespace {

// Bit i set: descriptor i was closed when the process started. Tcl's
// platform initialisation reopens such descriptors on /dev/null before the
// application initialisation runs, so by then the channels exist and their
// origin can no longer be told from the descriptors alone.
int closedAtStart = 0;

struct StdSlot {
    int type;
    int fd;
    const char *mode;
};

const StdSlot kStdSlots[] = {
    {TCL_STDIN, 0, "r"},
    {TCL_STDOUT, 1, "w"},
    {TCL_STDERR, 2, "w"},
};

/*
 * HandOverPreInitTrace --
 *   Runs before the first command of the first interpreter's pre-init
 *   script. Tcl_Init has read the script pointer by then, so installing the
 *   child's script here gives it to every interpreter created from now on,
 *   also from inside boot.tcl or a builder script.
 * Side effects: replaces the process-wide pre-init script; deletes itself.
 */
int HandOverPreInitTrace(ClientData clientData, Tcl_Interp *interp, int, const char *, Tcl_Command, int,
                         Tcl_Obj *const[]) {
    TclSetPreInitScript(ChildPreInitScript());
    Tcl_DeleteTrace(interp, *static_cast<Tcl_Trace *>(clientData));
    return TCL_OK;
}

/*
 * RestoreEncodingWords --
 *   The main loop takes "-encoding NAME FILE" off the command line when FILE
 *   becomes the start-up script. When main.tcl runs in FILE's place, the
 *   application gets its command line unchanged, so the two words go back
 *   in front of argv.
 * Side effects: sets the global argv and argc.
 */
void RestoreEncodingWords(Tcl_Interp *interp, Tcl_Obj *encodingName) {
    Tcl_Obj *words[] = {Tcl_NewStringObj("-encoding", -1), encodingName};
    Tcl_Obj *argv = Tcl_NewListObj(2, words);
    Tcl_IncrRefCount(argv);
    Tcl_Obj *rest = Tcl_GetVar2Ex(interp, "argv", nullptr, TCL_GLOBAL_ONLY);
    int argc = 0;
    if (rest != nullptr && Tcl_ListObjAppendList(nullptr, argv, rest) == TCL_OK &&
        Tcl_ListObjLength(nullptr, argv, &argc) == TCL_OK) {
        Tcl_SetVar2Ex(interp, "argv", nullptr, argv, TCL_GLOBAL_ONLY);
        Tcl_SetVar2Ex(interp, "argc", nullptr, Tcl_NewIntObj(argc), TCL_GLOBAL_ONLY);
    }
    Tcl_DecrRefCount(argv);
}

}  // namespace

void NoteClosedStdDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            closedAtStart |= 1 << fd;
        }
    }
}

/*
 * EnsureStdChannels --
 *   Standard input, output and error, in this order: a slot without a
 *   channel gets a new "/dev/null" channel in utf-8 (or stays empty if that
 *   cannot be opened). A channel that Tcl itself put on /dev/null for a
 *   descriptor closed at start-up is such a substitute too, so it gets the
 *   same utf-8 encoding. The channel of a descriptor open at start-up is
 *   left for Tcl to make when it is first used, as in tclsh, so that it
 *   takes the system encoding in effect then, which the start-up and the
 *   application may still set.
 */
void EnsureStdChannels() {
    for (const StdSlot &slot : kStdSlots) {
        if (!(closedAtStart & (1 << slot.fd)) && fcntl(slot.fd, F_GETFD) != -1) {
            continue;
        }
        Tcl_Channel channel = Tcl_GetStdChannel(slot.type);
        if (channel != nullptr) {
            Tcl_SetChannelOption(nullptr, channel, "-encoding", "utf-8");
            continue;
        }
        channel = Tcl_OpenFileChannel(nullptr, "/dev/null", slot.mode, 0);
        if (channel != nullptr) {
            Tcl_SetChannelOption(nullptr, channel, "-encoding", "utf-8");
        }
        Tcl_SetStdChannel(channel, slot.type);
    }
}

/*
 * KitAppInit --
 *   KitAppInitWithPreInit with the boot from the payload. A failure there
 *   means the kit is damaged or its boot is broken: it is reported in the
 *   main loop's words and ends the process with status 1, instead of
 *   carrying on with the command line (which would take the application's
 *   first argument for a script, or open an interactive shell, and end with
 *   status 0). Builder mode ("-init-" first, no payload) carries on, so that
 *   a failing builder script leaves the interpreter to the main loop.
 * Results: TCL_OK, or TCL_ERROR in builder mode.
 * Side effects: may end the process.
 */
int KitAppInit(Tcl_Interp *interp) {
    if (KitAppInitWithPreInit(interp, PreInitScript()) == TCL_OK) {
        return TCL_OK;
    }
    const char *first = Tcl_GetVar2(interp, "argv", nullptr, TCL_GLOBAL_ONLY);
    Tcl_Obj *argv = Tcl_NewStringObj(first != nullptr ? first : "", -1);
    Tcl_IncrRefCount(argv);
    Tcl_Obj *word = nullptr;
    const bool builderMode = Tcl_ListObjIndex(nullptr, argv, 0, &word) == TCL_OK && word != nullptr &&
                             std::string(Tcl_GetString(word)) == "-init-";
    Tcl_DecrRefCount(argv);
    if (builderMode) {
        return TCL_ERROR;
    }
    Tcl_Channel err = Tcl_GetStdChannel(TCL_STDERR);
    if (err != nullptr) {
        Tcl_WriteChars(err, "application-specific initialization failed: ", -1);
        Tcl_WriteObj(err, Tcl_GetObjResult(interp));
        Tcl_WriteChars(err, "\n", 1);
    }
    Tcl_Exit(1);
    return TCL_ERROR;
}

/*
 * KitAppInitWithPreInit --
 *   The application initialisation: the executable's location, standard
 *   channels, static packages, rc file name, system encoding, pre-init
 *   script, Tcl_Init (the boot), the system encoding as the environment
 *   names it with the payload's encodings at hand, then the main-script
 *   rule.
 * Results: TCL_OK when Tcl_Init succeeded, whatever the rule found;
 *   otherwise TCL_ERROR with Tcl_Init's message in the interpreter result.
 * Side effects: may replace the start-up script and argv/argc/argv0.
 */
int KitAppInitWithPreInit(Tcl_Interp *interp, const char *preInitScript) {
    LocateExecutable();
    EnsureStdChannels();
    RegisterStaticPackages();
    Tcl_SetVar(interp, "tcl_rcFileName", "~/.varnexrc", TCL_GLOBAL_ONLY);
    // Two commands and nothing read: the kit's file is read when asked.
    KitSignature_Init(interp);

    Tcl_DString encodingName;
    const std::string environmentEncoding = Tcl_GetEncodingNameFromEnvironment(&encodingName);
    Tcl_DStringFree(&encodingName);
    if (environmentEncoding != Tcl_GetEncodingName(nullptr)) {
        // An encoding that cannot be loaded yet (its file lives in the
        // payload) leaves the system encoding as it is until the boot has
        // made the payload's encodings reachable.
        Tcl_SetSystemEncoding(nullptr, environmentEncoding.c_str());
    }
    Tcl_SetVar(interp, "varnex_system_encoding", environmentEncoding.c_str(), 0);

    TclSetPreInitScript(preInitScript);
    static Tcl_Trace handOver;
    handOver =
        Tcl_CreateObjTrace(interp, 0, TCL_ALLOW_INLINE_COMPILATION, HandOverPreInitTrace, &handOver, nullptr);
    if (Tcl_Init(interp) == TCL_ERROR) {
        return TCL_ERROR;
    }
    // The environment is asked again now that the boot has made the
    // payload's encodings reachable: a locale that is not installed (LANG
    // ru_RU.KOI8-R) names its encoding only through the encoding's file,
    // and before the boot that file could be found only in a system's Tcl.
    const std::string bootedEncoding = Tcl_GetEncodingNameFromEnvironment(&encodingName);
    Tcl_DStringFree(&encodingName);
    if (bootedEncoding != Tcl_GetEncodingName(nullptr)) {
        Tcl_SetSystemEncoding(nullptr, bootedEncoding.c_str());
    }

    if (Tcl_EvalEx(interp, kMainScriptRule, -1, TCL_EVAL_GLOBAL) == TCL_OK) {
        const char *encoding = nullptr;
        const bool commandLineNamedScript = Tcl_GetStartupScript(&encoding) != nullptr;
        // Copied first: replacing the start-up script frees the old one's.
        Tcl_Obj *encodingName = encoding != nullptr ? Tcl_NewStringObj(encoding, -1) : nullptr;
        Tcl_SetStartupScript(Tcl_GetObjResult(interp), nullptr);
        if (!commandLineNamedScript) {
            Tcl_Eval(interp, kArgumentFixUp);
        } else if (encodingName != nullptr) {
            RestoreEncodingWords(interp, encodingName);
        }
    }

    // Resetting the result of a failed evaluation can write the pending
    // error back into errorInfo, so the result is reset first.
    Tcl_ResetResult(interp);
    Tcl_SetVar(interp, "errorInfo", "", TCL_GLOBAL_ONLY);
    return TCL_OK;
}
