# SPDX-License-Identifier: BSD-2-Clause
# Installs libveskuser the way users look for a library: headers, the
# library with its SONAME links, pkg-config file, CMake package, manuals.
# The reference kernel is an optional part: install component `refkernel`,
# pkg-config module veskuser-refkernel, CMake component refkernel.
include(CMakePackageConfigHelpers)

set(VESKUSER_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/veskuser" CACHE STRING
  "Where the CMake package files go, relative to the prefix")

install(TARGETS veskuser EXPORT veskuserTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  FILE_SET HEADERS COMPONENT development)
install(EXPORT veskuserTargets
  NAMESPACE veskuser::
  DESTINATION ${VESKUSER_CMAKE_DIR}
  COMPONENT development)

set(veskuser_with_refkernel OFF)
if(VESKUSER_BUILD_REFKERNEL AND TARGET veskuser_refkernel)
  set(veskuser_with_refkernel ON)
  # Outside the directories the dynamic linker searches, the kernel finds
  # libveskuser beside itself: a program linked -Wl,--as-needed that calls
  # only vkref_* does not need libveskuser, and a program's RUNPATH does
  # not reach a library's own needs.
  veskuser_install_rpath(veskuser_refkernel_rpath "${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(veskuser_refkernel PROPERTIES
    INSTALL_RPATH "${veskuser_refkernel_rpath}")
  install(TARGETS veskuser_refkernel EXPORT veskuserRefkernelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT refkernel NAMELINK_COMPONENT refkernel
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT refkernel
    FILE_SET HEADERS COMPONENT refkernel)
  install(EXPORT veskuserRefkernelTargets
    NAMESPACE veskuser::
    DESTINATION ${VESKUSER_CMAKE_DIR}
    COMPONENT refkernel)
endif()

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/veskuserConfig.cmake.in
  ${PROJECT_BINARY_DIR}/veskuserConfig.cmake
  INSTALL_DESTINATION ${VESKUSER_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/veskuserConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/veskuserConfig.cmake
    ${PROJECT_BINARY_DIR}/veskuserConfigVersion.cmake
  DESTINATION ${VESKUSER_CMAKE_DIR}
  COMPONENT development)

# pkg-config.  With a relative libdir the file finds the prefix from its
# own place, so an install moved with --prefix or DESTDIR stays right; but
# installed under the prefix /usr it names /usr as it stands, so that
# pkg-config drops -I/usr/include and the libdir's -L as the system's own
# (it cannot tell that a path through ${pcfiledir}/../.. is one of them).
# Which of the two goes in is decided at install time, where --prefix has
# its say.  An absolute libdir or includedir is written as it stands.
# A static library's consumers compile with VESKUSER_STATIC, as the CMake
# target tells them too, and link what it needs.
get_target_property(veskuser_type veskuser TYPE)
set(pc_CFLAGS "")
set(pc_LIBS_PRIVATE "${CMAKE_THREAD_LIBS_INIT}")
set(pc_REFKERNEL_LIBS_PRIVATE "${CMAKE_THREAD_LIBS_INIT}")
if(veskuser_type STREQUAL "STATIC_LIBRARY")
  set(pc_CFLAGS " -DVESKUSER_STATIC")
  # The reference kernel is C++ inside; a C program linking the archive
  # needs the C++ runtime too.
  string(APPEND pc_REFKERNEL_LIBS_PRIVATE " -lstdc++")
endif()
foreach(pc_form relocatable system)
  if(pc_form STREQUAL "system")
    set(pc_PREFIX "/usr")
  elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(pc_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
    set(pc_PREFIX "\${pcfiledir}/${pc_up}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/veskuser.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig-${pc_form}/veskuser.pc @ONLY)
  if(veskuser_with_refkernel)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/veskuser-refkernel.pc.in
      ${PROJECT_BINARY_DIR}/pkgconfig-${pc_form}/veskuser-refkernel.pc @ONLY)
  endif()
endforeach()
install(CODE [[
  set(veskuser_pc_form relocatable)
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(veskuser_pc_form system)
  endif()
]] ALL_COMPONENTS)
install(FILES "${PROJECT_BINARY_DIR}/pkgconfig-\${veskuser_pc_form}/veskuser.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(FILES ${VESKUSER_MAN_PAGES}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT development)

if(veskuser_with_refkernel)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig-\${veskuser_pc_form}/veskuser-refkernel.pc"
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT refkernel)
  install(FILES ${VESKUSER_REFKERNEL_MAN_PAGES}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT refkernel)
endif()
