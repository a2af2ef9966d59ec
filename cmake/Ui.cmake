# The window's web UI: ui/ built by esbuild into ${CMAKE_BINARY_DIR}/ui/dist
# (index.html and two assets under fixed names that the embedder looks up).

set(QFH_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QFH_UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui/dist)

find_program(QFH_NODE_EXECUTABLE node)
if(NOT QFH_NODE_EXECUTABLE)
  message(FATAL_ERROR "node not found: the web UI is built with Node.js; run ./run setup")
endif()
if(NOT EXISTS ${QFH_UI_SOURCE_DIR}/node_modules/esbuild/package.json
   OR NOT EXISTS ${QFH_UI_SOURCE_DIR}/node_modules/preact/package.json)
  message(FATAL_ERROR "ui/node_modules is missing or incomplete: run ./run setup")
endif()

file(GLOB_RECURSE _qfh_ui_sources CONFIGURE_DEPENDS
  ${QFH_UI_SOURCE_DIR}/src/*.js ${QFH_UI_SOURCE_DIR}/src/*.jsx ${QFH_UI_SOURCE_DIR}/src/*.mjs)
set(QFH_UI_DIST_FILES
  ${QFH_UI_DIST_DIR}/index.html
  ${QFH_UI_DIST_DIR}/assets/index-EFqtjtcM.js
  ${QFH_UI_DIST_DIR}/assets/index-CJcF2oz9.css)

add_custom_command(
  OUTPUT ${QFH_UI_DIST_FILES}
  COMMAND ${QFH_NODE_EXECUTABLE} ${QFH_UI_SOURCE_DIR}/build.mjs ${QFH_UI_DIST_DIR}
          --version ${PROJECT_VERSION} "--publisher=${QFH_PUBLISHER_SUBJECT}"
  DEPENDS ${_qfh_ui_sources}
          ${QFH_UI_SOURCE_DIR}/index.html
          ${QFH_UI_SOURCE_DIR}/styles.css
          ${QFH_UI_SOURCE_DIR}/build.mjs
          ${QFH_UI_SOURCE_DIR}/package.json
          ${QFH_UI_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${QFH_UI_SOURCE_DIR}
  COMMENT "Building the web UI into ui/dist"
  VERBATIM)
add_custom_target(qfh_ui_dist ALL DEPENDS ${QFH_UI_DIST_FILES})

if(QFH_BUILD_TESTS)
  enable_testing()
  # Pure modules and the controller, under fake time.
  add_test(NAME ui.unit
           COMMAND ${QFH_NODE_EXECUTABLE} --test ${QFH_UI_SOURCE_DIR}/test/unit/
           WORKING_DIRECTORY ${QFH_UI_SOURCE_DIR})
  # The built page in headless Chromium.
  add_test(NAME ui.page
           COMMAND ${QFH_NODE_EXECUTABLE} --test ${QFH_UI_SOURCE_DIR}/test/page/
           WORKING_DIRECTORY ${QFH_UI_SOURCE_DIR})
  # The page tests serve the embedded assets and run commands through the
  # support programs (asset-server, command-bridge, worker-double).
  set_tests_properties(ui.unit ui.page PROPERTIES
                       ENVIRONMENT "QFH_UI_DIST=${QFH_UI_DIST_DIR};QFH_UI_VERSION=${PROJECT_VERSION};QFH_TEST_PROGRAMS=${CMAKE_BINARY_DIR}/tests")
  # Chromium takes most of two cores: it takes turns with the window tests, whose
  # pages have bounds to keep (tests/CMakeLists.txt).
  set_tests_properties(ui.page PROPERTIES TIMEOUT 600 RESOURCE_LOCK window_turn COST 900)
endif()
