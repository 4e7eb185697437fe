// Places the bytes of TclVFS's shared library (the file named by
// VARNEX_VFS_LIBRARY_FILE at build time) into the read-only data of the
// executable, between varnex_vfs_image_begin and varnex_vfs_image_end.
asm(".pushsection .rodata.varnex_vfs_image,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl varnex_vfs_image_begin\n"
    ".hidden varnex_vfs_image_begin\n"
    "varnex_vfs_image_begin:\n"
    ".incbin \"" VARNEX_VFS_LIBRARY_FILE
    "\"\n"
    ".globl varnex_vfs_image_end\n"
    ".hidden varnex_vfs_image_end\n"
    "varnex_vfs_image_end:\n"
    ".popsection\n");
