# boot.tcl -- the first script of every varnex kit.
#
# The runtime runs it while it starts, before Tcl's own library
# initialisation, so only the built-in commands and the runtime's packages
# are there: varnexpath, zlib and Mk4tcl are loaded and the kit's payload
# database is open as "exe". This script mounts the kit read-only as a
# directory at the kit path, through the filesystem bridge (vfs) and the
# small driver below, and points Tcl at the script library inside the kit;
# the runtime then runs main.tcl from the kit, if there is one. Child
# interpreters run it again: they find the kit mounted already.
#
# The payload database holds a "dirs" view: one row per directory, naming
# its parent row (row 0 is the top, -99 marks a deleted directory), with a
# "files" subview of name, size, date and contents. Contents are stored
# compressed (zlib format) exactly when their length differs from size.

namespace eval ::varnex::kitfs {
    variable dirs       ;# relative directory path -> row of exe.dirs
    variable children   ;# relative directory path -> names of its directories
}

# The driver of the mounted kit: read-only, straight on the "exe" storage.
# The bridge calls it as: handler subcommand root relative actualpath ...
proc ::varnex::kitfs::Handler {cmd root relative actualpath args} {
    switch -- $cmd {
        stat {
            lassign [Lookup $relative] type row
            if {$type eq "directory"} {
                return [list type directory mode 0555 size 0 nlink 2 mtime 0 atime 0 ctime 0 \
                    dev 0 ino 0 uid 0 gid 0]
            }
            lassign [mk::get $row size date] size date
            return [list type file mode 0444 size $size nlink 1 mtime $date atime $date \
                ctime $date dev 0 ino 0 uid 0 gid 0]
        }
        access {
            Lookup $relative
            if {[lindex $args 0] & 2} {
                vfs::filesystem posixerror 30 ;# EROFS
            }
        }
        matchindirectory {
            return [Match $relative $actualpath {*}$args]
        }
        open {
            if {[lindex $args 0] ni {"" r}} {
                vfs::filesystem posixerror 30 ;# EROFS
            }
            lassign [Lookup $relative] type row
            if {$type ne "file"} {
                vfs::filesystem posixerror 21 ;# EISDIR
            }
            return [list [Open $row]]
        }
        fileattributes {
            return {}
        }
        default {
            vfs::filesystem posixerror 30 ;# EROFS: createdirectory, deletefile, ...
        }
    }
}

# {directory ROW} or {file CURSOR} for a path relative to the kit's top;
# a posix error ENOENT when there is no such entry.
proc ::varnex::kitfs::Lookup {relative} {
    variable dirs
    if {[dict exists $dirs $relative]} {
        return [list directory [dict get $dirs $relative]]
    }
    set parent [file dirname $relative]
    if {$parent eq "."} {
        set parent ""
    }
    if {[dict exists $dirs $parent]} {
        set files exe.dirs![dict get $dirs $parent].files
        set row [mk::select $files -count 1 -exact name [file tail $relative]]
        if {$row ne ""} {
            return [list file $files!$row]
        }
    }
    vfs::filesystem posixerror 2 ;# ENOENT
}

# The entries of a directory that match a glob pattern and the types asked
# for (bit 2: directories, bit 4: files, none: both), as paths below
# actualpath; with an empty pattern, actualpath itself if it qualifies.
proc ::varnex::kitfs::Match {relative actualpath pattern types} {
    set wantDirs [expr {$types == 0 || ($types & 4)}]
    set wantFiles [expr {$types == 0 || ($types & 16)}]
    if {$pattern eq ""} {
        if {[catch {Lookup $relative} entry]} {
            return {}
        }
        set type [lindex $entry 0]
        if {($type eq "directory" && $wantDirs) || ($type eq "file" && $wantFiles)} {
            return [list $actualpath]
        }
        return {}
    }
    variable dirs
    variable children
    if {![dict exists $dirs $relative]} {
        return {}
    }
    set result {}
    if {$wantDirs && [dict exists $children $relative]} {
        foreach name [dict get $children $relative] {
            if {[string match $pattern $name]} {
                lappend result [file join $actualpath $name]
            }
        }
    }
    if {$wantFiles} {
        set files exe.dirs![dict get $dirs $relative].files
        foreach row [mk::select $files -glob name $pattern] {
            lappend result [file join $actualpath [mk::get $files!$row name]]
        }
    }
    return $result
}

