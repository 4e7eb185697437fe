# Read by cpack when it makes the Debian package (see package.cmake): the
# package depends on the libraries that varnex-wrap (VARNEX_PACKAGE_WRAP)
# links to, as dpkg-shlibdeps names their packages; the runtimes and kits
# add nothing.
if(CPACK_GENERATOR STREQUAL DEB)
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT DPKG_SHLIBDEPS)
    message(FATAL_ERROR "making the Debian package needs dpkg-shlibdeps (Debian's dpkg-dev)")
  endif()
  # dpkg-shlibdeps reads a debian/control; one naming the package will do.
  set(scratch ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
  file(REMOVE_RECURSE ${scratch})
  file(WRITE ${scratch}/debian/control "Source: varnex\n\nPackage: varnex\nArchitecture: any\n")
  execute_process(COMMAND ${DPKG_SHLIBDEPS} -O -e${VARNEX_PACKAGE_WRAP}
    WORKING_DIRECTORY ${scratch} OUTPUT_VARIABLE depends ERROR_VARIABLE warnings RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${scratch})
  if(NOT status EQUAL 0 OR NOT depends MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${VARNEX_PACKAGE_WRAP}: ${warnings}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
