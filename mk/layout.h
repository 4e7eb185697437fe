// Structure descriptions: the field lists of views, as written in the root
// column ("dirs[name:S,parent:I,files[name:S,size:I]]").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

struct Layout;

// One property. type is one of I L F D S B V (M is stored as B).
struct Field {
    std::string name;
    char type = 'S';
    std::shared_ptr<const Layout> sub;  // V: the rows' structure; null when recursive
    bool recursive = false;             // V written "name[^]": rows shaped like the container
};

struct Layout {
    std::vector<Field> fields;

    // Index of the field with this name (ignoring ASCII case), or -1.
    int Find(std::string_view name) const;
};

// Property names compare without regard to ASCII case.
bool NamesEqual(std::string_view a, std::string_view b);

// True for the type letters a layout may hold (after M -> B).
bool IsValueType(char type);

// Parses a field list ("a:I,b,c[x:D]"). Lower-case type letters are
// accepted, a missing type means S, M becomes B, a later field whose name
// repeats an earlier one (ignoring case) is dropped. False with a message on
// a syntax error, an unknown type letter, an empty name or too deep nesting.
bool ParseLayout(std::string_view text, Layout *out, std::string *error);

// The canonical text Metakit writes: "name:T" per value field, "name[...]"
// per subview, "name[^]" per recursive subview, no spaces.
std::string DescribeLayout(const Layout &layout);

}  // namespace mk
