# The encodings package and the codecs every start loads, frozen into the
# shell from the standard library it is laid out with (the run time does not
# freeze them): generated/frozen_modules.inc, remade when a source changes.
set(CONNECTOR_FROZEN_MODULES encodings/ encodings.aliases encodings.utf_8)

function(connector_freeze_modules stdlib)
  set(sources "")
  foreach(name IN LISTS CONNECTOR_FROZEN_MODULES)
    string(REPLACE "." "/" file "${name}")
    string(REGEX REPLACE "/$" "/__init__" file "${file}")
    list(APPEND sources "${stdlib}/${file}.py")
  endforeach()
  add_custom_command(
    OUTPUT "${CONNECTOR_GENERATED}/frozen_modules.inc"
    COMMAND "${Python_EXECUTABLE}" -I -S "${PROJECT_SOURCE_DIR}/cmake/freeze_modules.py"
      "${CONNECTOR_GENERATED}/frozen_modules.inc" "${stdlib}" ${CONNECTOR_FROZEN_MODULES}
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/freeze_modules.py" ${sources}
    COMMENT "Freezing the start's codecs")
endfunction()
