# Stages the carried packages from Debian's python3-* packages.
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

function(connector_stage_carried dest)
  file(REMOVE_RECURSE "${dest}")
  file(MAKE_DIRECTORY "${dest}")
  foreach(pattern IN LISTS CONNECTOR_CARRIED_ENTRIES)
    file(GLOB found LIST_DIRECTORIES true "${CONNECTOR_CARRIED_SOURCE}/${pattern}")
    if(NOT found)
      message(FATAL_ERROR "carried package entry ${pattern} not found in ${CONNECTOR_CARRIED_SOURCE}; install Debian's python3-* packages (see README)")
    endif()
    foreach(entry IN LISTS found)
      file(COPY "${entry}" DESTINATION "${dest}" PATTERN "__pycache__" EXCLUDE)
    endforeach()
  endforeach()
endfunction()
