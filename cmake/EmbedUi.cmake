# The web UI embedded into the node library: the built files of qfh_ui_dist
# (cmake/Ui.cmake) compressed by tools/embed_ui. Without the UI target the
# table is empty.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED libbrotlienc libbrotlidec)

add_executable(qfh_embed_ui
  ${PROJECT_SOURCE_DIR}/tools/embed_ui/main.cpp
  ${PROJECT_SOURCE_DIR}/src/context/ui_encode.cpp
  ${PROJECT_SOURCE_DIR}/src/context/ui_assets.cpp)
target_include_directories(qfh_embed_ui PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qfh_embed_ui PRIVATE ${BROTLI_LINK_LIBRARIES} OpenSSL::Crypto)

set(qfh_ui_embed_dir ${CMAKE_BINARY_DIR}/generated/ui)
set(qfh_ui_pairs)
set(qfh_ui_inputs)
if(TARGET qfh_ui_dist)
  set(dist ${CMAKE_BINARY_DIR}/ui/dist)
  set(qfh_ui_inputs ${dist}/assets/index-CJcF2oz9.css ${dist}/index.html ${dist}/assets/index-EFqtjtcM.js)
  set(qfh_ui_pairs
    /assets/index-CJcF2oz9.css=${dist}/assets/index-CJcF2oz9.css
    /index.html=${dist}/index.html
    /assets/index-EFqtjtcM.js=${dist}/assets/index-EFqtjtcM.js)
  list(APPEND qfh_ui_inputs qfh_ui_dist)
endif()

add_custom_command(
  OUTPUT ${qfh_ui_embed_dir}/ui_assets_embedded.cpp
  COMMAND qfh_embed_ui ${qfh_ui_embed_dir} ${qfh_ui_pairs}
  DEPENDS qfh_embed_ui ${qfh_ui_inputs}
  COMMENT "Embedding the web UI"
  VERBATIM)
target_sources(qfh_node PRIVATE ${qfh_ui_embed_dir}/ui_assets_embedded.cpp)
target_link_libraries(qfh_node PUBLIC ${BROTLI_LINK_LIBRARIES})
