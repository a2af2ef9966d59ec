# Fixture runtimes: a small C program named "blender" in the folder
# blender-4.1.1-linux-x64, packed with xz as blender-4.1.1-linux-x64.tar.xz.
# Built with the project's C compiler called directly, so no sanitizer or warning
# flag of the product build reaches them.
#
#   qfh_blender_fixture(<name> [DEFINES d...] [LINK arg...] [OBJECT_ONLY] [NO_BINARY] [DEPENDS f...]
#                       [PAD_BYTES n])
#
# PAD_BYTES adds a data file of n pseudo-random letters and digits (fixed seed), so
# the archive is large enough to arrive in many chunks.
#
# Output: ${QFH_BLENDER_FIXTURE_DIR}/<name>/blender-4.1.1-linux-x64.tar.xz, the binary
# under <name>/stage/blender-4.1.1-linux-x64/blender, and the target qfh_fixture_<name>.
# Sets qfh_fixture_<name>_archive and qfh_fixture_<name>_binary in the caller's scope.

set(QFH_BLENDER_FIXTURE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QFH_BLENDER_FIXTURE_DIR ${CMAKE_BINARY_DIR}/tests/standins/blender)
find_program(QFH_XZ xz REQUIRED)
# No build folder, time or random name in a fixture binary; its build id is a digest
# of its bytes.
set(QFH_FIXTURE_REPRODUCIBLE_FLAGS -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
    -Wdate-time -Werror=date-time)

function(qfh_blender_fixture name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OBJECT_ONLY;NO_BINARY" "PAD_BYTES" "DEFINES;LINK;DEPENDS")
  set(dir ${QFH_BLENDER_FIXTURE_DIR}/${name})
  set(root ${dir}/stage/blender-4.1.1-linux-x64)
  set(archive ${dir}/blender-4.1.1-linux-x64.tar.xz)
  set(binary ${root}/blender)
  set(source ${QFH_BLENDER_FIXTURE_SOURCE_DIR}/fake_blender.c ${QFH_BLENDER_FIXTURE_SOURCE_DIR}/bench_render.c)
  file(MAKE_DIRECTORY ${root}/lib)

  set(defines)
  foreach(d ${arg_DEFINES})
    list(APPEND defines "-D${d}")
  endforeach()

  set(extra)
  if(arg_PAD_BYTES)
    set(pad ${root}/datafiles/fixture-data.txt)
    set(pad_size 0)
    if(EXISTS ${pad})
      file(SIZE ${pad} pad_size)
    endif()
    if(NOT pad_size EQUAL arg_PAD_BYTES)
      string(RANDOM LENGTH ${arg_PAD_BYTES} RANDOM_SEED 4110 pad_text)
      file(CONFIGURE OUTPUT ${pad} CONTENT "${pad_text}")
    endif()
    list(APPEND extra ${pad})
  endif()

  if(arg_NO_BINARY)
    # Written only when its text changes, so a configure does not pack the archive again.
    file(CONFIGURE OUTPUT ${root}/readme.txt CONTENT "A runtime folder without its binary.\n")
    set(contents ${root}/readme.txt)
  else()
    if(arg_OBJECT_ONLY)
      # One object file: the bench passes are left out.
      set(mode -c)
      list(GET source 0 source)
      set(zlib)
      set(link_flags)
    else()
      set(mode)
      set(zlib -lz)
      set(link_flags -Wl,--build-id=sha1)
    endif()
    add_custom_command(
      OUTPUT ${binary}
      COMMAND ${CMAKE_C_COMPILER} -O2 -std=c11 ${QFH_FIXTURE_REPRODUCIBLE_FLAGS} ${mode} ${defines}
              -o ${binary} ${source} ${arg_LINK} ${zlib} ${link_flags}
      DEPENDS ${source} ${arg_DEPENDS}
      COMMENT "Fixture runtime ${name}: blender"
      VERBATIM)
    set(contents ${binary})
  endif()

  # Exactly the declared files (and the empty lib folder), whatever else the stage holds.
  set(members)
  foreach(file ${contents} ${extra})
    file(RELATIVE_PATH member ${dir}/stage ${file})
    list(APPEND members ${member})
  endforeach()
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/fixture_pack.py --tar ${QFH_GNU_TAR} --xz ${QFH_XZ}
            --stage ${dir}/stage --out ${archive} -- blender-4.1.1-linux-x64/lib ${members}
    DEPENDS ${contents} ${extra} ${PROJECT_SOURCE_DIR}/tools/fixture_pack.py ${PROJECT_SOURCE_DIR}/tools/kit_pack.py
    COMMENT "Fixture runtime ${name}: blender-4.1.1-linux-x64.tar.xz"
    VERBATIM)
  add_custom_target(qfh_fixture_${name} DEPENDS ${archive})

  set(qfh_fixture_${name}_archive ${archive} PARENT_SCOPE)
  set(qfh_fixture_${name}_binary ${binary} PARENT_SCOPE)
endfunction()

# The fixture of the dev pins: reports version 4.1.1 and needs libSM.so.6 and libICE.so.6.
function(qfh_blender_fixture_good)
  qfh_blender_fixture(good LINK -Wl,--no-as-needed ${QFH_LIBSM_FILE} ${QFH_LIBICE_FILE}
                      DEPENDS ${QFH_LIBSM_FILE} ${QFH_LIBICE_FILE} PAD_BYTES 1048576)
  set(qfh_fixture_good_archive ${qfh_fixture_good_archive} PARENT_SCOPE)
  set(qfh_fixture_good_binary ${qfh_fixture_good_binary} PARENT_SCOPE)
endfunction()
