# Shared by the builder's tests: application folders, wrapping, and reading
# a kit's payload database with mk:: commands.
source [file join [file dirname [info script]] .. support testutil.tcl]
load {} Mk4tcl

set ::wrap [file join $::build varnex-wrap]
set ::varnexsh [file join $::build varnexsh]

# An application folder from a list of relative path, contents pairs.
proc makeApp {name files} {
    set dir [file join $::scratch $name]
    file delete -force $dir
    file mkdir $dir
    foreach {path data} $files {
        file mkdir [file dirname [file join $dir $path]]
        writeFile [file join $dir $path] $data
    }
    return $dir
}

# Runs varnex-wrap with args; {status stdout stderr}.
proc wrapRun {args} {
    set cmd [list $::wrap]
    foreach a $args {
        lappend cmd '[string map {' '\\''} $a]'
    }
    run [join $cmd]
}

# Wraps and fails the test on any error; returns the kit's path.
proc wrapKit {out args} {
    set out [file join $::scratch $out]
    lassign [wrapRun {*}$args -o $out] status stdout stderr
    if {$status != 0} {
        error "varnex-wrap failed: $stderr"
    }
    return $out
}

proc hasProp {info name} {
    expr {[lsearch -regexp $info "^${name}(:.)?\$"] >= 0}
}

# The payload tree of a kit as a dict: "path" -> dict of the file's
# properties (dirs get a trailing slash and their date and mode).
proc kitEntries {kit} {
    mk::file open kit $kit -readonly
    set result {}
    set paths {}
    set dirProps [mk::view info kit.dirs]
    foreach row [mk::select kit.dirs] {
        set parent [mk::get kit.dirs!$row parent]
        set path [expr {$row == 0 ? "" : "[dict get $paths $parent][mk::get kit.dirs!$row name]/"}]
        dict set paths $row $path
        set d {}
        foreach p {date mode} {
            if {[hasProp $dirProps $p]} { dict set d $p [mk::get kit.dirs!$row $p] }
        }
        dict set result $path $d
        mk::loop c kit.dirs!$row.files {
            set props [mk::view info kit.dirs!$row.files]
            set f {}
            foreach p {size date contents mode crc} {
                if {[hasProp $props $p]} { dict set f $p [mk::get $c $p] }
            }
            dict set result $path[mk::get $c name] $f
        }
    }
    mk::file close kit
    return $result
}

# The bytes of a stored file (inflated when compressed).
proc storedBytes {entry} {
    set data [dict get $entry contents]
    if {[string length $data] != [dict get $entry size]} {
        set data [zlib decompress $data]
    }
    return $data
}

proc crc {data} { expr {[zlib crc32 $data] & 0xffffffff} }
