# qfh_gtest_groups(<target> PREFIX <p> LABELS <l> CASES <n> [ALONE <regex>] [ENVIRONMENT <e>...])
#
# Registers the cases of a gtest binary with CTest in groups of whole suites of about
# <n> cases, one process a group, named <p><first suite>..<last suite>; a suite of more
# than <n> cases runs in even shares of at most <n>, named <p><suite>.<first case>..<last case>
# (tests/support/run_gtest_group.py runs it, printing every case's name and result, and
# reruns a failing case alone for its own log; a case past its own limit fails by name and
# the rest run on, so the group's TIMEOUT only bounds the whole). Suites matching ALONE keep
# one process a case, named <p><suite>.<case>.
# The cases are listed when CTest starts, so a new test file needs no change here.
set(QFH_GTEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_groups_discover.cmake)

function(qfh_gtest_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;LABELS;CASES;ALONE;TIMEOUT" "ENVIRONMENT")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 1200)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"set(QFH_GROUP_BINARY [==[$<TARGET_FILE:${target}>]==])
set(QFH_GROUP_PREFIX [==[${arg_PREFIX}]==])
set(QFH_GROUP_LABELS [==[${arg_LABELS}]==])
set(QFH_GROUP_BUDGET ${arg_CASES})
set(QFH_GROUP_ALONE [==[${arg_ALONE}]==])
set(QFH_GROUP_TIMEOUT ${arg_TIMEOUT})
set(QFH_GROUP_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
set(QFH_GROUP_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(QFH_GROUP_PYTHON [==[${Python3_EXECUTABLE}]==])
set(QFH_GROUP_RUNNER [==[${PROJECT_SOURCE_DIR}/tests/support/run_gtest_group.py]==])
set(QFH_GROUP_OUT [==[${base}_tests.cmake]==])
set(QFH_GROUP_INCLUDE [==[${base}_include.cmake]==])
include([==[${QFH_GTEST_GROUPS_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
