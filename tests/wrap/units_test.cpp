// The builder's readers of untrusted text and bytes: Tcl scripts read for
// their package commands, ELF files read for their dependencies, and the
// list of libraries a kit never carries.
#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/wrap/elf_file.h"
#include "tools/wrap/package_commands.h"
#include "tools/wrap/shared_libraries.h"

namespace {

// A command as "line verb args... [optional]", non-literal words as "?".
std::string Describe(const PackageCommand &command) {
    // Each command starts with the line on which it begins, counted from 1, so a command nested in
    // a multi-line body keeps its own line and not that of the enclosing braces.
    std::string text = std::to_string(command.line) + " " + command.verb;
    for (const PackageWord &word : command.args)
        text += " " + (word.literal ? word.text : "?");
    // Commands found inside catch or try are marked optional, since the test expects them flagged
    // apart from plain ones.
    if (command.optional) text += " [optional]";
    return text;
}

// Flattens what FindPackageCommands returns into strings so that each case can state its expected
// commands, in script order, as a plain list.
std::vector<std::string> Commands(const std::string &script) {
    std::vector<std::string> result;
    for (const PackageCommand &command : FindPackageCommands(script))
        result.push_back(Describe(command));
    return result;
}

TEST(PackageCommands, ScriptsReadAsTclReadsThem) {
    struct Case {
        const char *what;
        const char *script;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"plain, versions, -exact", "package require a\npackage require b 1.2 2-3\npackage require -exact c 1.0",
         {"1 require a", "2 require b 1.2 2-3", "3 require -exact c 1.0"}},
        {"comments are not commands", "# package require no\n  #package require no\nputs x ;# package require no",
         {}},
        {"a comment's continued line is comment too", "# a \\\npackage require no\npackage require yes",
         {"3 require yes"}},
        {"bodies of procedures and control structures",
         "proc p {} {\n    if {$x} {\n        package require deep\n    }\n}", {"3 require deep"}},
        {"command substitution", "set v [package require sub 1.0]; puts [list [package require inner]]",
         {"1 require sub 1.0", "1 require inner"}},
        {"inside catch or try: optional",
         "catch {package require c1}\nif {[catch {package require c2} m]} {}\ntry {package require c3} on error {} {}\n"
         "catch {\n  foreach x y {package require c4}\n}",
         {"1 require c1 [optional]", "2 require c2 [optional]", "3 require c3 [optional]",
          "5 require c4 [optional]"}},
        {"a catch's result used elsewhere is no catch of what follows",
         "catch {set a 1}\npackage require after", {"2 require after"}},
        {"computed names are not literal", "package require $name\npackage require [name] 1\npackage require ${n}",
         {"1 require ?", "2 require ? 1", "3 require ?"}},
        {"braced and quoted literal words", "package require {braced} \"1.0\"", {"1 require braced 1.0"}},
        {"inside quotes only substitutions are commands",
         "puts \"package require no [package require yes]\"", {"1 require yes"}},
        {"braces inside quotes count as Tcl counts them",
         "proc p {} {\n  puts \"{\"\n  package require in\n}\n}\npackage require out", {"3 require in", "6 require out"}},
        {"continued lines", "package require \\\n    cont \\\n    1.0", {"1 require cont 1.0"}},
        {"ifneeded and provide", "package ifneeded n 1.0 [list source [file join $dir n.tcl]]\npackage provide n 1.0",
         {"1 ifneeded n 1.0 ?", "2 provide n 1.0"}},
        {"other uses of the word package", "puts package\nlist package require x\n::package require y",
         {"3 require y"}},
        {"unbalanced input ends where it ends", "proc p {} {\n package require a\n", {"2 require a"}},
        {"an unclosed bracket", "set x [package require a", {"1 require a"}},
        {"an unclosed quote", "puts \"abc\npackage require no", {}},
    };
    // The case's label goes with each failure, because the expected lists alone don't show which
    // reading rule broke.
    for (const Case &c : cases) {
        EXPECT_EQ(Commands(c.script), c.expected) << c.what;
    }
}

TEST(PackageCommands, RequirementsOfRequireCommands) {
    struct Case {
        const char *script;
        bool ok;
        std::string name;
        std::vector<std::string> versions;
        bool exact;
    };
    // Versions are kept only while literal: "package require a $v" still succeeds with name a and
    // no versions, while a computed name, or -exact with no name after it, makes RequirementOf
    // return false.
    const Case cases[] = {
        {"package require a", true, "a", {}, false},
        {"package require a 1.2 3-", true, "a", {"1.2", "3-"}, false},
        {"package require -exact a 1.2", true, "a", {"1.2"}, true},
        {"package require a::b 1", true, "a::b", {"1"}, false},
        {"package require $a", false, "", {}, false},
        {"package require -exact", false, "", {}, false},
        {"package require a $v", true, "a", {}, false},
    };
    for (const Case &c : cases) {
        const std::vector<PackageCommand> commands = FindPackageCommands(c.script);
        // Each script holds exactly one command, so commands[0] is the one under test.
        ASSERT_EQ(commands.size(), 1u) << c.script;
        PackageRequirement requirement;
        EXPECT_EQ(RequirementOf(commands[0], &requirement), c.ok) << c.script;
        // The fields of a requirement that wasn't read are left unchecked.
        if (!c.ok) continue;
        EXPECT_EQ(requirement.name, c.name) << c.script;
        EXPECT_EQ(requirement.versions, c.versions) << c.script;
        EXPECT_EQ(requirement.exact, c.exact) << c.script;
    }
}

