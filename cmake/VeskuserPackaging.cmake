# Installs libveskuser the way users look for a library: headers, the
# library with its SONAME links, pkg-config file, CMake package, manuals.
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
# own place, so an install moved with --prefix or DESTDIR stays right; an
# absolute libdir or includedir is written as it stands.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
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
  ${PROJECT_BINARY_DIR}/veskuser.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veskuser.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/man/
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT development
  FILES_MATCHING PATTERN "*.3")
