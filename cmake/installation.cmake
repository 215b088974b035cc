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
# What the desktop, the service manager, man and the shell's completion look
# for: in the system's own places when the build names them (the package:
# /usr), else in the installation.
if(CONNECTOR_SYSTEM_PREFIX)
  set(CONNECTOR_SHARE_DIR "${CONNECTOR_SYSTEM_PREFIX}/share")
  set(CONNECTOR_UNIT_DIR "${CONNECTOR_SYSTEM_PREFIX}/lib/systemd/user")
else()
  set(CONNECTOR_SHARE_DIR share)
  set(CONNECTOR_UNIT_DIR lib/systemd/user)
endif()
install(FILES README.md DESTINATION ${CONNECTOR_SHARE_DIR}/doc/tollvane-connector)
file(GLOB _docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES ${_docs} DESTINATION ${CONNECTOR_SHARE_DIR}/doc/tollvane-connector/docs)
install(FILES packaging/tollvane-connector.1 DESTINATION ${CONNECTOR_SHARE_DIR}/man/man1)
install(FILES packaging/tollvane-connector.bash-completion DESTINATION ${CONNECTOR_SHARE_DIR}/bash-completion/completions
  RENAME tollvane-connector)
install(FILES packaging/icons/tollvane-connector.svg DESTINATION ${CONNECTOR_SHARE_DIR}/icons/hicolor/scalable/apps)
foreach(size 48 128)
  install(FILES packaging/icons/tollvane-connector-${size}.png
    DESTINATION ${CONNECTOR_SHARE_DIR}/icons/hicolor/${size}x${size}/apps RENAME tollvane-connector.png)
endforeach()

configure_file(cmake/finish_installation.cmake.in "${CMAKE_BINARY_DIR}/finish_installation.cmake" @ONLY)
install(SCRIPT "${CMAKE_BINARY_DIR}/finish_installation.cmake")

# The Debian package, built by debhelper from a copy of the sources (its
# own build, with the packaging's prefix and flags), into <build>/packages.
set(CONNECTOR_DEB_COMPRESSION "xz" CACHE STRING "How the package's data is compressed (xz, zstd, gzip)")
add_custom_target(deb
  COMMAND "${CMAKE_COMMAND}" -E env "CONNECTOR_PYTHON_ARCHIVE=${CONNECTOR_PYTHON_ARCHIVE}"
    "CONNECTOR_PYTHON_ARCHIVE_CACHE=${CONNECTOR_PYTHON_ARCHIVE_CACHE}"
    "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/packaging/build-deb" "${CMAKE_BINARY_DIR}/packages"
    --compression "${CONNECTOR_DEB_COMPRESSION}"
  USES_TERMINAL)
