# Pinned payloads: the Blender archive and binary digests, the archive URL, and the
# two X11 libraries the runtime needs (taken from Debian's libsm6 and libice6 and
# embedded only when they match their rows of payloads/pins.txt).
#
# release: QFH_BLENDER_ARCHIVE_SHA256 and QFH_BLENDER_BINARY_SHA256 must be given;
#          they cannot be known on a build machine and are never invented.
# dev:     the pins are those of the fixture runtime the build makes
#          (tests/standins/blender/), computed when it is built.

set(QFH_BLENDER_ARCHIVE_URL "" CACHE STRING
    "Download URL of blender-4.1.1-linux-x64.tar.xz (empty: the kind's default)")
set(QFH_BLENDER_ARCHIVE_SHA256 "" CACHE STRING "SHA-256 of the official Blender 4.1.1 Linux x64 archive")
set(QFH_BLENDER_BINARY_SHA256 "" CACHE STRING "SHA-256 of the blender binary in that archive")
set(QFH_LIBSM_FILE "" CACHE FILEPATH "libSM.so.6.0.1 as Debian's libsm6 installs it")
set(QFH_LIBICE_FILE "" CACHE FILEPATH "libICE.so.6.3.0 as Debian's libice6 installs it")

set(QFH_PIN_TABLE ${CMAKE_CURRENT_LIST_DIR}/../payloads/pins.txt)
cmake_path(NORMAL_PATH QFH_PIN_TABLE)
include(${CMAKE_CURRENT_LIST_DIR}/../tools/pins.cmake)

foreach(_lib SM ICE)
  if(_lib STREQUAL "SM")
    set(_name libSM.so.6.0.1)
    set(_package libsm6)
  else()
    set(_name libICE.so.6.3.0)
    set(_package libice6)
  endif()
  if(QFH_LIB${_lib}_FILE STREQUAL "")
    find_file(_found_${_lib} ${_name}
      PATHS /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib64 /usr/lib
      NO_DEFAULT_PATH NO_CACHE)
    if(NOT _found_${_lib})
      message(FATAL_ERROR "${_name} not found: install the Debian package ${_package} (./run setup), "
                          "or pass -DQFH_LIB${_lib}_FILE=<path of ${_name}>")
    endif()
    set(QFH_LIB${_lib}_FILE "${_found_${_lib}}" CACHE FILEPATH "${_name} as Debian's ${_package} installs it" FORCE)
  elseif(NOT EXISTS "${QFH_LIB${_lib}_FILE}")
    message(FATAL_ERROR "QFH_LIB${_lib}_FILE names a missing file: ${QFH_LIB${_lib}_FILE}")
  endif()
  # Checked again at build time, before the file is embedded.
  qfh_pin_check(${QFH_PIN_TABLE} ${_name} "${QFH_LIB${_lib}_FILE}")
endforeach()

if(QFH_BUILD_KIND STREQUAL "release")
  set(_what_QFH_BLENDER_ARCHIVE_SHA256 "archive blender-4.1.1-linux-x64.tar.xz")
  set(_what_QFH_BLENDER_BINARY_SHA256 "binary blender-4.1.1-linux-x64/blender")
  foreach(_setting QFH_BLENDER_ARCHIVE_SHA256 QFH_BLENDER_BINARY_SHA256)
    if(NOT "${${_setting}}" MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "${_setting} must be set for a release build: the official SHA-256 of the "
                          "Blender 4.1.1 Linux x64 ${_what_${_setting}}, 64 lower-case hexadecimal "
                          "characters (-D${_setting}=...). It is never guessed.")
    endif()
    string(LENGTH "${${_setting}}" _len)
    if(NOT _len EQUAL 64)
      message(FATAL_ERROR "${_setting} must be 64 lower-case hexadecimal characters, not ${_len}")
    endif()
  endforeach()
  set(QFH_BLENDER_ARCHIVE_URL_EFFECTIVE
      "https://download.blender.org/release/Blender4.1/blender-4.1.1-linux-x64.tar.xz")
