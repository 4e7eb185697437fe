// Package initialisation of vfs: a failed load is reported and retried, a
// successful one is kept for every later interpreter.
#include "ext/vfs/vfs_package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Copies of the library loaded from memory: each has one mapping at file
// offset 0 (the permissions are not looked at: an emulator may show its
// code without the execute bit).
int LoadedCopies() {
    std::ifstream maps("/proc/self/maps");
    int copies = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset;
        fields >> range >> permissions >> offset;
        if (offset.find_first_not_of('0') == std::string::npos &&
            (line.find("/memfd:vfs") != std::string::npos ||
             line.find("/varnex-vfs-") != std::string::npos)) {
            ++copies;
        }
    }
    return copies;
}

std::string Eval(Tcl_Interp *interp, const char *script) {
    int code = Tcl_Eval(interp, script);
    std::string result = Tcl_GetStringResult(interp);
    return code == TCL_OK ? result : "error: " + result;
}

// The whole life of the process-wide library, in order, so it is one test.
TEST(VfsPackage, FailsCleanlyThenLoadsOncePerProcess) {
    Tcl_FindExecutable(nullptr);
    varnex::MemoryLibraryOptions unusable;
    unusable.fd_directory = "/nonexistent-proc";
    unusable.temp_directory = "/nonexistent-tmp";

    Tcl_Interp *first = Tcl_CreateInterp();
    Tcl_SetResult(first, const_cast<char *>("stale"), TCL_STATIC);
    EXPECT_EQ(VfsPackage_InitWith(first, unusable), TCL_ERROR);
    std::string message = Tcl_GetStringResult(first);
    EXPECT_EQ(message.rfind("couldn't load vfs: no usable memory file (/nonexistent-proc/", 0), 0u)
        << message;
    EXPECT_NE(message.find("couldn't create a temporary file in /nonexistent-tmp: "), std::string::npos)
        << message;
    EXPECT_EQ(Eval(first, "package provide vfs"), "");
    EXPECT_EQ(LoadedCopies(), 0);

    // A failure is not remembered: the next load succeeds.
    EXPECT_EQ(VfsPackage_Init(first), TCL_OK) << Tcl_GetStringResult(first);
    EXPECT_EQ(Eval(first, "package present vfs"), "1.4.2");
    EXPECT_EQ(Eval(first, "info commands ::vfs::filesystem"), "::vfs::filesystem");
    EXPECT_EQ(LoadedCopies(), 1);

    // Later interpreters reuse the loaded library, whatever the options.
    Tcl_Interp *second = Tcl_CreateInterp();
    EXPECT_EQ(VfsPackage_InitWith(second, unusable), TCL_OK) << Tcl_GetStringResult(second);
    EXPECT_EQ(Eval(second, "package present vfs"), "1.4.2");
    EXPECT_EQ(LoadedCopies(), 1);

    Tcl_DeleteInterp(second);
    Tcl_DeleteInterp(first);
}

}  // namespace
