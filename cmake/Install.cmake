# What `cmake --install` puts in place: the three libraries, the public
# headers, orvrpc and its man page, the CMake package (find_package(orvmarshal
# 0.2 CONFIG) gives orvmarshal::orvmarshal, orvmarshal::orvcore,
# orvmarshal::orvtransport) and orvmarshal.pc, with LICENSE and CHANGELOG.md.
# Components: Runtime (libraries, licence), Development (headers, link names,
# packages), Tool (orvrpc, orvrpc.1); the Debian packages follow them.
include(CMakePackageConfigHelpers)

option(ORVMARSHAL_DEBIAN_LAYOUT
       "Install as the Debian packages do: per-package copyright and changelog, no RUNPATH" OFF)
# Debian's own tools take the maintainer from DEBFULLNAME and DEBEMAIL.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(ORVMARSHAL_DEB_MAINTAINER_DEFAULT "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(ORVMARSHAL_DEB_MAINTAINER_DEFAULT "orvmarshal maintainers <maintainers@orvmarshal.invalid>")
endif()
set(ORVMARSHAL_DEB_MAINTAINER "${ORVMARSHAL_DEB_MAINTAINER_DEFAULT}" CACHE STRING
    "Maintainer of the Debian packages, 'Name <address>' (make deb DEB_MAINTAINER=...)")
set(ORVMARSHAL_DEB_RUNTIME_PACKAGE liborvmarshal${ORVMARSHAL_SOVERSION})

set(ORVMARSHAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvmarshal)
set(ORVMARSHAL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The libraries find each other in their own folder, the tool in ../lib,
# wherever the prefix is; in the system folder the loader finds them itself.
if(NOT ORVMARSHAL_DEBIAN_LAYOUT)
  set_target_properties(orvcore orvtransport orvmarshal PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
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
  if(NOT ORVMARSHAL_DEBIAN_LAYOUT)
    set_target_properties(orvrpc PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS orvrpc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)
  install(FILES ${PROJECT_BINARY_DIR}/tools/orvrpc/orvrpc.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
endif()

if(ORVMARSHAL_DEBIAN_LAYOUT)
  # Every package carries the licence as debian/copyright and a Debian
  # changelog (a native package: changelog.gz), compressed reproducibly.
  string(TIMESTAMP ORVMARSHAL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
                 ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  find_program(ORVMARSHAL_GZIP gzip REQUIRED)
  execute_process(COMMAND ${ORVMARSHAL_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/debian/changelog
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(component_package IN ITEMS "Runtime;${ORVMARSHAL_DEB_RUNTIME_PACKAGE}"
                                     "Development;liborvmarshal-dev" "Tool;orvrpc")
    list(GET component_package 0 component)
    list(GET component_package 1 package)
    if(component STREQUAL "Tool" AND NOT TARGET orvrpc)
      continue()
    endif()
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
endif()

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

# The .pc file is written when it is installed, with the prefix it is
# installed under (`cmake --install --prefix DIR`, /usr in the packages):
# prefix=DIR, libdir=${prefix}/lib..., includedir=${prefix}/include.
set(ORVMARSHAL_PC_PREFIX "@ORVMARSHAL_PC_PREFIX@")  # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvmarshal.pc.in ${PROJECT_BINARY_DIR}/orvmarshal.pc.in @ONLY)
install(CODE "
  set(ORVMARSHAL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file([[${PROJECT_BINARY_DIR}/orvmarshal.pc.in]] [[${PROJECT_BINARY_DIR}/pc/orvmarshal.pc]] @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${ORVMARSHAL_PKGCONFIG_DIR}\"
       TYPE FILE FILES [[${PROJECT_BINARY_DIR}/pc/orvmarshal.pc]])
" COMPONENT Development)