# A read channel on a file's contents: straight on the stored bytes, or on
# the decompressed bytes held in memory.
proc ::varnex::kitfs::Open {cursor} {
    lassign [mk::get $cursor size] size
    if {$size == [mk::get $cursor -size contents]} {
        return [mk::channel $cursor contents r]
    }
    set fd [rechan ::varnex::kitfs::Memory 2]
    variable data
    variable pos
    set data($fd) [zlib decompress [mk::get $cursor contents] $size]
    set pos($fd) 0
    fconfigure $fd -blocking 1
    return $fd
}

# Handler of the in-memory read channels of decompressed files.
proc ::varnex::kitfs::Memory {op fd args} {
    variable data
    variable pos
    switch -- $op {
        read {
            set start $pos($fd)
            set chunk [string range $data($fd) $start [expr {$start + [lindex $args 0] - 1}]]
            incr pos($fd) [string length $chunk]
            return $chunk
        }
        seek {
            lassign $args offset whence
            set base [lindex [list 0 $pos($fd) [string length $data($fd)]] $whence]
            if {$base + $offset < 0} {
                error "invalid seek"
            }
            return [set pos($fd) [expr {$base + $offset}]]
        }
        close {
            unset data($fd) pos($fd)
        }
    }
}

# Indexes the directories of the "exe" storage by their path in the kit.
proc ::varnex::kitfs::IndexDirectories {} {
    variable dirs [dict create "" 0]
    variable children [dict create]
    set paths [list ""]
    set rows [mk::view size exe.dirs]
    for {set row 1} {$row < $rows} {incr row} {
        lassign [mk::get exe.dirs!$row name parent] name parent
        # A directory's parent precedes it; others (deleted ones) are left out.
        set path ""
        if {$parent >= 0 && $parent < $row && [set parentPath [lindex $paths $parent]] ne "-"} {
            set path [file join $parentPath $name]
            dict set dirs $path $row
            dict lappend children $parentPath $name
        } else {
            set path -
        }
        lappend paths $path
    }
}

proc ::varnex::Boot {} {
    set kit $::tcl::kitpath
    if {![file isdirectory $kit]} {
        # The bridge names its commands relative to the current namespace.
        uplevel #0 {load {} vfs}
        load {} rechan
        kitfs::IndexDirectories
        vfs::filesystem mount $kit ::varnex::kitfs::Handler
        # The bridge's script library comes from the kit when a script asks
        # for the package (lib/vfs1.4.2/pkgIndex.tcl).
        package forget vfs
    }
    set ::tcl_library [file join $kit lib tcl8.6]
    encoding dirs [list [file join $::tcl_library encoding]]
    # The runtime names the environment's encoding in the first interpreter
    # only; the system encoding it sets is the whole process's.
    if {[info exists ::varnex_system_encoding]
            && [encoding system] ne $::varnex_system_encoding} {
        catch {encoding system $::varnex_system_encoding}
    }
    # Packages come from inside the kit only. Tcl's compiled-in package
    # folders (tcl_pkgPath) are the build machine's, so the kit's lib folder
    # takes their place; init.tcl then makes auto_path as tclsh does: the
    # folders of TCLLIBPATH, the script library and its parent (the kit's lib
    # folder). The module paths are the kit's own too (its tm.tcl).
    set ::tcl_pkgPath [list [file join $kit lib]]
}

::varnex::Boot
