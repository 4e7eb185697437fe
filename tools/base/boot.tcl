# boot.tcl, the first script of every kit: runs before Tcl's library
# initialisation, with the kit open as "exe"; mounts the kit read-only at
# the kit path (kitfs, process-wide) and points Tcl at the library,
# encodings and packages inside it only (tcl_pkgPath in place of the build
# machine's folders). Kept short: every start compiles it.
load {} kitfs
if {[catch {kitfs::mount $::tcl::kitpath}]} {
    # A damaged index: the kit must not run with part of its files.
    puts stderr "Installer payload initialization failed. This is likely due to an incomplete or corrupt downloaded file."
    exit 1
}
set ::tcl_library $::tcl::kitpath/lib/tcl8.6
encoding dirs [list $::tcl_library/encoding]
set ::tcl_pkgPath [list $::tcl::kitpath/lib]
