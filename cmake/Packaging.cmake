# Installation and the Debian package.
#   cmake --install build                 binary, configuration template, systemd unit, docs
#   cpack --config build/CPackConfig.cmake -G DEB
# A system service lives under /usr with its configuration in /etc.
include(GNUInstallDirs)

install(TARGETS castrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The production template; configs/castrel.yaml is the local stack's sample.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/castrel.yaml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/castrel)
configure_file(${PROJECT_SOURCE_DIR}/packaging/castrel.service.in ${PROJECT_BINARY_DIR}/castrel.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/castrel.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, imagemagick, bubblewrap, adduser")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${PROJECT_BINARY_DIR}/debian/${script} @ONLY)
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/castrel/castrel.yaml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/prerm
    ${PROJECT_BINARY_DIR}/debian/postrm ${PROJECT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
