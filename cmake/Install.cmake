# What `cmake --install` puts in place: the three libraries, the public
# headers, orvrpc, the CMake package (find_package(orvmarshal 0.2 CONFIG)
# gives orvmarshal::orvmarshal, orvmarshal::orvcore, orvmarshal::orvtransport)
# and orvmarshal.pc, with LICENSE and CHANGELOG.md. Components: Runtime
# (libraries, licence), Development (headers, link names, packages), Tool
# (orvrpc); the Debian packages follow them.
include(CMakePackageConfigHelpers)

set(ORVMARSHAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvmarshal)
set(ORVMARSHAL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The libraries find each other in their own folder, the tool in ../lib,
# wherever the prefix is.
set_target_properties(orvcore orvtransport orvmarshal PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS orvcore orvtransport orvmarshal
  EXPORT orvmarshalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
          NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

install(DIRECTORY
  ${PROJECT_SOURCE_DIR}/include/orvmarshal
  ${PROJECT_SOURCE_DIR}/platform/orvcore/include/orvcore
  ${PROJECT_SOURCE_DIR}/platform/orvtransport/include/orvtransport
  ${PROJECT_BINARY_DIR}/include/orvmarshal
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development
  FILES_MATCHING PATTERN "*.h")

if(TARGET orvrpc)
  set_target_properties(orvrpc PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS orvrpc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

install(EXPORT orvmarshalTargets NAMESPACE orvmarshal::
        DESTINATION ${ORVMARSHAL_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvmarshalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvmarshalConfig.cmake INSTALL_DESTINATION ${ORVMARSHAL_CMAKE_DIR})
# Before 1.0 only releases of the same minor version are compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvmarshalConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvmarshalConfig.cmake
              ${PROJECT_BINARY_DIR}/orvmarshalConfigVersion.cmake
        DESTINATION ${ORVMARSHAL_CMAKE_DIR} COMPONENT Development)

# The .pc file finds its prefix from where it lies (${pcfiledir}), so it is
# right for `cmake --install --prefix` and for a moved tree alike.
file(RELATIVE_PATH ORVMARSHAL_PC_PREFIX_FROM_PCFILEDIR
     /prefix/${ORVMARSHAL_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" ORVMARSHAL_PC_PREFIX_FROM_PCFILEDIR
       "${ORVMARSHAL_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvmarshal.pc.in ${PROJECT_BINARY_DIR}/orvmarshal.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvmarshal.pc
        DESTINATION ${ORVMARSHAL_PKGCONFIG_DIR} COMPONENT Development)
