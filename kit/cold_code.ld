/* The runtime's code that no start-up runs, placed after the rest. Every
 * page of code a process touches counts in its resident memory, and the
 * kernel maps a file's pages in blocks of 64 KB around each one touched, so
 * start-up code lying among code that never runs there makes whole blocks
 * resident. Listed here are the objects of which a kit running a hello
 * script runs nothing (found with callgrind): first those that a kit
 * loading ten script packages runs (big numbers, regular expressions,
 * inflating), then those it does not either. Only their .text moves, into
 * an output section of its own in the same segment. An object missing from
 * the link matches nothing; one listed that runs after all costs a block.
 */
SECTIONS
{
  .text.cold :
  {
    /* Run by package-loading applications. */
    *libtcl8.6.a:bn_*.o(.text)
    *libtcl8.6.a:reg*.o(.text) *libtcl8.6.a:tclRegexp.o(.text)
    *libtcl8.6.a:tclDisassemble.o(.text) *libtcl8.6.a:tclPosixStr.o(.text)
    *libz.a:inflate.o(.text) *libz.a:inffast.o(.text) *libz.a:inftrees.o(.text) *libz.a:adler32.o(.text)

    /* Run by neither. */
    *libtcl8.6.a:tclAssembly.o(.text) *libtcl8.6.a:tclDate.o(.text) *libtcl8.6.a:tclFCmd.o(.text)
    *libtcl8.6.a:tclHistory.o(.text) *libtcl8.6.a:tclIOGT.o(.text) *libtcl8.6.a:tclIORTrans.o(.text)
    *libtcl8.6.a:tclIOSock.o(.text) *libtcl8.6.a:tclLoadDl.o(.text) *libtcl8.6.a:tclOOBasic.o(.text)
    *libtcl8.6.a:tclOOCall.o(.text) *libtcl8.6.a:tclPanic.o(.text) *libtcl8.6.a:tclPipe.o(.text)
    *libtcl8.6.a:tclScan.o(.text) *libtcl8.6.a:tclUnixEvent.o(.text) *libtcl8.6.a:tclUnixTime.o(.text)
    *libz.a:deflate.o(.text) *libz.a:trees.o(.text)
    *libvarnex_mk.a:derived.cpp.o(.text) *libvarnex_mk.a:derived_hash.cpp.o(.text)
    *libvarnex_mk.a:derived_index.cpp.o(.text) *libvarnex_mk.a:sort.cpp.o(.text)
    *libvarnex_mk.a:aside.cpp.o(.text)
    *libvarnex_mk4tcl.a:view_object.cpp.o(.text) *libvarnex_mk4tcl.a:view_ops.cpp.o(.text)
    *libvarnex_mk4tcl.a:view_cmd.cpp.o(.text) *libvarnex_mk4tcl.a:channel.cpp.o(.text)
    *libvarnex_rechan.a:rechan.cpp.o(.text) *libvarnex_vfs.a:vfs_package.cpp.o(.text)
    *libvarnex_memory_library.a:memory_library.cpp.o(.text) *libvarnex_zlib.a:output_size.cpp.o(.text)
    *libvarnex_kitfs.a:kit_library.cpp.o(.text)
    *libvarnex_kit.a:kit_signature.cpp.o(.text) *libvarnex_trust.a:*.o(.text) *libsodium.a:*(.text)
    *libstdc++.a:cp-demangle.o(.text)
    *libgcc_eh.a:unwind-dw2.o(.text) *libgcc_eh.a:unwind-dw2-fde-dip.o(.text)
  }
}
INSERT AFTER .text;
