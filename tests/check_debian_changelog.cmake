# SPDX-License-Identifier: BSD-2-Clause
# The newest entry of debian/changelog is the project's version, so that
# the packages carry the release they hold.
#   cmake -DCHANGELOG=... -DVERSION=... -P check_debian_changelog.cmake
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^veskuser \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: not a changelog entry: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at ${CMAKE_MATCH_1}, the project at ${VERSION}")
endif()
message(STATUS "debian/changelog and the project are both at ${VERSION}")
