# The filesystem bridge inside a varnex kit: its native part is built into
# the runtime (load {} vfs; the interpreter that mounted the kit has it
# already), its scripts are the package's own.
package ifneeded vfs 1.4.2 [list apply {{dir} {
    if {[namespace which ::vfs::filesystem] eq ""} {
        load {} vfs
    } else {
        package provide vfs 1.4.2
    }
    source [file join $dir vfsUtils.tcl]
    source [file join $dir vfslib.tcl]
}} $dir]
package ifneeded vfs::mk4 1.10.1 [list source [file join $dir mk4vfs.tcl]]
package ifneeded vfs::zip 1.0.4 [list source [file join $dir zipvfs.tcl]]
package ifneeded vfs::tar 0.91 [list source [file join $dir tarvfs.tcl]]
