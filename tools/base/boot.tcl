# boot.tcl -- the first script of every varnex kit.
#
# The runtime runs it while it starts, before Tcl's own library
# initialisation, so only the built-in commands and the runtime's packages
# are there: varnexpath, zlib and Mk4tcl are loaded and the kit's payload
# database is open as "exe". This script makes the kit's files reachable as
# a read-only directory at the kit path and points Tcl at the script library
# inside the kit; the runtime then runs main.tcl from the kit, if there is
# one. Child interpreters run it again: they find the kit mounted already.

namespace eval ::varnex {}

# The contents of a file of the payload database, by its path in the kit.
proc ::varnex::PayloadFile {path} {
    set parent 0
    foreach dir [lrange [file split $path] 0 end-1] {
        set parent [mk::select exe.dirs -count 1 parent $parent -exact name $dir]
        if {$parent eq ""} {
            error "$path is missing from the kit"
        }
    }
    set files exe.dirs!$parent.files
    set row [mk::select $files -count 1 -exact name [file tail $path]]
    if {$row eq ""} {
        error "$path is missing from the kit"
    }
    lassign [mk::get $files!$row size contents] size contents
    if {$size != [string length $contents]} {
        set contents [zlib decompress $contents $size]
    }
    return [encoding convertfrom utf-8 $contents]
}

proc ::varnex::Boot {} {
    set kit $::tcl::kitpath
    if {![file isdirectory $kit]} {
        # The bridge names its commands relative to the current namespace.
        uplevel #0 {load {} vfs}
        foreach script {vfsUtils.tcl vfslib.tcl mk4vfs.tcl} {
            uplevel #0 [PayloadFile lib/vfs1.4.2/$script]
        }
        vfs::mk4::Mount $kit $kit -readonly
    }
    set ::tcl_library [file join $kit lib tcl8.6]
    encoding dirs [list [file join $::tcl_library encoding]]
    # The runtime names the environment's encoding in the first interpreter
    # only; the system encoding it sets is the whole process's.
    if {[info exists ::varnex_system_encoding]
            && [encoding system] ne $::varnex_system_encoding} {
        catch {encoding system $::varnex_system_encoding}
    }
    set ::auto_path [list [file join $kit lib]]
}

::varnex::Boot
