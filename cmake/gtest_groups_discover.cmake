# Run by CTest before the tests (TEST_INCLUDE_FILES): lists the cases of one gtest
# binary and registers them as groups of whole suites, one process a group; the
# suites matching QFH_GROUP_ALONE keep one process a case. The listing is redone
# only when the binary, this script or the settings (QFH_GROUP_INCLUDE) are newer than
# the registration it wrote last.
if(NOT EXISTS "${QFH_GROUP_BINARY}")
  add_test("${QFH_GROUP_PREFIX}NOT_BUILT" "${QFH_GROUP_BINARY}")
  return()
endif()
if(NOT EXISTS "${QFH_GROUP_OUT}" OR NOT "${QFH_GROUP_OUT}" IS_NEWER_THAN "${QFH_GROUP_BINARY}"
   OR NOT "${QFH_GROUP_OUT}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}"
   OR NOT "${QFH_GROUP_OUT}" IS_NEWER_THAN "${QFH_GROUP_INCLUDE}")
  execute_process(COMMAND "${QFH_GROUP_BINARY}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the cases of ${QFH_GROUP_BINARY} failed (${rc}): ${listing_err}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  # suites: names in listed order; cases_<i>: the cases of suite i.
  set(suites)
  set(n -1)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      math(EXPR n "${n} + 1")
      list(APPEND suites "${CMAKE_MATCH_1}")
      set(cases_${n})
    elseif(line MATCHES "^  (.+)$")
      list(APPEND cases_${n} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  set(text "")
  macro(qfh_emit name filter)
    string(APPEND text "add_test([==[${QFH_GROUP_PREFIX}${name}]==] [==[${QFH_GROUP_PYTHON}]==] [==[${QFH_GROUP_RUNNER}]==] [==[${QFH_GROUP_BINARY}]==] [==[${filter}]==])\n"
                       "set_tests_properties([==[${QFH_GROUP_PREFIX}${name}]==] PROPERTIES LABELS [==[${QFH_GROUP_LABELS}]==] "
                       "TIMEOUT ${QFH_GROUP_TIMEOUT} ENVIRONMENT [==[${QFH_GROUP_ENVIRONMENT}]==] "
                       "SKIP_RETURN_CODE 77 WORKING_DIRECTORY [==[${QFH_GROUP_WORKDIR}]==])\n")
  endmacro()

  set(group_names)
  set(group_filter)
  set(group_cases 0)
  macro(qfh_close_group)
    if(group_cases GREATER 0)
      # Named after its first and last suite; its log names every case.
      list(GET group_names 0 first)
      list(GET group_names -1 last)
      if(first STREQUAL last)
        qfh_emit("${first}" "${group_filter}")
      else()
        qfh_emit("${first}..${last}" "${group_filter}")
      endif()
    endif()
    set(group_names)
    set(group_filter)
    set(group_cases 0)
  endmacro()

  set(i 0)
  foreach(suite IN LISTS suites)
    if(NOT "${QFH_GROUP_ALONE}" STREQUAL "" AND suite MATCHES "${QFH_GROUP_ALONE}")
      foreach(case IN LISTS cases_${i})
        qfh_emit("${suite}.${case}" "${suite}.${case}")
      endforeach()
    else()
      list(LENGTH cases_${i} count)
      list(APPEND group_names "${suite}")
      if("${group_filter}" STREQUAL "")
        set(group_filter "${suite}.*")
      else()
        string(APPEND group_filter ":${suite}.*")
      endif()
      math(EXPR group_cases "${group_cases} + ${count}")
      if(group_cases GREATER_EQUAL QFH_GROUP_BUDGET)
        qfh_close_group()
      endif()
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  qfh_close_group()
  file(WRITE "${QFH_GROUP_OUT}" "${text}")
endif()
include("${QFH_GROUP_OUT}")
