# Read by cpack before it builds a package. The Debian package takes its
# Depends from dpkg-shlibdeps, and CPack looks at the binary with file(1):
# without them it would fail late, or quietly build a package that depends
# on nothing at all.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps:dpkg-dev file:file)
    string(REPLACE ":" ";" pair "${tool}")
    list(GET pair 0 program)
    list(GET pair 1 package)
    find_program(found_${program} ${program})
    if(NOT found_${program})
      message(FATAL_ERROR
        "Building the Debian package needs ${program} (Debian package "
        "${package}); install it with: apt-get install dpkg-dev file")
    endif()
  endforeach()
endif()

# dpkg-shlibdeps finds the libraries of the package's own architecture, and
# their versions, only when told which one that is.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()

# Every file packed, and the package's own members, carry the release's
# time stamp (the date of the changelog's last entry) unless the builder
# names another: two builds of one release are then the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_IMGSPILL_RELEASE_EPOCH})
endif()
