# Debian packages from CPack (`make deb`): liborvmarshal<SOVERSION> (the
# three libraries), liborvmarshal-dev (headers, link names, CMake and
# pkg-config packages) and orvrpc (the tool), one per install component.
set(CPACK_PACKAGE_NAME orvmarshal)
set(CPACK_PACKAGE_VENDOR orvmarshal)
set(CPACK_PACKAGE_CONTACT "orvmarshal developers <orvmarshal@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Library dependencies from dpkg-shlibdeps; our own libraries, which it
# cannot look up, are named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/platform/orvcore ${PROJECT_BINARY_DIR}/platform/orvtransport
    ${PROJECT_BINARY_DIR}/src)
set(ORVMARSHAL_DEB_RUNTIME liborvmarshal${ORVMARSHAL_SOVERSION})
set(ORVMARSHAL_DEB_EXACT "${ORVMARSHAL_DEB_RUNTIME} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORVMARSHAL_DEB_RUNTIME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborvmarshal-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${ORVMARSHAL_DEB_EXACT}, libboost-dev, libboost-thread-dev, libboost-system-dev")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME orvrpc)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${ORVMARSHAL_DEB_EXACT}")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "orvmarshal shared libraries")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "orvmarshal headers, CMake and pkg-config packages")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "orvrpc, the orvmarshal command-line tool")
include(CPack)
