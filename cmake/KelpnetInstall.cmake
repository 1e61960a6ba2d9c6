# What `cmake --install` puts in place, and the Debian package made from the
# same tree (`cpack -G DEB` in a build configured with the install prefix
# /usr, as the package preset is):
#   lib/                  libkits and libkelpnet with versioned SONAMEs
#   bin/kelpnet-server    the library file, which is also the server program
#   bin/kelpnet-top       the live view of a tree through its status listener
#   include/kelpnet/      the public headers, the platform's among them
#   lib/cmake/Kelpnet/    KelpnetConfig.cmake: Kelpnet::kelpnet, kelpnet_add_addon()
#   lib/pkgconfig/        kelpnet.pc
#   lib/systemd/system/   kelpnet-server.service
#   etc/kelpnet/          kelpnet-server.conf
include(CMakePackageConfigHelpers)

set(KN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelpnet)

# libkelpnet is a program too: it keeps its execute bits, as Debian's
# libraries otherwise would not.
set(CMAKE_INSTALL_SO_NO_EXE OFF)
install(TARGETS kits kelpnet EXPORT KelpnetTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelpnet)
get_property(kn_public_headers GLOBAL PROPERTY KN_PUBLIC_HEADERS)
install(FILES ${kn_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelpnet)

# The server program on PATH: a link to the library file, which the kernel
# runs as a program. Node processes start from the file the link names.
file(RELATIVE_PATH kn_server_link_target ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/libkelpnet.so.${PROJECT_VERSION})
install(CODE "
  set(kn_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${kn_bin}\")
  message(STATUS \"Installing: \${kn_bin}/kelpnet-server -> ${kn_server_link_target}\")
  file(CREATE_LINK ${kn_server_link_target} \"\${kn_bin}/kelpnet-server\" SYMBOLIC)")

install(TARGETS kelpnet-top RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT KelpnetTargets NAMESPACE Kelpnet:: DESTINATION ${KN_CMAKE_DIR})
configure_package_config_file(cmake/KelpnetConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KelpnetConfig.cmake INSTALL_DESTINATION ${KN_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KelpnetConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KelpnetConfig.cmake
              ${CMAKE_BINARY_DIR}/KelpnetConfigVersion.cmake cmake/KelpnetAddOn.cmake
        DESTINATION ${KN_CMAKE_DIR})

# pkg-config finds the prefix from the file's own place, so an installed
# tree can be moved.
file(RELATIVE_PATH kn_pc_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(packaging/kelpnet.pc.in ${CMAKE_BINARY_DIR}/kelpnet.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kelpnet.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The server as a service.
configure_file(packaging/kelpnet-server.service.in ${CMAKE_BINARY_DIR}/kelpnet-server.service
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kelpnet-server.service
        DESTINATION lib/systemd/system)
# Below the prefix, except for the system's own prefix, whose settings live in
# /etc (where the unit looks).
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(kn_config_dir /etc/kelpnet)
else()
  set(kn_config_dir ${CMAKE_INSTALL_SYSCONFDIR}/kelpnet)
endif()
install(FILES packaging/kelpnet-server.conf DESTINATION ${kn_config_dir})

install(FILES docs/README.md docs/tutorial.md docs/guide.md docs/deploying.md
              docs/flattened-message.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The API reference, from the public headers.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  configure_file(docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs COMMAND Doxygen::doxygen ${CMAKE_BINARY_DIR}/Doxyfile
                    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                    COMMENT "API reference in ${CMAKE_BINARY_DIR}/docs/html")
endif()

set(CPACK_PACKAGE_NAME kelpnet)
set(CPACK_PACKAGE_VENDOR "Kelpnet")
set(CPACK_PACKAGE_CONTACT "Kelpnet developers <kelpnet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Distributed computing framework: trees of nodes across processes and machines")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, zlib1g, libssl3, passwd")
configure_file(packaging/conffiles.in ${CMAKE_BINARY_DIR}/debian/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
