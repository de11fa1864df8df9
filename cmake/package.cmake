# Installation and packages: the executable alone, under <prefix>/bin.
#
# `make package` configures a tree of its own (build-package/, no tests) and runs
# CPack there:
# a Debian package (stelvane_<version>_<arch>.deb, the executable in /usr/bin, no
# maintainer scripts, so nothing is written into any home at install time) and a
# tarball named like this platform's upgrade asset (stelvane-linux-x64.tar.gz,
# holding usr/bin/stelvane, the package's layout). Installed files are stripped.

install(TARGETS stelvane RUNTIME DESTINATION bin)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(STELVANE_ASSET_ARCH arm64)
  set(STELVANE_DEB_ARCH arm64)
else()
  set(STELVANE_ASSET_ARCH x64)
  set(STELVANE_DEB_ARCH amd64)
endif()
set(STELVANE_ASSET_NAME "stelvane-linux-${STELVANE_ASSET_ARCH}")

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME stelvane)
set(CPACK_PACKAGE_VENDOR "Nexmoor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Puts a team's security policy between AI coding assistants and the workstation")
set(CPACK_PACKAGE_FILE_NAME ${STELVANE_ASSET_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_ARCHIVE_TGZ_FILE_NAME ${STELVANE_ASSET_NAME})
set(CPACK_SET_DESTDIR OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${STELVANE_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Nexmoor <support@nexmoor.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Installs hooks into AI coding assistants (Claude Code, Cursor, Gemini CLI, Codex, OpenCode,\n OpenClaw, GitHub Copilot CLI) that ask the team's cloud endpoint for a verdict before each\n tool use. Per-user setup: stelvane join-team <team URL>, then stelvane install.")

include(CPack)
