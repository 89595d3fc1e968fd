# Debian packages from CPack (`make deb`): liborvmarshal<SOVERSION> (the
# three libraries), liborvmarshal-dev (headers, link names, CMake and
# pkg-config packages) and orvrpc (the tool and its man page), one per
# install component, each with a -dbgsym package holding its debug symbols.
#
# `make deb` configures a build folder of its own with ORVMARSHAL_DEBIAN_LAYOUT
# on, CMAKE_INSTALL_PREFIX=/usr (so GNUInstallDirs picks the multiarch library
# folder, /usr/lib/<triplet>) and dpkg-buildflags' hardening flags. The layout
# adds what Debian asks of every package: /usr/share/doc/<package>/copyright
# and changelog.gz, and no RUNPATH (the libraries are in the system folder).
#
# lintian (bookworm) on the result, the .ddeb packages too: no errors; the
# warnings left, each on purpose:
#   maintscript-calls-ldconfig (liborvmarshal0.2): CPack writes an ldconfig
#     call into postinst/postrm for every package with libraries under
#     /usr/lib; the package also has the ldconfig trigger, which is what
#     current dpkg relies on, so the call only repeats it.
set(CPACK_PACKAGE_NAME orvmarshal)
set(CPACK_PACKAGE_VENDOR orvmarshal)
set(CPACK_PACKAGE_CONTACT "${ORVMARSHAL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR with the real prefix, so that what is written at
# install time (orvmarshal.pc) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Stripped binaries; the symbols go to <package>-dbgsym (.ddeb), found by the
# build ID under /usr/lib/debug/.build-id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/RepackDebugSymbols.cmake)
# Library dependencies from dpkg-shlibdeps; our own libraries, which it
# cannot look up, are named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/platform/orvcore ${PROJECT_BINARY_DIR}/platform/orvtransport
    ${PROJECT_BINARY_DIR}/src)
set(ORVMARSHAL_DEB_RUNTIME ${ORVMARSHAL_DEB_RUNTIME_PACKAGE})
set(ORVMARSHAL_DEB_EXACT "${ORVMARSHAL_DEB_RUNTIME} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORVMARSHAL_DEB_RUNTIME})
# The shlibs file: a program built against this release needs exactly it
# (before 1.0 the ABI may change with any minor release, see the SONAME).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the runtime package has libraries
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborvmarshal-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${ORVMARSHAL_DEB_EXACT}, libboost-dev, libboost-thread-dev, libboost-system-dev")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME orvrpc)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${ORVMARSHAL_DEB_EXACT}")

# The first line is the synopsis, the rest the extended description; the
# summary is CPack's own default, which CPack then leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "remote procedure calls between processes - libraries
liborvmarshal carries JSON messages between the processes of one product
family over in-process, Unix-socket, TCP and TLS transports: requests routed
by method to registered handlers, streams of answers, pushes, and every
pending request failed once when its connection ends.
.
This package holds the shared libraries liborvmarshal, liborvcore and
liborvtransport.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "remote procedure calls between processes - development files
liborvmarshal carries JSON messages between the processes of one product
family over in-process, Unix-socket, TCP and TLS transports.
.
This package holds the C++17 headers, the link names, the CMake package
(find_package(orvmarshal)) and the pkg-config file.")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line client and demo server for orvmarshal services
orvrpc calls, streams from, notifies and watches servers built with
liborvmarshal over Unix sockets, TCP and TLS, lists their methods, reads
traffic logs, and serves demo methods for trying a client.")
include(CPack)
