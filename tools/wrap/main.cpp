// varnex-wrap: makes kits (one executable: the runtime, a payload database
// of files, the payload marker) and looks inside them. See Help below.
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/wrap/kit_contents.h"
#include "tools/wrap/signing.h"
#include "tools/wrap/target_kits.h"
#include "tools/wrap/wrap.h"

namespace {

// Printed by -h and --help. The exit statuses it describes are the ones main returns: 0, 1 through
// Failure and 2 through UsageError.
const char kHelp[] =
    "usage: varnex-wrap APPDIR -o OUTPUT [options]\n"
    "       varnex-wrap deps APPDIR [options]\n"
    "       varnex-wrap list KIT\n"
    "       varnex-wrap extract KIT DIR [NAME...]\n"
    "       varnex-wrap verify [--key PUBLICKEY] KIT\n"
    "       varnex-wrap keygen -o NAME\n"
    "       varnex-wrap --targets\n"
    "\n"
    "Makes OUTPUT, one executable that runs the Tcl application in APPDIR: the\n"
    "runtime, the files of a base kit (Tcl's script library and the kit's boot\n"
    "script) and APPDIR's files, stored compressed where that makes them\n"
    "smaller. APPDIR must hold main.tcl, the script that runs first, and may not\n"
    "hold a top-level boot.tcl. Files keep their modification times and\n"
    "permission bits and get a CRC-32 checksum. Symbolic links inside APPDIR\n"
    "are stored as what they point to.\n"
    "\n"
    "Options for making a kit:\n"
    "  -o, --output OUTPUT   the kit to write; it appears only once complete\n"
    "                        (a kit left from an earlier wrap inside APPDIR is\n"
    "                        not taken in)\n"
    "  --base KIT            add APPDIR to this kit's files and runtime (default:\n"
    "                        varnexsh next to varnex-wrap, else the base kit\n"
    "                        of varnex-wrap's own target)\n"
    "  --target TARGET       make the kit for this processor: x86_64, i386 or\n"
    "                        aarch64, whose base kit varnexsh lies in\n"
    "                        lib/varnex/TARGET (PREFIX/lib/varnex for\n"
    "                        PREFIX/bin/varnex-wrap), or a folder (a name with\n"
    "                        a slash) that holds a base kit varnexsh; the kit\n"
    "                        runs there, varnex-wrap runs here\n"
    "  --runtime RUNTIME     use this runtime without payload; alone, APPDIR is\n"
    "                        the whole payload and must hold boot.tcl (this is\n"
    "                        how varnexsh is made); with --base, the base kit's\n"
    "                        files go with this runtime\n"
    "  --exclude PATTERN     leave out matching entries (repeatable): a glob on\n"
    "                        the path relative to APPDIR; a pattern without a\n"
    "                        slash matches names at any depth (--exclude .git,\n"
    "                        --exclude '*.o'), one with a slash the whole path\n"
    "                        (--exclude docs/drafts); a directory goes with all\n"
    "                        it contains\n"
    "  --follow-outside      take in what symbolic links point to outside APPDIR\n"
    "                        (refused by default)\n"
    "  --no-compress PATTERN store matching files of APPDIR as they are\n"
    "                        (repeatable; patterns as for --exclude): files\n"
    "                        read at every start then need no inflating\n"
    "                        (shared libraries, *.so and *.so.N, always are)\n"
    "\n"
    "Named pipes, sockets and devices are left out with a note.\n"
    "\n"
    "Signing (see also verify --key and keygen):\n"
    "  --sign SECRETKEY      sign the kit with this key (made by keygen): a\n"
    "                        manifest after the payload marker records the\n"
    "                        runtime's and the payload database's SHA-256 and\n"
    "                        every file and directory (path, size, mode, time,\n"
    "                        SHA-256 of its contents), and the key signs it\n"
    "                        (Ed25519)\n"
    "  --app-version X.Y.Z   the application's version, recorded in the manifest\n"
    "                        (1 to 4 numbers; default 0); a kit updates itself\n"
    "                        only to a higher one\n"
    "\n"
    "Packages: the packages that APPDIR's scripts require by a literal name\n"
    "(package require NAME ?VERSION?) and that neither APPDIR nor the base kit\n"
    "provides are taken from this machine's Tcl (what tclsh8.6 finds, TCLLIBPATH\n"
    "included) into the kit's lib folder, with all that loading them loads in\n"
    "turn and the shared libraries their binary parts need (not those every\n"
    "Linux system has: the C library, libstdc++, X11, ...). Each is named as it\n"
    "goes in. A required package that cannot be found is an error; one required\n"
    "inside catch or try is left out with a note. An application that requires\n"
    "Tk gets varnexsh's graphical sibling varnexwish as its base kit when no\n"
    "--base is given.\n"
    "  --package NAME[=VERSION]\n"
    "                        take this package too (repeatable), for packages\n"
    "                        required by computed names; VERSION as package\n"
    "                        require reads it (1.2, 1.2-1.4)\n"
    "  --no-auto-packages    do not read APPDIR's scripts for packages\n"
    "  --allow-missing NAME  make the kit even where this package (or shared\n"
    "                        library) cannot be found (repeatable)\n"
    "  --no-libs             leave out the shared libraries of binary packages\n"
    "  --load-timeout SECONDS\n"
    "                        time allowed for loading one package (default 30)\n"
    "  deps APPDIR [options] print what would be taken (packages, versions,\n"
    "                        source folders, files, shared libraries) and make\n"
    "                        nothing\n"
    "\n"
    "Looking inside a kit:\n"
    "  list KIT              mode, size, stored size, modification time (UTC)\n"
    "                        and path of each directory and file, and a total\n"
    "  extract KIT DIR [NAME...]\n"
    "                        write the kit's files (or only the named files and\n"
    "                        directories) into DIR, with their modes (without\n"
    "                        set-id and sticky bits) and times; names that could\n"
    "                        lead outside DIR are refused, symbolic links in DIR\n"
    "                        are never followed; a failed extract leaves nothing\n"
    "  verify KIT            check the payload marker, the payload database, the\n"
    "                        checksum of every row of its index, the boot script,\n"
    "                        and that every file inflates to its size and\n"
    "                        matches its checksum; for a signed kit also that\n"
    "                        every byte matches its manifest, and who signed it\n"
    "  verify --key PUBLICKEY KIT\n"
    "                        succeed only when KIT is signed by this key and\n"
    "                        every byte matches the signed manifest; otherwise\n"
    "                        name the first thing that differs\n"
    "\n"
    "Keys:\n"
    "  keygen -o NAME        make a key pair: the secret key NAME (mode 0600;\n"
    "                        keep it private) and the public key NAME.pub, and\n"
    "                        print the key's fingerprint; never replaces a file\n"
    "\n"
    "Other options:\n"
    "  --targets             list the targets whose base kits varnex-wrap finds,\n"
    "                        their kits and folders\n"
    "  -h, --help            show this text\n"
    "  --version             show the versions of varnex and of its Tcl\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH     seconds since 1970: every modification time recorded\n"
    "                        in the kit is set to it, so that the same files give\n"
    "                        the same kit byte for byte\n"
    "\n"
    "Exit status: 0 on success, 1 on failure (for verify: a problem found), 2\n"
    "for a wrong command line.\n";

// For wrong command lines: the message goes to stderr with a pointer to --help, and the exit
// status is 2.
int UsageError(const std::string &message) {
    std::fprintf(stderr, "varnex-wrap: %s\n(see varnex-wrap --help)\n", message.c_str());
    return 2;
}

// For failures after a valid command line: the message goes to stderr, and the exit status is 1.
int Failure(const std::string &message) {
    std::fprintf(stderr, "varnex-wrap: %s\n", message.c_str());
    return 1;
}

// Lists the targets and their base kits; 1 if there are none.
int ListTargets() {
    const std::vector<TargetKits> targets = AvailableTargets();
    if (targets.empty()) {
        const std::vector<std::string> folders = KitFolders();
        return Failure("no base kits in " + folders[0] + " nor in " + folders[1]);
    }
    for (const TargetKits &target : targets) {
        std::string kits;
        // A target's kits are joined by single spaces, and the target equal to kOwnTarget is
        // marked as the default.
        for (const std::string &kit : target.kits) kits += (kits.empty() ? "" : " ") + kit;
        std::printf("%-8s %-20s %s%s\n", target.name.c_str(), kits.c_str(), target.folder.c_str(),
                    target.name == kOwnTarget ? " (default)" : "");
    }
    // A write error on stdout surfaces at the flush and turns the listing into exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The value of SOURCE_DATE_EPOCH; false with a message when it is set but
// not a number of seconds that a kit can record.
bool SourceDate(WrapOptions *options, std::string *error) {
    const char *text = std::getenv("SOURCE_DATE_EPOCH");
    // Unset and empty both mean no fixed date, and options are left unchanged.
    if (text == nullptr || *text == '\0') return true;
    char *end;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Kits record dates as int32_t, so only 0 through INT32_MAX (2147483647) is accepted. Trailing
    // text such as "10s", a negative value and an overflow reported through errno are refused.
    // "1000" sets fixedDate and a date of 1000.
    if (errno != 0 || *end != '\0' || value < 0 || value > INT32_MAX) {
        *error = std::string("SOURCE_DATE_EPOCH is \"") + text + "\", not a number of seconds from 0 to " +
                 std::to_string(INT32_MAX);
        return false;
    }
    options->fixedDate = true;
    options->date = int32_t(value);
    return true;
}

}  // namespace

// Parses in stages. A first scan handles the options that answer at once. Next, the subcommands
// keygen, list, verify and extract each get a small parser of their own. Everything else goes
// through the option parser for making a kit or, with deps, only listing what it would take.
int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // -h, --help, --version and --targets are acted on wherever they appear before a "--", before
    // anything else is checked, so varnex-wrap APPDIR --help shows help even without -o.
    for (const std::string &arg : args) {
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "--version") {
            std::printf("varnex-wrap %s (varnex %s)\nTcl %s\n", VARNEX_VERSION, VARNEX_VERSION,
                        TCL_PATCH_LEVEL);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "--targets") return ListTargets();
    }
    // An empty command line is a usage error with status 2, not a request for help.
    if (args.empty()) return UsageError("no application folder given; usage: varnex-wrap APPDIR -o OUTPUT");

    const std::string command = args[0];
    // keygen takes exactly -o or --output followed by a non-empty NAME; anything else, extra words
    // included, is a usage error.
    if (command == "keygen") {
        if (args.size() != 3 || (args[1] != "-o" && args[1] != "--output") || args[2].empty())
            return UsageError("usage: varnex-wrap keygen -o NAME");
        return MakeKeys(args[2]);
    }
    if (command == "list" || command == "verify" || command == "extract") {
        std::vector<std::string> operands;
        std::string publicKey;
        bool options = true;
        // "--" ends the options, after which even words starting with '-' are operands. A lone "-"
        // is always an operand. Before "--", any other word starting with '-' is unknown, except
        // --key for verify.
        for (size_t i = 1; i < args.size(); ++i) {
            if (options && args[i] == "--") {
                options = false;
            } else if (options && command == "verify" && args[i] == "--key") {
                if (i + 1 >= args.size() || args[i + 1].empty()) return UsageError("option --key needs a value");
                // --key may be given once and needs a non-empty value. It is taken by position, so
                // the value may itself start with '-'.
                if (!publicKey.empty()) return UsageError("option --key given twice");
                publicKey = args[++i];
            } else if (options && args[i].size() > 1 && args[i][0] == '-') {
                return UsageError("unknown option for " + command + ": " + args[i]);
            } else {
                operands.push_back(args[i]);
            }
        }
        if (command == "extract") {
            // The names after the kit and the folder are passed on as a list, which may be empty.
            if (operands.size() < 2) return UsageError("usage: varnex-wrap extract KIT DIR [NAME...]");
            return ExtractKit(operands[0], operands[1],
                              std::vector<std::string>(operands.begin() + 2, operands.end()));
        }
        // list and verify take exactly one kit. publicKey can only be set for verify, so a key
        // routes to VerifyWithKey; otherwise the command picks ListKit or VerifyKit.
        if (operands.size() != 1) return UsageError("usage: varnex-wrap " + command + " KIT");
        if (!publicKey.empty()) return VerifyWithKey(operands[0], publicKey);
        return command == "list" ? ListKit(operands[0]) : VerifyKit(operands[0]);
    }

    WrapOptions options;
    // deps shares this parser with wrapping and differs only through listOnly. The checks after
    // the loop refuse the options that only make sense when a kit is written.
    options.listOnly = command == "deps";
    std::string signKey;
    bool sawVersion = false;
    // The saw* flags catch options given twice and feed the consistency checks after the loop.
    bool sawOutput = false, sawBase = false, sawRuntime = false, sawTarget = false, optionsDone = false;
    std::string target;
    std::vector<std::string> operands;
    // With an explicit wrap or deps the parse starts after that word; otherwise args[0] is itself
    // the first argument. So "varnex-wrap app -o out" takes app as the folder, and "varnex-wrap -o
    // out app" starts with the -o option.
    for (size_t i = command == "wrap" || command == "deps" ? 1 : 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A word not starting with '-' is an operand, as are an empty argument, a lone "-" and
        // every argument after "--".
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Only long options take an inline value: --output=kit splits into --output and kit, while
        // -o=kit stays whole and ends as an unknown option. An inline empty value (--output=)
        // still counts as given and is refused below as empty.
        const size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.erase(equals);
            hasValue = true;
        }
        // takeValue prefers the inline value and otherwise consumes the next argument whatever it
        // looks like, so "-o --exclude" makes "--exclude" the output name.
        auto takeValue = [&] {
            if (hasValue) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        if (arg == "-o" || arg == "--output" || arg == "--base" || arg == "--runtime" || arg == "--target" ||
            arg == "--exclude" || arg == "--no-compress") {
            if (!takeValue()) return UsageError("option " + arg + " needs a value");
            if (value.empty()) return UsageError("option " + arg + " needs a non-empty value");
            // --exclude and --no-compress are handled before *seen is read, so the fallback to
            // sawOutput matters only for -o and --output.
            bool *seen = arg == "--base"      ? &sawBase
                         : arg == "--runtime" ? &sawRuntime
                         : arg == "--target"  ? &sawTarget
                                              : &sawOutput;
            // Exclude and no-compress patterns may repeat and keep their order. Base, runtime,
            // target and output may each be given only once.
            if (arg == "--exclude") {
                options.scan.excludes.push_back(value);
            } else if (arg == "--no-compress") {
                options.scan.uncompressed.push_back(value);
            } else if (*seen) {
                return UsageError("option " + arg + " given twice");
            } else {
                *seen = true;
                (arg == "--base"      ? options.base
                 : arg == "--runtime" ? options.runtime
                 : arg == "--target"  ? target
                                      : options.output) = value;
            }
        } else if (arg == "--package" || arg == "--allow-missing" || arg == "--load-timeout") {
            if (!takeValue()) return UsageError("option " + arg + " needs a value");
            if (value.empty()) return UsageError("option " + arg + " needs a non-empty value");
            if (arg == "--package") {
                // A value starting with '=' has no name before its version, and one starting with
                // '-' is refused the same way.
                if (value[0] == '=' || value[0] == '-') return UsageError("--package " + value + ": no package name");
                options.packages.packages.push_back(value);
            } else if (arg == "--allow-missing") {
                options.packages.allowMissing.push_back(value);
            } else {
                char *end;
                errno = 0;
                const long seconds = std::strtol(value.c_str(), &end, 10);
                // Only whole seconds from 1 to 86400 (one day) are accepted; 0, "5s" and values
                // beyond long's range are refused.
                if (errno != 0 || *end != '\0' || seconds < 1 || seconds > 86400)
                    return UsageError("--load-timeout " + value + ": not a number of seconds from 1 to 86400");
                options.packages.loadTimeout = int(seconds);
            }
        } else if (arg == "--sign" || arg == "--app-version") {
            if (!takeValue()) return UsageError("option " + arg + " needs a value");
            if (value.empty()) return UsageError("option " + arg + " needs a non-empty value");
            if (arg == "--sign") {
                if (!signKey.empty()) return UsageError("option --sign given twice");
                signKey = value;
            } else {
                if (sawVersion) return UsageError("option --app-version given twice");
                // trust::ValidVersion decides what counts as a version; the message describes the
                // form it expects.
                if (!trust::ValidVersion(value))
                    return UsageError("--app-version " + value +
                                      ": not a version of 1 to 4 numbers joined by dots (1.2.3), without leading zeros");
                sawVersion = true;
                options.appVersion = value;
            }
        } else if (arg == "--no-auto-packages" && !hasValue) {
            options.packages.automatic = false;
        } else if (arg == "--no-libs" && !hasValue) {
            options.packages.libraries = false;
        } else if (arg == "--follow-outside" && !hasValue) {
            options.scan.followOutside = true;
        } else {
            return UsageError("unknown option: " + args[i]);
        }
    }
    // Exactly one operand, the application folder, is allowed.
    if (operands.empty())
        return UsageError("no application folder given; usage: varnex-wrap APPDIR -o OUTPUT");
    if (operands.size() > 1)
        return UsageError("one application folder only; unexpected argument: " + operands[1]);
    // Pairs the options with the mode. Making a kit needs -o, deps refuses -o and --sign, and
    // --app-version needs --sign.
    if (!sawOutput && !options.listOnly) return UsageError("no output file given (-o OUTPUT)");
    if (sawOutput && options.listOnly) return UsageError("deps makes no kit: no -o");
    if (sawVersion && signKey.empty()) return UsageError("--app-version is recorded in a signed kit only: give --sign too");
    if (!signKey.empty() && options.listOnly) return UsageError("deps makes no kit: no --sign");
    options.folder = operands[0];
    // --target picks the base kit and its folder, so it cannot be combined with --base or
    // --runtime.
    if (sawTarget && (sawBase || sawRuntime))
        return UsageError(std::string("--target and ") + (sawBase ? "--base" : "--runtime") +
                          " both choose what the kit is made of; give one");
    if (!sawRuntime && !sawBase) {
        // The base kit, and its graphical sibling for an application that
        // requires Tk: the target's, else those beside varnex-wrap, else
        // those of varnex-wrap's own target.
        const std::string besideWrap = ProgramDirectory() + "/varnexsh";
        TargetKits kits;
        std::string error;
        std::string folder;
        // A named target must be found; otherwise its error ends the run with status 1.
        if (sawTarget) {
            if (!FindTarget(target, &kits, &error)) return Failure(error);
            folder = kits.folder;
        } else if (access(besideWrap.c_str(), F_OK) == 0) {
            folder = ProgramDirectory();
        } else if (FindTarget(kOwnTarget, &kits, &error)) {
            folder = kits.folder;
        } else {
            const std::vector<std::string> folders = KitFolders();
            return Failure("no base kit: no " + besideWrap + ", and no varnexsh in " + folders[0] + "/" +
                           kOwnTarget + " nor in " + folders[1] + "/" + kOwnTarget +
                           " (give --base KIT or --target TARGET)");
        }
        // defaultBase records that the base was chosen here. tkBase names varnexwish from the same
        // folder, for applications that require Tk.
        options.defaultBase = true;
        options.base = folder + "/varnexsh";
        options.tkBase = folder + "/varnexwish";
    }
    // Progress is shown only when stderr is a terminal.
    options.progress = isatty(2) != 0;
    std::string error;
    if (!signKey.empty()) {
        // The secret key is read before wrapping starts, so a bad key fails before any work is
        // done. It reaches Wrap through options.signer.
        auto key = std::make_shared<trust::SecretKey>();
        if (!ReadSecretKey(signKey, key.get(), &error)) return Failure(error);
        options.signer = key;
    }
    // SOURCE_DATE_EPOCH is read only after the command line has passed all checks, so a bad value
    // gives exit status 1, not 2, as does any error from Wrap.
    if (!SourceDate(&options, &error) || !Wrap(options, &error)) return Failure(error);
    return 0;
}
