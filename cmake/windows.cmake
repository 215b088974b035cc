# The Windows build that can be made on this machine. No Windows build of the
# interpreter is available here, so:
#  - the placement layer (locations, version ordering, the search-path
#    choice, the adoption with its copy, removals, rename and lock) and its
#    tests are built and run under Wine;
#  - the run-time layer and the process entry are compiled, not linked,
#    against CPython 3.11's own headers with a Windows pyconfig.h.
set(gen "${CONNECTOR_GENERATED}")
set(python_headers "${gen}/python3.11")
file(COPY "/usr/include/python3.11/" DESTINATION "${python_headers}")
file(COPY_FILE "${PROJECT_SOURCE_DIR}/cmake/windows/pyconfig.h" "${python_headers}/pyconfig.h")
# Compiled only, so the codecs come from this machine's library: their
# sources are the same on every system.
connector_freeze_modules("/usr/lib/python3.11")
add_library(connector_runtime_compiled OBJECT
  "${gen}/frozen_modules.inc"
  src/runtime/interpreter.cc
  src/runtime/object.cc
  src/runtime/chardb.cc
  src/search_path.cc
  src/frozen_main.cc
)
target_include_directories(connector_runtime_compiled PRIVATE src "${gen}" "${python_headers}")
connector_warnings(connector_runtime_compiled)
target_compile_definitions(connector_runtime_compiled PRIVATE Py_NO_ENABLE_SHARED)

if(CONNECTOR_BUILD_TESTS)
  enable_testing()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  add_executable(windows_tests
    tests/windows/main.cc
    tests/windows/support.cc
    tests/windows/ansi_text.cc
    tests/windows/fs_test.cc
    tests/windows/places_test.cc
    src/placement/locations_test.cc
  )
  target_link_libraries(windows_tests PRIVATE connector_placement gtest)
  target_include_directories(windows_tests PRIVATE src)
  connector_warnings(windows_tests)
  target_link_options(windows_tests PRIVATE -static -municode)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME windows.placement COMMAND windows_tests)
    set_tests_properties(windows.placement PROPERTIES
      LABELS windows TIMEOUT 600
      ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
  endif()
endif()
