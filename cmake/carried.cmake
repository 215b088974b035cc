# The packages the shell carries, from Debian's python3-* packages: staged as
# sources into a directory of their own (so that the rest of the system's
# dist-packages stays off the search path) and laid out, compiled, where the
# run time finds them. A build step, remade when its script changes.
set(CONNECTOR_CARRIED_SOURCE "/usr/lib/python3/dist-packages" CACHE PATH
    "Where Debian installs the packages the shell carries")
set(CONNECTOR_CARRIED_ENTRIES
  filelock filelock-*.dist-info
  packaging packaging-*.dist-info
  typing_extensions.py typing_extensions-*.dist-info
  importlib_metadata importlib_metadata-*.dist-info
  zipp.py zipp-*.dist-info
  more_itertools more_itertools-*.egg-info
  pip pip-*.dist-info
  setuptools setuptools-*.egg-info pkg_resources _distutils_hack)

set(_carried_found)
foreach(pattern IN LISTS CONNECTOR_CARRIED_ENTRIES)
  file(GLOB found LIST_DIRECTORIES true "${CONNECTOR_CARRIED_SOURCE}/${pattern}")
  if(NOT found)
    message(FATAL_ERROR "carried package entry ${pattern} not found in ${CONNECTOR_CARRIED_SOURCE}; install Debian's python3-* packages (see README)")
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
