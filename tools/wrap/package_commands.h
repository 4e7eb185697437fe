// The `package require`, `package ifneeded` and `package provide` commands
// that a Tcl script spells out, found by reading it as Tcl reads scripts
// (words, braces, quotes, command substitution, comments), without running
// it. Braced words are read as scripts too, since bodies of procedures and
// control structures are. A command inside `catch` or `try` is optional:
// the script goes on without its package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct PackageWord {
    std::string text;
    bool literal = true;  // false where the word holds a substitution ($x, [cmd], \n)
};

struct PackageCommand {
    int line = 0;       // of the command's first word, from 1
    std::string verb;   // require, ifneeded or provide
    std::vector<PackageWord> args;  // the words after the verb
    bool optional = false;
};

// Every such command of script, in order. Input of any kind is read to its
// end: unbalanced braces or brackets end the word or script they open.
std::vector<PackageCommand> FindPackageCommands(std::string_view script);

// A `package require` with a literal name: ?-exact? NAME ?REQUIREMENT...?
struct PackageRequirement {
    std::string name;
    std::vector<std::string> versions;  // requirements as written, literal ones only
    bool exact = false;
    bool optional = false;
    int line = 0;
};

// The requirement of a require command, false when it names no literal
// package (package require $name).
bool RequirementOf(const PackageCommand &command, PackageRequirement *requirement);
