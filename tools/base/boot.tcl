# boot.tcl -- the first script of every varnex kit.
#
# The runtime runs it while it starts, before Tcl's own library
# initialisation, so only the built-in commands and the runtime's packages
# are there: varnexpath, zlib and Mk4tcl are loaded and the kit's payload
# database is open as "exe". This script mounts the kit read-only as a
# directory at the kit path, through the runtime's kit filesystem (kitfs),
# and points Tcl at the script library inside the kit; the runtime then
# runs main.tcl from the kit, if there is one. Child interpreters run it
# again: the mount is the whole process's, so they find the kit mounted.
#
# Every start compiles this script once: it is kept to a few commands that
# leave no variables behind. The kit path is absolute and normalized, so
# paths below it are made by appending to it.

load {} kitfs
kitfs::mount $::tcl::kitpath
set ::tcl_library $::tcl::kitpath/lib/tcl8.6
encoding dirs [list $::tcl_library/encoding]
# The runtime names the environment's encoding in the first interpreter
# only; the system encoding it sets is the whole process's.
if {[info exists ::varnex_system_encoding] && [encoding system] ne $::varnex_system_encoding} {
    catch {encoding system $::varnex_system_encoding}
}
# Packages come from inside the kit only. Tcl's compiled-in package folders
# (tcl_pkgPath) are the build machine's, so the kit's lib folder takes their
# place; init.tcl then makes auto_path as tclsh does: the folders of
# TCLLIBPATH, the script library and its parent (the kit's lib folder). The
# module paths are the kit's own too (its tm.tcl).
set ::tcl_pkgPath [list $::tcl::kitpath/lib]
