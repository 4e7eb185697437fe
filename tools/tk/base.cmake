# The graphical base kit, varnexwish: the base payload plus Tk's script
# library (with the ttk themes and message catalogs) as lib/tk8.6 beside
# Tcl's, on the runtime with Tk linked in. Tk's logo images, which no script
# of the library uses, and its C sample are left out.
find_path(TK_SCRIPT_LIBRARY tk.tcl PATHS /usr/share/tcltk/tk8.6 NO_DEFAULT_PATH REQUIRED)
find_path(TK_INCLUDE_DIR tk.h PATHS /usr/include/tcl8.6 NO_DEFAULT_PATH REQUIRED)
file(STRINGS ${TK_INCLUDE_DIR}/tk.h tk_patch_line REGEX "^#define TK_PATCH_LEVEL")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TK_PATCH_LEVEL "${tk_patch_line}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tk/pkgIndex.tcl.in ${CMAKE_BINARY_DIR}/tk-pkgIndex.tcl @ONLY)

set(base_tk_dir ${CMAKE_BINARY_DIR}/base-tk)
set(base_tk_stamp ${CMAKE_BINARY_DIR}/base-tk.stamp)
add_custom_command(
  OUTPUT ${base_tk_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${base_tk_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${base_dir} ${base_tk_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TK_SCRIPT_LIBRARY} ${base_tk_dir}/lib/tk8.6
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${base_tk_dir}/lib/tk8.6/images ${base_tk_dir}/lib/tk8.6/tkAppInit.c
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/tk-pkgIndex.tcl ${base_tk_dir}/lib/tk8.6/pkgIndex.tcl
  COMMAND ${CMAKE_COMMAND} -E touch ${base_tk_stamp}
  DEPENDS ${base_stamp} ${CMAKE_BINARY_DIR}/tk-pkgIndex.tcl
  COMMENT "Assembling the graphical base payload"
  VERBATIM)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/varnexwish
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:varnex-wrap> ${base_tk_dir} -o ${CMAKE_BINARY_DIR}/varnexwish --runtime $<TARGET_FILE:varnex-tk>
          ${base_uncompressed}
  DEPENDS varnex-tk varnex-wrap ${base_tk_stamp}
  COMMENT "Wrapping varnexwish"
  VERBATIM)
add_custom_target(base_kit_tk ALL DEPENDS ${CMAKE_BINARY_DIR}/varnexwish)
add_dependencies(base_kit_tk base_payload)
