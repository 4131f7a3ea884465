# Installation and the Debian package.
#   cmake --install build                 binary, sample configuration, systemd unit
#   cpack --config build/CPackConfig.cmake -G DEB
# A system service lives under /usr with its configuration in /etc.
include(GNUInstallDirs)

install(TARGETS castrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/configs/castrel.yaml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/castrel)
configure_file(${PROJECT_SOURCE_DIR}/packaging/castrel.service.in ${PROJECT_BINARY_DIR}/castrel.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/castrel.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME castrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "castrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless media-processing worker (HLS packages, previews, speech-to-text)")
set(CPACK_PACKAGE_CONTACT "castrel maintainers <castrel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The shared libraries the binary links (gRPC, protobuf, curl, librdkafka,
# MagickWand, ...) come from dpkg-shlibdeps; the tools it runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, imagemagick, adduser")
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${PROJECT_BINARY_DIR}/debian/postinst @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/castrel/castrel.yaml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
