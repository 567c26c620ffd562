# The archive fixtures that archive_test.cpp reads: zip, 7z and tar archives
# of the form fixtures' two image-like inputs, made at build time by the real
# archivers (make_archives.sh), and the test program that runs on them.
set(archives_dir ${CMAKE_CURRENT_BINARY_DIR}/archives)
file(MAKE_DIRECTORY ${archives_dir})
add_custom_command(OUTPUT ${archives_dir}/stamp
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/make_archives.sh ${archives_dir}
          ${forms_dir}/small.img ${forms_dir}/large.img
  DEPENDS ${forms_dir}/small.img ${forms_dir}/large.img
          ${CMAKE_CURRENT_SOURCE_DIR}/make_archives.sh
  COMMENT "Making the archive fixtures" VERBATIM)
add_custom_target(archive_fixtures ALL DEPENDS ${archives_dir}/stamp)
# The two images are form_inputs' (fixtures.cmake), made before.
add_dependencies(archive_fixtures form_inputs)

add_executable(imgspill_archive_tests archive_test.cpp forms.cpp)
target_link_libraries(imgspill_archive_tests PRIVATE test_support GTest::gtest GTest::gtest_main)
target_compile_definitions(imgspill_archive_tests PRIVATE
  ARCHIVES_DIR="${archives_dir}" FORMS_DIR="${forms_dir}")
add_dependencies(imgspill_archive_tests imgspill archive_fixtures form_fixtures)
gtest_discover_tests(imgspill_archive_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600)

# An image of more than 4 GiB in a zip64 archive: labelled "large", as the
# stream of more than 4 GiB.
add_executable(imgspill_archive_large_test archive_large_test.cpp)
target_link_libraries(imgspill_archive_large_test PRIVATE test_support GTest::gtest GTest::gtest_main)
add_dependencies(imgspill_archive_large_test imgspill)
gtest_discover_tests(imgspill_archive_large_test DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS large TIMEOUT 2400)
