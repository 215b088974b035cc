# Standard-library modules frozen into the shell from the library it is laid
# out with (the run time freezes none of them): generated/frozen_modules.inc,
# remade when a source changes. A frozen module is found without a walk of
# sys.path and read without a file: about 0.2 M instructions each. Frozen:
# the encodings package and the codecs every start loads, and what the
# reference tree's status, run and app load before they answer, listen or
# show their window; no more, since every entry costs each import's look-up
# in the table, and each module its bytes in memory.
set(CONNECTOR_FROZEN_MODULES
  encodings/ encodings.aliases encodings.utf_8 encodings.utf_8_sig encodings.idna stringprep
  _weakrefset collections/ collections.abc contextlib copyreg enum functools keyword operator reprlib types
  warnings weakref
  re/ re._casefix re._compiler re._constants re._parser
  json/ json.decoder json.encoder json.scanner
  socket selectors signal ipaddress hashlib hmac
  logging/ linecache string textwrap threading token tokenize traceback
  heapq queue struct ctypes/ ctypes._endian
  tkinter/ tkinter.constants tkinter.font tkinter.ttk)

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
