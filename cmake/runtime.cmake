# The run time the shell embeds: Debian's CPython, linked in statically,
# with its library laid out beside the executable as
#   <root>/bin/tollvane-connector
#   <root>/lib/python3.X             standard library, lib-dynload inside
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

# The run time's version is find_package's: its library directory, its
# static library and its Debian packages are named after it.
set(CONNECTOR_PYTHON_NAME "python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")
# The position-independent static library, so the executable stays a PIE.
set(CONNECTOR_PYTHON_STATIC "${_py_libpl}/lib${CONNECTOR_PYTHON_NAME}-pic.a" CACHE FILEPATH
    "Static CPython library linked into the shell")
if(NOT EXISTS "${CONNECTOR_PYTHON_STATIC}")
  message(FATAL_ERROR "${CONNECTOR_PYTHON_STATIC} not found; install lib${CONNECTOR_PYTHON_NAME}-dev")
endif()
add_library(connector_python INTERFACE)
target_include_directories(connector_python INTERFACE ${Python_INCLUDE_DIRS})
# What the static library itself needs (Debian links pyexpat and zlib in).
target_link_libraries(connector_python INTERFACE "${CONNECTOR_PYTHON_STATIC}" expat z m util Threads::Threads
  ${CMAKE_DL_LIBS})

set(CONNECTOR_TCLTK_SCRIPTS "/usr/share/tcltk" CACHE PATH "Where Debian keeps the Tcl/Tk 8.6 scripts")

# Tkinter's extension; the Tcl/Tk libraries it loads are found as the
# loader resolves them when the installation is laid out.
file(GLOB _tkinter_module "${CONNECTOR_PYTHON_DYNLOAD}/_tkinter.*.so")
if(NOT _tkinter_module)
  message(FATAL_ERROR "tkinter's extension not found in ${CONNECTOR_PYTHON_DYNLOAD}; install python3-tk")
endif()
set(CONNECTOR_TKINTER_MODULE "${_tkinter_module}")

# Build tree: the system's standard library under the same relative name.
set(CONNECTOR_STAGE_DIR "${CMAKE_BINARY_DIR}/stage")
set(CONNECTOR_CARRIED_DIR "${CMAKE_BINARY_DIR}/carried")
set(CONNECTOR_CARRIED_RUNTIME "${CONNECTOR_STAGE_DIR}/lib/carried")
file(MAKE_DIRECTORY "${CONNECTOR_STAGE_DIR}/bin" "${CONNECTOR_STAGE_DIR}/lib")
file(CREATE_LINK "${CONNECTOR_PYTHON_STDLIB}" "${CONNECTOR_STAGE_DIR}/lib/${CONNECTOR_PYTHON_NAME}" SYMBOLIC)

# Left out of an installation: the build's own files, tests, tools for
# developers (2to3, help()'s topic texts), and Debian's hooks and markers that
# belong to the system's interpreter.
set(CONNECTOR_STDLIB_EXCLUDES
  PATTERN "lib2to3" EXCLUDE
  PATTERN "pydoc_data" EXCLUDE
  PATTERN "__pycache__" EXCLUDE
  PATTERN "config-${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}-*" EXCLUDE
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
  install(DIRECTORY "${CONNECTOR_PYTHON_STDLIB}/" DESTINATION lib/${CONNECTOR_PYTHON_NAME}
    USE_SOURCE_PERMISSIONS ${CONNECTOR_STDLIB_EXCLUDES})
  install(DIRECTORY "${CONNECTOR_CARRIED_RUNTIME}" DESTINATION lib)
  install(CODE "set(CONNECTOR_TKINTER_MODULE \"${CONNECTOR_TKINTER_MODULE}\")")
  install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/install_tcltk.cmake")
  install(DIRECTORY "${CONNECTOR_TCLTK_SCRIPTS}/tcl8.6" "${CONNECTOR_TCLTK_SCRIPTS}/tk8.6"
    DESTINATION lib PATTERN "*.c" EXCLUDE)
endfunction()
