# Read by CTest, after the GoogleTest programs' lists of tests: the tests
# that take the device lock (DeviceLock in loop_device.h), by name. Each gets
# the resource lock "imgspill-devices", so that one ctest run does not spend
# its parallel slots on tests waiting for one another, and may wait for the
# machine-wide lock (which another suite on this machine may hold) for
# device_lock_wait seconds on top of its own 600. A test that takes the lock
# and is not named here waits for at most 300 seconds.
set(device_lock_wait 1800)
set(device_test_names
  "^LoopDevice\\."
  "^BlockDevice[./]"
  "^SwappedOperands\\.ABlockDeviceHoldingAnXzImageIsWritten$"
  "^Dev/ExistingFile\\.IsWrittenOnlyOutsideDev/file_(in_dev|elsewhere)_in_a_bare_root( |$)"
  "^TargetOpen\\.WithoutADevMountANewNameInDevIsStillRefused$"
  "^TwoFileSystems\\."
  "^FormsOnALoopDevice\\.")
foreach(test IN LISTS imgspill_tests_TESTS imgspill_forms_tests_TESTS)
  foreach(name IN LISTS device_test_names)
    if(test MATCHES "${name}")
      math(EXPR timeout "600 + ${device_lock_wait}")
      set_tests_properties("${test}" PROPERTIES
        RESOURCE_LOCK imgspill-devices
        TIMEOUT ${timeout}
        ENVIRONMENT IMGSPILL_DEVICE_LOCK_WAIT=${device_lock_wait})
      break()
    endif()
  endforeach()
endforeach()