TEST(PackageCommands, DeepNestingIsReadWithBoundedStack) {
    std::string script;
    // 100000 repetitions of "[{" nest 200000 levels deep, far beyond what recursion on the native
    // stack would survive.
    for (int i = 0; i < 100000; ++i)
        script += "[{";
    // The innermost command lies past the limit and isn't expected; only the command before the
    // nesting is checked.
    script += "package require deep";
    // Past the nesting limit the reading stops; what came before counts.
    EXPECT_TRUE(Commands("package require first\n" + script).front() == "1 require first");
}

TEST(SystemLibraries, TheExclusionList) {
    struct Case {
        const char *name;
        bool excluded;
    };
    // Excluded are the C library, the loaders, the compiler runtimes, X11 and font libraries, and
    // Tcl and Tk themselves; libraries that binary packages bring, such as libsqlite3.so.0, are
    // carried.
    const Case cases[] = {
        {"libc.so.6", true},         {"ld-linux-x86-64.so.2", true}, {"ld-linux.so.2", true},
        {"libm.so.6", true},         {"libdl.so.2", true},           {"libpthread.so.0", true},
        {"librt.so.1", true},        {"libutil.so.1", true},         {"libgcc_s.so.1", true},
        {"libstdc++.so.6", true},    {"libX11.so.6", true},          {"libXft.so.2", true},
        {"libXss.so.1", true},       {"libxcb.so.1", true},          {"libfontconfig.so.1", true},
        {"libfreetype.so.6", true},  {"libtcl8.6.so", true},         {"libtk8.6.so", true},
        {"libsqlite3.so.0", false},  {"libexpat.so.1", false},       {"libgumbo.so.1", false},
        {"libz.so.1", false},        {"libssl.so.3", false},         {"libxml2.so.2", false},
        {"libcrypto.so.3", false},   {"libexpect.so.5.45", false},
    };
    for (const Case &c : cases) {
        // SystemLibraryReason gives a reason text for an excluded name and null for one the kit
        // carries.
        EXPECT_EQ(SystemLibraryReason(c.name) != nullptr, c.excluded) << c.name;
    }
}

// Reads the whole file as raw bytes, zeros included, into one string.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Each test gets its own temporary file under /tmp, rewritten by Write and removed in TearDown.
class ElfFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp replaces the XXXXXX in place, so name holds the real path afterwards; the
        // descriptor is closed at once because Write reopens the file by path each time.
        char name[] = "/tmp/varnex-elf-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void Write(const std::string &bytes) {
        // Truncating makes each Write replace the whole content, so a short prefix keeps no bytes
        // of a longer earlier write.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string path_;
};

TEST_F(ElfFileTest, ReadsWhatTheLoaderReads) {
    ElfInfo info;
    std::string error;
    ASSERT_TRUE(ReadElf(WRAP_FIXTURE_EXTENSION, &info, &error)) << error;
    EXPECT_EQ(info.type, ET_DYN);
    // The fixture is built for the same platform as the test, so its ELF class matches the pointer
    // width, e.g. 64 bits on x86_64.
    EXPECT_EQ(info.bits, int(8 * sizeof(void *)));
    EXPECT_FALSE(info.bigEndian);
#if defined(__x86_64__)
    EXPECT_EQ(ElfMachineName(info.machine), "x86_64");
#elif defined(__i386__)
    EXPECT_EQ(ElfMachineName(info.machine), "i386");
#endif
    // The fixture extension links its second library as well as libc, so both names must be among
    // those read as needed.
    EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), "libwrapfixture_second.so"), info.needed.end());
    EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), "libc.so.6"), info.needed.end());
    EXPECT_TRUE(IsElfFile(WRAP_FIXTURE_EXTENSION));
}

TEST_F(ElfFileTest, DamagedFilesGiveErrorsNeverReadsOutside) {
    const std::string good = ReadAll(WRAP_FIXTURE_EXTENSION);
    ASSERT_GT(good.size(), 1000u);
    ElfInfo info;
    std::string error;
    Write("not an ELF file at all");
    EXPECT_FALSE(ReadElf(path_, &info, &error));
    EXPECT_NE(error.find("not an ELF file"), std::string::npos) << error;
    EXPECT_FALSE(IsElfFile(path_));
    // Every prefix, and every byte of the headers changed: an answer or an
    // error, never a crash or a read beyond the file (the sanitizer build
    // checks the latter).
    for (size_t length = 0; length < good.size(); length += length < 256 ? 1 : 97) {
        Write(good.substr(0, length));
        // The result is ignored: only that ReadElf returns, without a crash or a read outside the
        // file, is tested.
        ReadElf(path_, &info, &error);
    }
    // 64 + 56 * 8 is a 64-bit ELF header plus eight 64-bit program headers; each of these bytes is
    // set in turn to 0x00, 0x7f and 0xff.
    for (size_t at = 0; at < 64 + 56 * 8 && at < good.size(); ++at) {
        for (const unsigned char value : {0x00, 0x7f, 0xff}) {
            std::string bad = good;
            bad[at] = char(value);
            Write(bad);
            ReadElf(path_, &info, &error);
        }
    }
    // 40 bytes hold only part of an ELF header, which takes 52 bytes in the 32-bit class and 64 in
    // the 64-bit one, so reading must fail.
    Write(good.substr(0, 40));
    EXPECT_FALSE(ReadElf(path_, &info, &error));
}

}  // namespace
