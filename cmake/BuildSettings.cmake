# Values the maker supplies. The dev preset sets loopback and test values;
# a release build must be given the real ones and never invents them.
set(QFH_API_ORIGIN "" CACHE STRING "HTTPS origin of the worker API")
set(QFH_WORKER_TOKEN_PREFIX "" CACHE STRING "13-character lower-case prefix of worker tokens")
set(QFH_RELEASE_ORIGIN "" CACHE STRING "HTTPS origin of the release service")
set(QFH_PUBLISHER_SUBJECT "" CACHE STRING "Expected publisher subject of signed installers")
set(QFH_BUILD_KIND "dev" CACHE STRING "dev or release")

foreach(setting QFH_API_ORIGIN QFH_WORKER_TOKEN_PREFIX)
  if("${${setting}}" STREQUAL "")
    message(FATAL_ERROR "${setting} must be set (the dev preset sets test values; a release build needs the maker's value)")
  endif()
endforeach()
string(LENGTH "${QFH_WORKER_TOKEN_PREFIX}" _prefix_len)
string(TOLOWER "${QFH_WORKER_TOKEN_PREFIX}" _prefix_lower)
if(NOT _prefix_len EQUAL 13 OR NOT _prefix_lower STREQUAL QFH_WORKER_TOKEN_PREFIX)
  message(FATAL_ERROR "QFH_WORKER_TOKEN_PREFIX must be 13 lower-case characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
