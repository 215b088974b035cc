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
# Which interpreter goes into the shell, position-independent either way so
# the executable stays a PIE:
#   optimised    built from Debian's source of the installed version with
#                profile-guided and link-time optimisation (the release and
#                package builds), kept outside the build tree per version
#   debian-pic   Debian's libpython3.X-pic.a, built -fPIC without either: no
#                build of its own (the development build, and the sanitizer
#                build, whose own instrumentation stops at the interpreter)
set(CONNECTOR_PYTHON_ARCHIVE "debian-pic" CACHE STRING "The interpreter linked into the shell: optimised or debian-pic")
set_property(CACHE CONNECTOR_PYTHON_ARCHIVE PROPERTY STRINGS optimised debian-pic)
set(CONNECTOR_PYTHON_ARCHIVE_CACHE "" CACHE PATH
    "Where the optimised interpreter is kept between builds; empty: /var/cache/tollvane-connector-build as root, else ~/.cache/tollvane-connector-build")
set(CONNECTOR_PYTHON_ARCHIVE_JOBS "" CACHE STRING "Parallel jobs of the optimised interpreter's build; empty: every core")
set(CONNECTOR_PYTHON_PIC "${_py_libpl}/lib${CONNECTOR_PYTHON_NAME}-pic.a")
if(CONNECTOR_PYTHON_ARCHIVE STREQUAL "debian-pic")
  set(CONNECTOR_PYTHON_STATIC "${CONNECTOR_PYTHON_PIC}")
  if(NOT EXISTS "${CONNECTOR_PYTHON_STATIC}")
    message(FATAL_ERROR "${CONNECTOR_PYTHON_STATIC} not found; install lib${CONNECTOR_PYTHON_NAME}-dev")
  endif()
elseif(CONNECTOR_PYTHON_ARCHIVE STREQUAL "optimised")
  set(_archive_tool "${PROJECT_SOURCE_DIR}/tools/build-runtime-archive")
  set(_archive_args)
  if(CONNECTOR_PYTHON_ARCHIVE_CACHE)
    list(APPEND _archive_args --cache "${CONNECTOR_PYTHON_ARCHIVE_CACHE}")
  endif()
  # Here, not in the build: installed packages of two versions are an error
  # before anything is built.
  execute_process(COMMAND "${_archive_tool}" check ${_archive_args}
    OUTPUT_VARIABLE _archive_key ERROR_VARIABLE _archive_error RESULT_VARIABLE _archive_failed
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(_archive_failed)
    message(FATAL_ERROR "${_archive_error}\n(CONNECTOR_PYTHON_ARCHIVE=debian-pic links Debian's archive instead)")
  endif()
  string(REPLACE "\n" ";" _archive_key "${_archive_key}")
  list(GET _archive_key 0 CONNECTOR_PYTHON_ARCHIVE_KEY)
  list(GET _archive_key 1 _archive_kept)
  message(STATUS "The optimised interpreter: ${CONNECTOR_PYTHON_ARCHIVE_KEY}, kept in ${_archive_kept}")
  # A security update of the run time is a new Debian version: dpkg rewrites
  # the packages' file lists, which configures again with the new key.
  file(GLOB _dpkg_lists "/var/lib/dpkg/info/lib${CONNECTOR_PYTHON_NAME}-dev*.list"
    "/var/lib/dpkg/info/lib${CONNECTOR_PYTHON_NAME}-stdlib*.list")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_dpkg_lists} "${_archive_tool}")
  set(_key_file "${CMAKE_BINARY_DIR}/runtime/archive-key")
  file(CONFIGURE OUTPUT "${_key_file}" CONTENT "${CONNECTOR_PYTHON_ARCHIVE_KEY}\n")
  set(CONNECTOR_PYTHON_STATIC "${CMAKE_BINARY_DIR}/runtime/lib${CONNECTOR_PYTHON_NAME}-opt.o")
  if(CONNECTOR_PYTHON_ARCHIVE_JOBS)
    list(APPEND _archive_args --jobs "${CONNECTOR_PYTHON_ARCHIVE_JOBS}")
  endif()
  add_custom_command(
    OUTPUT "${CONNECTOR_PYTHON_STATIC}"
    COMMAND "${_archive_tool}" build "${CONNECTOR_PYTHON_STATIC}" ${_archive_args}
    DEPENDS "${_archive_tool}" "${_key_file}"
    COMMENT "The optimised interpreter ${CONNECTOR_PYTHON_ARCHIVE_KEY} (built once per version, then kept)"
    USES_TERMINAL)
  add_custom_target(connector_python_archive DEPENDS "${CONNECTOR_PYTHON_STATIC}")
else()
  message(FATAL_ERROR "CONNECTOR_PYTHON_ARCHIVE is optimised or debian-pic, not ${CONNECTOR_PYTHON_ARCHIVE}")
endif()
add_library(connector_python INTERFACE)
target_include_directories(connector_python INTERFACE ${Python_INCLUDE_DIRS})
# What the static library itself needs (Debian links pyexpat and zlib in).
target_link_libraries(connector_python INTERFACE "${CONNECTOR_PYTHON_STATIC}" expat z m util Threads::Threads
  ${CMAKE_DL_LIBS})
if(TARGET connector_python_archive)
  add_dependencies(connector_python connector_python_archive)
endif()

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