else()
  if(NOT QFH_BLENDER_ARCHIVE_SHA256 STREQUAL "" OR NOT QFH_BLENDER_BINARY_SHA256 STREQUAL "")
    message(STATUS "Payloads: a dev build pins its fixture runtime; the given Blender digests are ignored")
  endif()
  set(QFH_BLENDER_ARCHIVE_URL_EFFECTIVE "http://127.0.0.1:9/release/Blender4.1/blender-4.1.1-linux-x64.tar.xz")
endif()
if(NOT QFH_BLENDER_ARCHIVE_URL STREQUAL "")
  set(QFH_BLENDER_ARCHIVE_URL_EFFECTIVE "${QFH_BLENDER_ARCHIVE_URL}")
endif()
if(QFH_BUILD_KIND STREQUAL "release" AND NOT QFH_BLENDER_ARCHIVE_URL_EFFECTIVE MATCHES "^https://")
  message(FATAL_ERROR "QFH_BLENDER_ARCHIVE_URL must be an https URL for a release build")
endif()
if(QFH_BLENDER_ARCHIVE_URL_EFFECTIVE MATCHES "[\"\\\\ ]")
  message(FATAL_ERROR "QFH_BLENDER_ARCHIVE_URL must not hold quotes, backslashes or blanks")
endif()
foreach(_lib QFH_LIBSM_FILE QFH_LIBICE_FILE)
  if("${${_lib}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${_lib} must not hold quotes or backslashes (the assembler embeds it by name)")
  endif()
endforeach()

# The benchmark payloads: Debian's zstd executable, and the kit packed by GNU tar
# (tools/kit_pack.py) with Python 3.
set(QFH_ZSTD_FILE "" CACHE FILEPATH "The zstd executable as Debian's zstd package installs it")
if(QFH_ZSTD_FILE STREQUAL "")
  find_file(_found_zstd zstd PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
  if(NOT _found_zstd)
    message(FATAL_ERROR "zstd not found: install the Debian package zstd (./run setup), "
                        "or pass -DQFH_ZSTD_FILE=<path of the zstd executable>")
  endif()
  set(QFH_ZSTD_FILE "${_found_zstd}" CACHE FILEPATH "The zstd executable as Debian's zstd package installs it" FORCE)
elseif(NOT EXISTS "${QFH_ZSTD_FILE}")
  message(FATAL_ERROR "QFH_ZSTD_FILE names a missing file: ${QFH_ZSTD_FILE}")
endif()
if("${QFH_ZSTD_FILE}" MATCHES "[\"\\\\]")
  message(FATAL_ERROR "QFH_ZSTD_FILE must not hold quotes or backslashes (the assembler embeds it by name)")
endif()
# A version manager's shim costs a start of its own on every call (FindPython makes a
# dozen, the test groups one each): the interpreter it resolves to is named instead.
if(NOT Python3_EXECUTABLE)
  find_program(_qfh_python3 python3)
  if(_qfh_python3)
    execute_process(COMMAND ${_qfh_python3} -c "import sys; print(sys.executable)"
                    OUTPUT_VARIABLE _qfh_python3_real OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET TIMEOUT 60)
    if(EXISTS "${_qfh_python3_real}")
      set(Python3_EXECUTABLE "${_qfh_python3_real}" CACHE FILEPATH "The Python 3 interpreter")
    endif()
  endif()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(QFH_GNU_TAR NAMES tar REQUIRED)
execute_process(COMMAND ${QFH_GNU_TAR} --version OUTPUT_VARIABLE _tar_version ERROR_QUIET)
if(NOT _tar_version MATCHES "GNU tar")
  message(FATAL_ERROR "The kit is packed by GNU tar; ${QFH_GNU_TAR} is not GNU tar")
endif()
