# The run time the shell embeds: Debian's CPython 3.11, linked in statically,
# with its library laid out beside the executable as
#   <root>/bin/tollvane-connector
#   <root>/lib/python3.11            standard library, lib-dynload inside
#   <root>/lib/carried               the carried packages, compiled
#   <root>/lib/libtcl8.6.so ...      Tcl/Tk, found through the executable's RPATH
#   <root>/lib/tcl8.6, lib/tk8.6     their scripts, which Tcl finds beside the executable
# The build tree has the same shape, with the standard library linked in
# from the system, so both run the same way.

execute_process(
  COMMAND "${Python_EXECUTABLE}" -I -S -c
    "import sysconfig; print(sysconfig.get_path('stdlib')); print(sysconfig.get_config_var('DESTSHARED')); print(sysconfig.get_config_var('LIBPL'))"
  OUTPUT_VARIABLE _py_paths OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _py_paths "${_py_paths}")
list(GET _py_paths 0 CONNECTOR_PYTHON_STDLIB)
list(GET _py_paths 1 CONNECTOR_PYTHON_DYNLOAD)
list(GET _py_paths 2 _py_libpl)

# The position-independent static library, so the executable stays a PIE.
set(CONNECTOR_PYTHON_STATIC "${_py_libpl}/libpython3.11-pic.a" CACHE FILEPATH
    "Static CPython library linked into the shell")
if(NOT EXISTS "${CONNECTOR_PYTHON_STATIC}")
  message(FATAL_ERROR "${CONNECTOR_PYTHON_STATIC} not found; install libpython3.11-dev")
endif()
add_library(connector_python INTERFACE)
target_include_directories(connector_python INTERFACE ${Python_INCLUDE_DIRS})
# What the static library itself needs (Debian links pyexpat and zlib in).
target_link_libraries(connector_python INTERFACE "${CONNECTOR_PYTHON_STATIC}" expat z m util Threads::Threads
  ${CMAKE_DL_LIBS})

set(CONNECTOR_TCLTK_SCRIPTS "/usr/share/tcltk" CACHE PATH "Where Debian keeps the Tcl/Tk 8.6 scripts")

# Tcl/Tk libraries that tkinter's extension loads, as the loader resolves them.
file(GLOB _tkinter_module "${CONNECTOR_PYTHON_DYNLOAD}/_tkinter.*.so")
if(NOT _tkinter_module)
  message(FATAL_ERROR "tkinter's extension not found in ${CONNECTOR_PYTHON_DYNLOAD}; install python3-tk")
endif()
execute_process(COMMAND ldd ${_tkinter_module} OUTPUT_VARIABLE _ldd COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "lib(tcl8\\.6|tk8\\.6|BLT[^ ]*)\\.so[^ ]* => [^ ]+" _tk_lines "${_ldd}")
set(CONNECTOR_TCLTK_LIBRARIES "")
foreach(line IN LISTS _tk_lines)
  string(REGEX REPLACE " => .*" "" soname "${line}")
  string(REGEX REPLACE ".* => " "" where "${line}")
  get_filename_component(where "${where}" REALPATH)
  list(APPEND CONNECTOR_TCLTK_LIBRARIES "${soname}=${where}")
endforeach()
set(CONNECTOR_TCLTK_LIBRARIES "${CONNECTOR_TCLTK_LIBRARIES}" CACHE INTERNAL "soname=path of the bundled Tcl/Tk libraries")
list(LENGTH CONNECTOR_TCLTK_LIBRARIES _n)
if(_n LESS 2)
  message(FATAL_ERROR "Tcl/Tk 8.6 libraries not found for ${_tkinter_module}: ${_ldd}")
endif()

# Build tree: the system's standard library under the same relative name.
set(CONNECTOR_STAGE_DIR "${CMAKE_BINARY_DIR}/stage")
set(CONNECTOR_CARRIED_DIR "${CMAKE_BINARY_DIR}/carried")
set(CONNECTOR_CARRIED_RUNTIME "${CONNECTOR_STAGE_DIR}/lib/carried")
file(MAKE_DIRECTORY "${CONNECTOR_STAGE_DIR}/bin" "${CONNECTOR_STAGE_DIR}/lib")
file(CREATE_LINK "${CONNECTOR_PYTHON_STDLIB}" "${CONNECTOR_STAGE_DIR}/lib/python3.11" SYMBOLIC)

# Left out of an installation: the build's own files, tests, tools for
# developers (2to3, help()'s topic texts), and Debian's hooks and markers that
# belong to the system's interpreter.
set(CONNECTOR_STDLIB_EXCLUDES
  PATTERN "lib2to3" EXCLUDE
  PATTERN "pydoc_data" EXCLUDE
  PATTERN "__pycache__" EXCLUDE
  PATTERN "config-3.11-*" EXCLUDE
  PATTERN "test" EXCLUDE
  PATTERN "tests" EXCLUDE
  PATTERN "idle_test" EXCLUDE
  PATTERN "idlelib" EXCLUDE
  PATTERN "turtledemo" EXCLUDE
  PATTERN "ensurepip" EXCLUDE
  PATTERN "site-packages" EXCLUDE
  PATTERN "dist-packages" EXCLUDE
  PATTERN "sitecustomize.py" EXCLUDE
  PATTERN "EXTERNALLY-MANAGED" EXCLUDE
  PATTERN "_test*.so" EXCLUDE
  PATTERN "_ctypes_test*.so" EXCLUDE
  PATTERN "_xxtestfuzz*.so" EXCLUDE
  PATTERN "xxlimited*.so" EXCLUDE)

function(connector_install_runtime)
  install(DIRECTORY "${CONNECTOR_PYTHON_STDLIB}/" DESTINATION lib/python3.11
    USE_SOURCE_PERMISSIONS ${CONNECTOR_STDLIB_EXCLUDES})
  install(DIRECTORY "${CONNECTOR_CARRIED_RUNTIME}" DESTINATION lib)
  foreach(entry IN LISTS CONNECTOR_TCLTK_LIBRARIES)
    string(REGEX REPLACE "=.*" "" soname "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" where "${entry}")
    install(FILES "${where}" DESTINATION lib RENAME "${soname}"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  install(DIRECTORY "${CONNECTOR_TCLTK_SCRIPTS}/tcl8.6" "${CONNECTOR_TCLTK_SCRIPTS}/tk8.6"
    DESTINATION lib PATTERN "*.c" EXCLUDE)
endfunction()
