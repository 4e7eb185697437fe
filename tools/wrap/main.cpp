// varnex-wrap: turns an application directory into one executable.
//
//   varnex-wrap APPDIR -o OUTPUT [--base KIT]
//       The runtime and payload of KIT (by default varnexsh next to this
//       program) with APPDIR's files added at the top of the kit; APPDIR
//       must hold main.tcl.
//   varnex-wrap DIR -o OUTPUT --runtime RUNTIME
//       A kit made of a runtime without payload and DIR's files alone (this
//       is how the base kit itself is made).
#include <unistd.h>

#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <string>

#include "storage/tail_offset.h"
#include "tools/wrap/kit_tree.h"
#include "tools/wrap/kit_writer.h"

namespace {

int Fail(const std::string &message) {
    std::fprintf(stderr, "varnex-wrap: %s\n", message.c_str());
    return 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: varnex-wrap APPDIR -o OUTPUT [--base KIT]\n"
                 "       varnex-wrap DIR -o OUTPUT --runtime RUNTIME\n");
    return 2;
}

std::string ProgramDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    std::string result(path);
    return result.substr(0, result.find_last_of('/'));
}

bool IsRegularFile(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Length of a runtime without payload; -1 with a message otherwise.
int64_t RuntimeLength(const std::string &path, std::string *error) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read " + path;
        return -1;
    }
    const int32_t tail = ComputeTailOffset(file);
    int64_t length = -1;
    if (tail != 0) {
        *error = path + " already carries a payload; give it with --base";
    } else if (std::fseek(file, 0, SEEK_END) == 0) {
        length = std::ftell(file);
    }
    std::fclose(file);
    if (length < 0 && error->empty()) {
        *error = "cannot read " + path;
    }
    return length;
}

}  // namespace

int main(int argc, char **argv) {
    std::string appDir, output, base, runtime;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-o" || arg == "--base" || arg == "--runtime") && i + 1 < argc) {
            (arg == "-o" ? output : arg == "--base" ? base : runtime) = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && appDir.empty()) {
            appDir = arg;
        } else {
            return Usage();
        }
    }
    if (appDir.empty() || output.empty() || (!base.empty() && !runtime.empty())) {
        return Usage();
    }

    KitDir root;
    std::string error;
    std::string prefixSource;
    int64_t prefixLength;
    if (!runtime.empty()) {
        prefixSource = runtime;
        prefixLength = RuntimeLength(runtime, &error);
        if (prefixLength < 0) {
            return Fail(error);
        }
    } else {
        if (!IsRegularFile(appDir + "/main.tcl")) {
            return Fail(appDir + " has no main.tcl");
        }
        prefixSource = base.empty() ? ProgramDirectory() + "/varnexsh" : base;
        if (!ReadKit(prefixSource, &root, &prefixLength, &error)) {
            return Fail(error);
        }
    }
    std::string image;
    if (!AddHostDirectory(appDir, &root, &error) || !BuildPayloadImage(root, &image, &error) ||
        !WriteKitExecutable(output, prefixSource, prefixLength, image, &error)) {
        return Fail(error);
    }
    return 0;
}
