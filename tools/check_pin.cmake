# Checks one payload file against its row of the pin table and, when it matches,
# copies it to OUT (the copy the build embeds). Run with cmake -P:
#   -DPIN_TABLE=<payloads/pins.txt> -DNAME=<file name in the table> -DFILE=<file> [-DOUT=<copy>]
# A file that does not match stops with a message and a failure; OUT is then not written.
foreach(var PIN_TABLE NAME FILE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_pin.cmake: ${var} is required")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/pins.cmake)
qfh_pin_check("${PIN_TABLE}" "${NAME}" "${FILE}")
if(DEFINED OUT AND NOT OUT STREQUAL "")
  get_filename_component(out_dir "${OUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${out_dir}")
  file(COPY_FILE "${FILE}" "${OUT}.new")
  file(RENAME "${OUT}.new" "${OUT}")
endif()
