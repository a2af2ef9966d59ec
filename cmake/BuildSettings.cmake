# Values the maker supplies. The dev preset sets loopback and test values;
# a release build must be given the real ones and never invents them.
set(QFH_API_ORIGIN "" CACHE STRING "HTTPS origin of the worker API")
set(QFH_WORKER_TOKEN_PREFIX "" CACHE STRING "13-character lower-case prefix of worker tokens")
set(QFH_RELEASE_ORIGIN "" CACHE STRING "HTTPS origin of the release service")
set(QFH_PUBLISHER_SUBJECT "" CACHE STRING "Expected publisher subject of signed installers")
set(QFH_BUILD_KIND "dev" CACHE STRING "dev or release")
set(QFH_TLS_CA_FILE "" CACHE STRING "When set, the only trust anchors of every HTTPS request")

foreach(setting QFH_API_ORIGIN QFH_WORKER_TOKEN_PREFIX QFH_PUBLISHER_SUBJECT)
  if("${${setting}}" STREQUAL "")
    message(FATAL_ERROR "${setting} must be set (the dev preset sets test values; a release build needs the maker's value)")
  endif()
endforeach()
string(LENGTH "${QFH_WORKER_TOKEN_PREFIX}" _prefix_len)
string(TOLOWER "${QFH_WORKER_TOKEN_PREFIX}" _prefix_lower)
if(NOT _prefix_len EQUAL 13 OR NOT _prefix_lower STREQUAL QFH_WORKER_TOKEN_PREFIX)
  message(FATAL_ERROR "QFH_WORKER_TOKEN_PREFIX must be 13 lower-case characters")
endif()

# The release origin is "https://" and a lower-case host name: no port, path or slash.
if(NOT QFH_RELEASE_ORIGIN MATCHES "^https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "QFH_RELEASE_ORIGIN must be \"https://\" followed by a lower-case host name, nothing more")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
