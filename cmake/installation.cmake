# `cmake --install` lays out a whole installation: the shell, the run time it
# embeds, the bootstrap tree, the environment file, the service unit and the
# desktop entry. The shell looks for its bootstrap tree at the built-in
# prefix only, so that is where an installation goes unless told otherwise.
# (A build directory configured before this rule came in has CMake's own
# default cached; it is treated as not chosen.)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{CONNECTOR_INSTALL_PREFIX_CHECKED} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX "${CONNECTOR_LINUX_PREFIX}" CACHE PATH "Install prefix" FORCE)
endif()
set(CONNECTOR_INSTALL_PREFIX_CHECKED ON CACHE INTERNAL "")

set(CONNECTOR_BOOTSTRAP_TREE "${PROJECT_SOURCE_DIR}/examples/code-tree/connector" CACHE PATH
    "The code tree installed as the bootstrap tree")
if(NOT EXISTS "${CONNECTOR_BOOTSTRAP_TREE}/VERSION")
  message(FATAL_ERROR "${CONNECTOR_BOOTSTRAP_TREE} has no VERSION file")
endif()

install(TARGETS tollvane-connector RUNTIME DESTINATION bin)
connector_install_runtime()
install(DIRECTORY "${CONNECTOR_BOOTSTRAP_TREE}/" DESTINATION connector
  PATTERN "__pycache__" EXCLUDE)
# Where the shell's tree looks for it (CONNECTOR_CONFIG_DIR, absolute, or in
# the installation itself).
if(CONNECTOR_CONFIG_DIR)
  install(FILES packaging/connector.env DESTINATION "${CONNECTOR_CONFIG_DIR}")
else()
  install(FILES packaging/connector.env DESTINATION .)
endif()
install(FILES README.md DESTINATION share/doc/tollvane-connector)
install(FILES packaging/tollvane-connector.1 DESTINATION share/man/man1)
install(FILES packaging/icons/tollvane-connector.svg DESTINATION share/icons/hicolor/scalable/apps)
foreach(size 48 128)
  install(FILES packaging/icons/tollvane-connector-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
    RENAME tollvane-connector.png)
endforeach()

configure_file(cmake/finish_installation.cmake.in "${CMAKE_BINARY_DIR}/finish_installation.cmake" @ONLY)
install(SCRIPT "${CMAKE_BINARY_DIR}/finish_installation.cmake")

# The Debian package, built by debhelper from a copy of the sources (its
# own build, with the packaging's prefix and flags), into <build>/packages.
set(CONNECTOR_DEB_COMPRESSION "xz" CACHE STRING "How the package's data is compressed (xz, zstd, gzip)")
add_custom_target(deb
  COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/packaging/build-deb" "${CMAKE_BINARY_DIR}/packages"
    --compression "${CONNECTOR_DEB_COMPRESSION}"
  USES_TERMINAL)
