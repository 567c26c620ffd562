# The xz, zstd and bzip2 images that forms_test.cpp writes (and the forms
# that the tool refuses), made at build time by the real encoders from
# two image-like inputs, and the test program that runs on them.
#
# make_image is built for the tool's architecture; a cross build runs it
# under the emulator, as the sample image, and an i386 build on amd64 runs
# it natively. The encoders are this machine's own. An encoder that is not
# found leaves its fixtures unmade, and their tests skip, naming it.
add_executable(make_image make_image.cpp forms.cpp)
target_link_libraries(make_image PRIVATE ZLIB::ZLIB)

set(forms_dir ${CMAKE_CURRENT_BINARY_DIR}/forms)
file(MAKE_DIRECTORY ${forms_dir})
set(forms_fixtures)

# small.img: 3 MiB and 5 bytes, inside one chunk; large.img: 10 MiB and one
# byte, a byte into the second chunk. Sizes and seeds as in forms.h.
# They are made by one target of their own, form_inputs, which every target
# of fixtures made from them depends on: a generated file listed by two
# independent targets gets its rule in each of them (with the Makefile
# generator), and under -j the two runs can overlap, one truncating the
# image while the other encodes it.
set(form_inputs)
foreach(input small:3145733:1 large:10485761:2)
  string(REPLACE ":" ";" fields ${input})
  list(GET fields 0 name)
  list(GET fields 1 size)
  list(GET fields 2 seed)
  add_custom_command(OUTPUT ${forms_dir}/${name}.img
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:make_image>
            ${forms_dir}/${name}.img ${size} ${seed}
    DEPENDS make_image
    COMMENT "Making the ${name} image-like input of the form fixtures")
  list(APPEND form_inputs ${forms_dir}/${name}.img)
endforeach()
add_custom_target(form_inputs DEPENDS ${form_inputs})

foreach(tool xz zstd bzip2 pixz pbzip2 lz4 lzip lzop compress)
  string(TOUPPER ${tool} var)
  find_program(IMGSPILL_${var} ${tool})
endforeach()

# form_fixture(NAME INPUT TOOL ARG...): forms/NAME is what TOOL with ARG...
# writes on standard output from forms/INPUT on standard input.
function(form_fixture name input tool)
  string(TOUPPER ${tool} var)
  if(NOT IMGSPILL_${var})
    return()
  endif()
  add_custom_command(OUTPUT ${forms_dir}/${name}
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/make_fixture.sh ${forms_dir}/${name}
            ${forms_dir}/${input} ${IMGSPILL_${var}} ${ARGN}
    DEPENDS ${forms_dir}/${input} ${CMAKE_CURRENT_SOURCE_DIR}/make_fixture.sh
    COMMENT "Making the fixture ${name}" VERBATIM)
  set(forms_fixtures ${forms_fixtures} ${forms_dir}/${name} PARENT_SCOPE)
endfunction()

# The decoded forms, as the table in forms_test.cpp names them.
form_fixture(xz_0 small.img xz -0 -c)
form_fixture(xz_3 small.img xz -3 -c)
form_fixture(xz_6 small.img xz -6 -c)
form_fixture(xz_9e small.img xz -9e -c)
form_fixture(xz_check_none small.img xz --check=none -c)
form_fixture(xz_check_crc32 small.img xz --check=crc32 -c)
form_fixture(xz_check_sha256 small.img xz --check=sha256 -c)
# Eleven blocks, decoded side by side.
form_fixture(xz_threads_small_blocks large.img xz -T0 --block-size=1MiB -c)
# Four blocks each, of the two other check sizes.
form_fixture(xz_crc32_blocks small.img xz -T0 --block-size=1MiB --check=crc32 -c)
form_fixture(xz_sha256_blocks small.img xz -T0 --block-size=1MiB --check=sha256 -c)
form_fixture(pixz small.img pixz)
form_fixture(zstd_1 small.img zstd -q -1 -c)
form_fixture(zstd_3 small.img zstd -q -3 -c)
form_fixture(zstd_19 small.img zstd -q -19 -c)
form_fixture(zstd_long_27 small.img zstd -q --long=27 -c)
form_fixture(zstd_threads large.img zstd -q -T0 -c)
form_fixture(zstd_no_check small.img zstd -q --no-check -c)
form_fixture(bzip2_1 small.img bzip2 -1 -c)
form_fixture(bzip2_9 small.img bzip2 -9 -c)
# One stream per block of 900 kB, one after another.
form_fixture(pbzip2 large.img pbzip2 -c)

# The forms that are refused.
form_fixture(lz4 small.img lz4 -q -c)
form_fixture(lz4_legacy small.img lz4 -q -l -c)
form_fixture(lzip small.img lzip -c)
form_fixture(lzop small.img lzop -c)
form_fixture(legacy_lzma small.img xz --format=lzma -c)
form_fixture(compress small.img compress -c)

add_custom_target(form_fixtures ALL DEPENDS ${forms_fixtures})
add_dependencies(form_fixtures form_inputs)

add_executable(imgspill_forms_tests forms_test.cpp forms.cpp)
target_link_libraries(imgspill_forms_tests PRIVATE test_support GTest::gtest GTest::gtest_main)
target_compile_definitions(imgspill_forms_tests PRIVATE
  FORMS_DIR="${forms_dir}"
  GROW_AT_END_LIB="$<TARGET_FILE:grow_at_end>")
add_dependencies(imgspill_forms_tests imgspill grow_at_end form_fixtures)
gtest_discover_tests(imgspill_forms_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600)

# The zip, 7z and tar archives and their tests.
include(${CMAKE_CURRENT_SOURCE_DIR}/archives.cmake)

# Names and first bytes of failed downloads, xz checks that cannot be made,
# zstd's long windows, skippable frames before a refused form, xz threads.
add_executable(imgspill_download_tests download_test.cpp forms.cpp)
target_link_libraries(imgspill_download_tests PRIVATE test_support LibLZMA::LibLZMA
  GTest::gtest GTest::gtest_main)
target_compile_definitions(imgspill_download_tests PRIVATE FORMS_DIR="${forms_dir}")
add_dependencies(imgspill_download_tests imgspill form_fixtures)
gtest_discover_tests(imgspill_download_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600)

# A zstd window of 2^31 over more than 2 GiB: "large", as the stream of more
# than 4 GiB.
add_executable(imgspill_large_window_test large_window_test.cpp)
target_link_libraries(imgspill_large_window_test PRIVATE test_support
  GTest::gtest GTest::gtest_main)
add_dependencies(imgspill_large_window_test imgspill)
gtest_discover_tests(imgspill_large_window_test DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS large TIMEOUT 2400)
