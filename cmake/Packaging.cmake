# The Debian package (cpack -G DEB, see scripts/build-deb.sh). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr -DADDRSYNC_SYSTEMD_UNIT_DIR=/lib/systemd/system for Debian's layout.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME addrsync)
set(CPACK_PACKAGE_VENDOR "addrsync developers")
set(CPACK_PACKAGE_CONTACT "${ADDRSYNC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "One run reads API keys and domains from .env in its working directory, looks\n"
  "up the machine's public IPv4 address and rewrites every A record of each\n"
  "domain that differs, through Porkbun's JSON API v3. A systemd timer runs it\n"
  "every five minutes.")
# The package installs what `cmake --install` would, under the prefix configured.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # addrsync_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # libc6 and libcurl4, found by dpkg-shlibdeps
# The trust store it verifies against, and what the maintainer scripts create the user with.
# libcurl's symbols only ask for 7.16.2; the options the client sets need 7.85 (as the build does).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, adduser, libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
