# The images whose extent extent_test.cpp checks: those Debian ships (linked)
# and those that sfdisk, sgdisk, parted, fdisk, genimage, xorriso, mkfs.ext4,
# mkfs.vfat and mksquashfs write, made at build time by make_extent_images.sh,
# natively in a cross build too; the test makes their cuts and forms.
set(extent_images_dir ${CMAKE_CURRENT_BINARY_DIR}/extent)
file(MAKE_DIRECTORY ${extent_images_dir})
add_custom_command(OUTPUT ${extent_images_dir}/stamp
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/make_extent_images.sh ${extent_images_dir}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_extent_images.sh
  COMMENT "Making the images of the extent tests" VERBATIM)
add_custom_target(extent_images ALL DEPENDS ${extent_images_dir}/stamp)

add_executable(imgspill_extent_tests extent_test.cpp)
target_link_libraries(imgspill_extent_tests PRIVATE test_support GTest::gtest GTest::gtest_main)
target_compile_definitions(imgspill_extent_tests PRIVATE
  EXTENT_IMAGES_DIR="${extent_images_dir}")
add_dependencies(imgspill_extent_tests imgspill extent_images)
gtest_discover_tests(imgspill_extent_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600)
