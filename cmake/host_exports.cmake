# On Windows each host library exports exactly the C services its headers
# declare, through a module-definition file made from those headers, and none
# of its internal C++ functions (which the linker would export by default).
#   psd_host_exports(TARGET PREFIX HEADER...)
# exports every function named PREFIX... that the headers declare at the
# start of a line.
function(psd_host_exports target prefix)
  if(NOT WIN32)
    return()
  endif()
  set(names "")
  foreach(header IN LISTS ARGN)
    file(STRINGS ${header} lines REGEX "^[A-Za-z_][A-Za-z0-9_ *&:<>]*[ *&]${prefix}[A-Z][A-Za-z0-9]*\\(")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "[ *&](${prefix}[A-Z][A-Za-z0-9]*)\\(" match "${line}")
      list(APPEND names ${CMAKE_MATCH_1})
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(JOIN names "\n  " exports)
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${target}.dll\nEXPORTS\n  ${exports}\n" @ONLY)
  target_sources(${target} PRIVATE ${def})
endfunction()
