/*
 * Scans Tcl source text for `package require`, `package ifneeded` and `package provide` commands
 * without running it. FindPackageCommands first does a cheap substring check, then hands the text
 * to a ScriptReader. The reader's Script, Command, Word and Character methods call one another
 * recursively, and a braced word or a [ ] substitution is read as a nested script one level
 * deeper. Each finished command goes to Emit, which keeps only the three package verbs and turns
 * the command's start offset into a line number. RequirementOf then splits a require command into
 * its name, its -exact flag and its version words.
 */
#include "tools/wrap/package_commands.h"

#include <algorithm>

namespace {

// Nesting deeper than this (braces, brackets) ends the reading: no script
// of a real application comes near it, and the stack stays bounded.
constexpr int kMaxDepth = 200;

// Horizontal whitespace only: a newline is tested separately everywhere, because it ends a command
// while these only separate words.
bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

class ScriptReader {
public:
    // Newline offsets are collected once, in ascending order, so Emit can find any command's line
    // by binary search instead of rescanning the text.
    ScriptReader(std::string_view text, std::vector<PackageCommand> *out) : text_(text), out_(out) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') newlines_.push_back(i);
        }
    }

    // Reads the commands in [pos, end). With close ']' (a command
    // substitution) it stops after the first unmatched ']'. Returns where
    // reading stopped.
    size_t Script(size_t pos, size_t end, char close, bool optional, int depth) {
        // Past the limit nothing more is read: returning end makes the rest of the range count as
        // consumed for every caller above.
        if (depth > kMaxDepth) return end;
        while (pos < end) {
            const char c = text_[pos];
            if (Blank(c) || c == '\n' || c == ';') {
                ++pos;
            } else if (c == '\\' && pos + 1 < end && text_[pos + 1] == '\n') {
                pos += 2;
            } else if (close == ']' && c == ']') {
                return pos + 1;
            } else if (c == '#') {
                // A # starts a comment only where a command could begin, which is why it is tested
                // here and not in Command. Stepping two over a backslash keeps an escaped newline
                // inside the comment, so the comment continues onto the next line.
                while (pos < end && text_[pos] != '\n')
                    pos += text_[pos] == '\\' ? 2 : 1;
            } else {
                pos = Command(pos, end, close, optional, depth);
            }
        }
        // A two-character skip over a trailing backslash can leave pos one past end; clamping
        // keeps the returned position in range.
        return std::min(pos, end);
    }

