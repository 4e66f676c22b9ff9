# What `cmake --install` puts under its prefix: the shared library (with its
# version and SONAME), the public header, a CMake package that defines
# orvane2::orvane2, and orvane2.pc. Nothing else: the host tool, benchmark,
# tests and static internals stay in the build tree.
include(CMakePackageConfigHelpers)

set(ORVANE2_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvane2)

install(TARGETS orvane2 EXPORT orvane2Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orvane2/orvane2.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane2)

# The library depends only on shared system libraries, which its own DT_NEEDED
# entries bring in, so the package has no dependencies to find.
install(EXPORT orvane2Targets NAMESPACE orvane2:: DESTINATION ${ORVANE2_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvane2Config.cmake.in
  ${PROJECT_BINARY_DIR}/orvane2Config.cmake
  INSTALL_DESTINATION ${ORVANE2_CMAKE_DIR})
# The interface is the six entry points and the token; a new major version is
# the only one that may change them.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvane2ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvane2Config.cmake
              ${PROJECT_BINARY_DIR}/orvane2ConfigVersion.cmake
  DESTINATION ${ORVANE2_CMAKE_DIR})

# pkg-config: paths relative to the .pc file itself, so that a tree installed
# with --prefix elsewhere, or moved, still resolves.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ORVANE2_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ORVANE2_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ORVANE2_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ORVANE2_PC_UP
    "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" ORVANE2_PC_UP "${ORVANE2_PC_UP}")
  set(ORVANE2_PC_PREFIX "\${pcfiledir}/${ORVANE2_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvane2.pc.in ${PROJECT_BINARY_DIR}/orvane2.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvane2.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
