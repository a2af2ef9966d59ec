# The pin table (payloads/pins.txt): one row per embedded file.
#   qfh_pin_lookup(<table> <name> <size-var> <sha256-var>): the row of <name>; stops when
#     the table has no well-formed row for it.
#   qfh_pin_check(<table> <name> <file>): stops with a message unless <file> has the
#     pinned size and SHA-256 of <name>.

function(qfh_pin_lookup table name size_var sha_var)
  if(NOT EXISTS "${table}")
    message(FATAL_ERROR "pin table ${table} is missing")
  endif()
  file(STRINGS "${table}" rows)
  set(found "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT row MATCHES "^([^ \t]+)[ \t]+([0-9]+)[ \t]+([0-9a-f]+)([ \t].*)?$")
      message(FATAL_ERROR "pin table ${table}: malformed row: ${row}")
    endif()
    if(CMAKE_MATCH_1 STREQUAL name)
      if(NOT found STREQUAL "")
        message(FATAL_ERROR "pin table ${table}: ${name} has more than one row")
      endif()
      set(found "${CMAKE_MATCH_2};${CMAKE_MATCH_3}")
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "pin table ${table} has no row for ${name}")
  endif()
  list(GET found 0 size)
  list(GET found 1 sha256)
  string(LENGTH "${sha256}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "pin table ${table}: the SHA-256 of ${name} is not 64 hexadecimal characters")
  endif()
  set(${size_var} "${size}" PARENT_SCOPE)
  set(${sha_var} "${sha256}" PARENT_SCOPE)
endfunction()

function(qfh_pin_check table name file)
  qfh_pin_lookup("${table}" "${name}" pinned_size pinned_sha256)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "pinned payload ${name}: ${file} is missing")
  endif()
  file(SIZE "${file}" size)
  file(SHA256 "${file}" sha256)
  if(NOT size EQUAL pinned_size OR NOT sha256 STREQUAL pinned_sha256)
    message(FATAL_ERROR "pinned payload ${name}: ${file} does not match its pin, so it is not embedded.\n"
                        "  pinned: ${pinned_size} bytes, SHA-256 ${pinned_sha256}\n"
                        "  found:  ${size} bytes, SHA-256 ${sha256}\n"
                        "Use the file the pin names, or, when the payload is meant to change, "
                        "update its row in ${table}.")
  endif()
endfunction()