private:
    // Collects words until a newline or semicolon, which is consumed, or until a ] that closes a
    // substitution, which is left for Script to consume. The command's start offset is kept for
    // its line number.
    size_t Command(size_t pos, size_t end, char close, bool optional, int depth) {
        const size_t start = pos;
        std::vector<PackageWord> words;
        while (pos < end) {
            const char c = text_[pos];
            if (Blank(c)) {
                ++pos;
                continue;
            }
            if (c == '\\' && pos + 1 < end && text_[pos + 1] == '\n') {
                pos += 2;
                continue;
            }
            if (c == '\n' || c == ';') {
                ++pos;
                break;
            }
            if (close == ']' && c == ']') break;
            // Scripts within the arguments of catch and try may fail
            // without ending the script around them.
            const bool nestedOptional =
                optional || (!words.empty() && words[0].literal &&
                             (words[0].text == "catch" || words[0].text == "try"));
            PackageWord word;
            pos = Word(pos, end, close, nestedOptional, depth, &word);
            words.push_back(std::move(word));
        }
        Emit(start, words, optional);
        return std::min(pos, end);
    }

    size_t Word(size_t pos, size_t end, char close, bool optional, int depth, PackageWord *word) {
        const char first = text_[pos];
        if (first == '{') {
            // The matching brace as Tcl counts braces: every unescaped one.
            int level = 1;
            size_t i = pos + 1;
            while (i < end && level > 0) {
                // An escaped brace does not count, and the two-character step also skips the
                // escaped character.
                if (text_[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (text_[i] == '{') ++level;
                if (text_[i] == '}') --level;
                ++i;
            }
            i = std::min(i, end);
            // An unbalanced brace makes the word run to end. For example, `{a {b} c}` at pos 0
            // ends the loop with i=9 and contentEnd=8, and the text becomes `a {b} c`.
            const size_t contentEnd = level == 0 ? i - 1 : end;
            word->text.assign(text_.substr(pos + 1, contentEnd - pos - 1));
            // The body is also read as a script, to find package commands in procedure bodies and
            // control structures. Its return value is unused, because the word already ends at i.
            Script(pos + 1, contentEnd, '\0', optional, depth + 1);
            return i;
        }
        if (first == '"') {
            size_t i = pos + 1;
            // Characters go through Character so that substitutions inside quotes make the word
            // non-literal; the +1 below steps over the closing quote.
            while (i < end && text_[i] != '"')
                i = Character(i, end, optional, depth, word);
            return std::min(i + 1, end);
        }
        size_t i = pos;
        while (i < end) {
            const char c = text_[i];
            if (Blank(c) || c == '\n' || c == ';' || (close == ']' && c == ']')) break;
            if (c == '\\' && i + 1 < end && text_[i + 1] == '\n') break;
            i = Character(i, end, optional, depth, word);
        }
        return i;
    }

    // One character (or substitution) of a quoted or bare word.
    size_t Character(size_t i, size_t end, bool optional, int depth, PackageWord *word) {
        const char c = text_[i];
        // Escapes are not decoded; the word just becomes non-literal. So a word like `pack\age`
        // never matches a package verb.
        if (c == '\\') {
            word->literal = false;
            return std::min(i + 2, end);
        }
        if (c == '[') {
            word->literal = false;
            return Script(i + 1, end, ']', optional, depth + 1);
        }
        if (c == '$') {
            word->literal = false;
            // `${name}` runs to the next } with no nesting. A plain $ only marks the word, and the
            // following name characters are appended as text.
            if (i + 1 < end && text_[i + 1] == '{') {
                const size_t close = text_.find('}', i + 2);
                return close == std::string_view::npos || close >= end ? end : close + 1;
            }
            return i + 1;
        }
        word->text += c;
        return i + 1;
    }

    void Emit(size_t start, std::vector<PackageWord> &words, bool optional) {
        if (words.size() < 2 || !words[0].literal || !words[1].literal) return;
        if (words[0].text != "package" && words[0].text != "::package") return;
        const std::string &verb = words[1].text;
        if (verb != "require" && verb != "ifneeded" && verb != "provide") return;
        PackageCommand command;
        command.line = int(std::upper_bound(newlines_.begin(), newlines_.end(), start) - newlines_.begin()) + 1;
        command.verb = verb;
        // The words are moved, because the caller discards them after Emit.
        command.args.assign(std::make_move_iterator(words.begin() + 2), std::make_move_iterator(words.end()));
        command.optional = optional;
        out_->push_back(std::move(command));
    }

    // Only a view: the text must outlive the reader, which FindPackageCommands keeps within one
    // expression.
    std::string_view text_;
    std::vector<PackageCommand> *out_;
    std::vector<size_t> newlines_;
};

}  // namespace

std::vector<PackageCommand> FindPackageCommands(std::string_view script) {
    std::vector<PackageCommand> commands;
    // A literal word is a piece of the script as written (a substitution
    // makes a word not literal), so a script without the text "package"
    // has no such command, and most of an application's scripts are read
    // no further.
    if (script.find("package") == std::string_view::npos) return commands;
    // Emit runs when a command ends, so commands inside a word's braces or brackets are appended
    // before the command that contains them.
    ScriptReader(script, &commands).Script(0, script.size(), '\0', false, 0);
    return commands;
}

bool RequirementOf(const PackageCommand &command, PackageRequirement *requirement) {
    if (command.verb != "require") return false;
    size_t at = 0;
    *requirement = PackageRequirement();
    // -exact is recognised only as the first argument.
    if (at < command.args.size() && command.args[at].literal && command.args[at].text == "-exact") {
        requirement->exact = true;
        ++at;
    }
    if (at >= command.args.size()) return false;
    const PackageWord &name = command.args[at];
    // A name starting with - is rejected, so `package require -exact -exact` yields no
    // requirement.
    if (!name.literal || name.text.empty() || name.text[0] == '-') return false;
    requirement->name = name.text;
    // Version words are taken up to the first non-literal one; any literal words after it are
    // dropped.
    for (++at; at < command.args.size() && command.args[at].literal; ++at)
        requirement->versions.push_back(command.args[at].text);
    requirement->optional = command.optional;
    requirement->line = command.line;
    return true;
}
