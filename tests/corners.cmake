# The corners of reading an image (corners_test.cpp): a read that fails
# inside it, memory running out, near misses of a magic, the input buffer's
# edges at a chunk's end, a path as long as Linux takes. The encoders are
# the machine's own, run by the tests; a missing one skips its cases.
add_executable(imgspill_corners_tests corners_test.cpp)
target_link_libraries(imgspill_corners_tests PRIVATE test_support GTest::gtest GTest::gtest_main)
target_compile_definitions(imgspill_corners_tests PRIVATE
  FAIL_ALLOC_LIB="$<TARGET_FILE:fail_alloc>")
add_dependencies(imgspill_corners_tests imgspill fail_close fail_alloc)
gtest_discover_tests(imgspill_corners_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600)
