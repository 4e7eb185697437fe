# The Tcl and Tk C API that a runtime exports, as libtcl8.6.so and
# libtk8.6.so export it: extensions linked against those libraries that call
# Tcl directly instead of through stubs (Debian's Expect) find it in the
# runtime, which holds Tcl and Tk linked in. Only the public API goes out
# (names beginning with Tcl_, Tk_ or Ttk_), not Tcl's internal functions
# nor anything of the runtime's own.
#
# Run as a script (cmake -P) it writes the linker's dynamic list:
#   -DOUTPUT=FILE -DREADELF=PROGRAM "-DLIBRARIES=LIB;..."
if(CMAKE_SCRIPT_MODE_FILE)
  set(names)
  foreach(library IN LISTS LIBRARIES)
    execute_process(COMMAND ${READELF} --dyn-syms --wide ${library}
      OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${READELF} could not read the symbols of ${library}")
    endif()
    string(REPLACE "\n" ";" lines "${symbols}")
    foreach(line IN LISTS lines)
      # Num: Value Size Type Bind Vis Ndx Name
      if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +(FUNC|OBJECT) +(GLOBAL|WEAK) +[A-Z]+ +[0-9]+ +((Tcl|Tk|Ttk)_[A-Za-z0-9_]+)")
        list(APPEND names ${CMAKE_MATCH_3})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(LENGTH names count)
  if(count LESS 500)
    message(FATAL_ERROR "only ${count} API functions found in ${LIBRARIES}")
  endif()
  list(JOIN names ";\n  " body)
  file(WRITE ${OUTPUT}.new "{\n  ${body};\n};\n")
  file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.new)
  return()
endif()

find_library(TCL_SHARED_LIBRARY NAMES libtcl8.6.so REQUIRED)
set(VARNEX_EXPORTED_API_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
if(NOT CMAKE_READELF)
  find_program(CMAKE_READELF readelf REQUIRED)
endif()

# Exports from target the public API of the shared libraries named after it.
function(varnex_export_api target)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${target}.api)
  add_custom_command(
    OUTPUT ${list}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${list} -DREADELF=${CMAKE_READELF} "-DLIBRARIES=${ARGN}"
      -P ${VARNEX_EXPORTED_API_SCRIPT}
    DEPENDS ${ARGN} ${VARNEX_EXPORTED_API_SCRIPT}
    COMMENT "Listing the API that ${target} exports"
    VERBATIM)
  add_custom_target(${target}_api DEPENDS ${list})
  add_dependencies(${target} ${target}_api)
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${list})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()
