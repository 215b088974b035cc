# Run by `cmake --install`: the Tcl/Tk libraries that tkinter's extension
# loads (Tcl, Tk, BLT), as the dynamic loader resolves them on this system,
# copied into the installation's lib under the names the extension asks
# for, where the shell's RPATH finds them first.
file(GET_RUNTIME_DEPENDENCIES
  LIBRARIES "${CONNECTOR_TKINTER_MODULE}"
  RESOLVED_DEPENDENCIES_VAR _found
  UNRESOLVED_DEPENDENCIES_VAR _missing
  PRE_INCLUDE_REGEXES "^libtcl8\\.6" "^libtk8\\.6" "^libBLT"
  PRE_EXCLUDE_REGEXES ".*")
if(_missing)
  message(FATAL_ERROR "libraries of ${CONNECTOR_TKINTER_MODULE} not found: ${_missing}")
endif()
set(_lib "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib")
set(_names)
foreach(_path IN LISTS _found)
  get_filename_component(_name "${_path}" NAME)
  file(REAL_PATH "${_path}" _real)
  message(STATUS "Installing: ${_lib}/${_name}")
  file(MAKE_DIRECTORY "${_lib}")
  file(COPY_FILE "${_real}" "${_lib}/${_name}")
  file(CHMOD "${_lib}/${_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND _names "${_name}")
endforeach()
if(NOT _names MATCHES "libtcl8\\.6" OR NOT _names MATCHES "libtk8\\.6")
  message(FATAL_ERROR "Tcl/Tk 8.6 not among the libraries of ${CONNECTOR_TKINTER_MODULE}: ${_found}")
endif()
