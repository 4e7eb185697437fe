package provide greeting 1.0

namespace eval greeting {
    namespace export hello
}

proc greeting::hello {name} {
    return "Hello, $name!"
}
