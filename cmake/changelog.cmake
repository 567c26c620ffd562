# The version and the release date, from the one place where they are
# written: the last entry of debian/changelog, "imgspill (VERSION) ..." and
# its trailer line " -- Name <mail>  Tue, 22 Dec 2026 12:00:00 +0000".
# Sets IMGSPILL_VERSION (for project()) and IMGSPILL_RELEASE_DATE
# (YYYY-MM-DD, for the manual page's header). Included before project().
set(changelog ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_first LIMIT_COUNT 1)
if(NOT changelog_first MATCHES "^imgspill \\(([^)]*)\\) ")
  message(FATAL_ERROR "debian/changelog: the first line is not an entry of imgspill: ${changelog_first}")
endif()
set(IMGSPILL_VERSION ${CMAKE_MATCH_1})
# A Debian revision or an epoch would not be the tool's own version.
if(NOT IMGSPILL_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
  message(FATAL_ERROR "debian/changelog: the last entry's version ${IMGSPILL_VERSION} "
    "is not a plain version such as 1.2.3 (no epoch, no Debian revision)")
endif()
# The last entry's trailer: the first one in the file.
file(STRINGS ${changelog} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES
   ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "debian/changelog: the last entry has no trailer line with an RFC 5322 date: ${changelog_trailer}")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND month_names ${CMAKE_MATCH_2} month)
if(month LESS 0)
  message(FATAL_ERROR "debian/changelog: no month ${CMAKE_MATCH_2} in ${changelog_trailer}")
endif()
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month 0${month})
endif()
string(LENGTH "${day}" day_digits)
if(day_digits EQUAL 1)
  set(day 0${day})
endif()
set(IMGSPILL_RELEASE_DATE ${year}-${month}-${day})
unset(changelog)
