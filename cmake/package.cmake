# The Debian package of an installation (cpack -G DEB in the build folder):
# varnex-wrap, its manual page, and the runtimes and base kits of every
# target the build has (VARNEX_TARGET_BUILDS). It depends on what varnex-wrap
# needs to run, as dpkg-shlibdeps finds it when the package is made
# (package_depends.cmake), and on nothing for the kits: a runtime copied
# into a kit needs only the C library of the machine the kit runs on, which
# may be of another processor.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnex)
set(CPACK_PACKAGE_VERSION ${VARNEX_VERSION})
set(CPACK_PACKAGE_CONTACT "varnex maintainers <varnex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-file Tcl application kits for Linux")
set(CPACK_PACKAGE_DESCRIPTION
  "varnex-wrap makes one executable of a Tcl application: a runtime with Tcl, \
a database of the application's files and Tcl's script library, which runs \
on a Linux machine with nothing but the C library. Kits can be made for \
x86_64, i386 and aarch64 machines, whichever runtimes the package carries.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Kits for another processor run on this machine through qemu-user,
# registered by qemu-user-binfmt.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS qemu-user-binfmt)
if(VARNEX_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VARNEX_DEBIAN_ARCH})
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package_depends.cmake
  CONTENT "set(VARNEX_PACKAGE_WRAP $<TARGET_FILE:varnex-wrap>)\ninclude(${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake)\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package_depends.cmake)
include(CPack)
