# Shared by the builder's tests: application folders, wrapping, and reading
# a kit's payload database with mk:: commands.
source [file join [file dirname [info script]] .. support testutil.tcl]
# payloadMarker, makeKit: kits assembled with mk:: commands.
source [file join [file dirname [info script]] .. boot payload.tcl]

set ::wrap [file join $::build varnex-wrap]
set ::varnexsh [file join $::build varnexsh]
# Logs what varnex-wrap does to its output (see output_preload.c).
set ::outputPreload [file join $::build tests wrap libvarnex_output_preload.so]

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

# Everything about a folder that a wrap must not change: each entry's path
# (below the folder),
# type, size, modification time, mode and contents' checksum.
proc snapshot {dir} {
    set result {}
    foreach line [split [exec find $dir -mindepth 1 -printf {%P %y %s %T@ %m\n}] \n] {
        set path [file join $dir [lindex $line 0]]
        if {[lindex $line 1] eq "f" && [file readable $path]} {
            lappend line [crc [readFile $path binary]]
        }
        lappend result $line
    }
    lsort $result
}

# Files a failed wrap could have left next to out (its temporary files).
proc leftovers {out} {
    glob -nocomplain -directory [file dirname $out] -tails [file tail $out]*
}

# Runs a kit; {status stdout stderr}.
proc runKit {kit args} {
    run "'$kit' [join $args]"
}

# A symbolic link at link to target (which need not exist).
proc symlink {link target} {
    exec ln -s $target $link
}

# A kit assembled with mk:: commands: the runtime, a payload database whose
# dirs view holds rows {name parent files} (files: a list of property
# dicts), the marker. For damaged and hostile kits.
proc assembleKit {kit dirRows {fileLayout {name size:I date:I contents:B mode:I crc:I}} {dirLayout {name parent:I date:I mode:I}}} {
    set db $kit.db
    file delete $db
    mk::file open asm $db
    mk::view layout asm.dirs [list {*}$dirLayout [list files $fileLayout]]
    foreach row $dirRows {
        lassign $row name parent files
        set r [mk::row append asm.dirs name $name parent $parent]
        if {"mode:I" in $dirLayout} { mk::set $r mode 493 }
        foreach f $files {
            mk::row append $r.files {*}$f
        }
    }
    mk::file close asm
    set out [open $kit wb]
    foreach part [list [file join $::build varnex] $db] {
        set in [open $part rb]
        fcopy $in $out
        close $in
    }
    puts -nonewline $out [payloadMarker]
    close $out
    file delete $db
    return $kit
}

# A files row for data stored as is, with its checksum.
proc fileRow {name data args} {
    list name $name size [string length $data] contents $data crc [crc $data] mode 420 {*}$args
}

# Replaces the bytes of a file at offset (changing nothing else).
proc patchFile {path offset bytes} {
    set f [open $path r+b]
    seek $f $offset
    puts -nonewline $f $bytes
    close $f
}
