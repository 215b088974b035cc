# The packages the shell carries, from Debian's python3-* packages: staged as
# sources into a directory of their own (so that the rest of the system's
# dist-packages stays off the search path) and laid out, compiled, where the
# run time finds them. A build step, remade when its script changes.
set(CONNECTOR_CARRIED_SOURCE "/usr/lib/python3/dist-packages" CACHE PATH
    "Where Debian installs the packages the shell carries")
set(_carried_list "${PROJECT_SOURCE_DIR}/cmake/carried-packages.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_carried_list}")
file(STRINGS "${_carried_list}" _carried_lines REGEX "^[^#]")
set(CONNECTOR_CARRIED_ENTRIES)
foreach(line IN LISTS _carried_lines)
  separate_arguments(words UNIX_COMMAND "${line}")
  list(POP_FRONT words debian_package)
  list(APPEND CONNECTOR_CARRIED_ENTRIES ${words})
endforeach()

set(_carried_found)
foreach(pattern IN LISTS CONNECTOR_CARRIED_ENTRIES)
  file(GLOB found LIST_DIRECTORIES true "${CONNECTOR_CARRIED_SOURCE}/${pattern}")
  if(NOT found)
    message(FATAL_ERROR "carried package entry ${pattern} not found in ${CONNECTOR_CARRIED_SOURCE}; install the Debian packages of cmake/carried-packages.txt (tools/setup does)")
  endif()
  list(APPEND _carried_found ${found})
endforeach()

set(_carried_stamp "${CMAKE_BINARY_DIR}/carried.stamp")
add_custom_command(
  OUTPUT "${_carried_stamp}"
  COMMAND "${Python_EXECUTABLE}" -I -S "${PROJECT_SOURCE_DIR}/cmake/lay_out_carried.py"
    "${CONNECTOR_CARRIED_DIR}" "${CONNECTOR_CARRIED_RUNTIME}" ${_carried_found}
  COMMAND "${CMAKE_COMMAND}" -E touch "${_carried_stamp}"
  DEPENDS cmake/lay_out_carried.py ${_carried_found}
  COMMENT "Laying out the carried packages")
add_custom_target(carried DEPENDS "${_carried_stamp}")
