# What `cmake --install` puts where, and the Debian package CPack builds from
# it (`cpack -G DEB` in a build folder; a release build with static
# dependencies gives a package that needs little beyond the C library).

include(GNUInstallDirs)

install(TARGETS halvo-cua halvo-cua-mcp halvo-cua-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/halvo-cua.1 ${PROJECT_SOURCE_DIR}/docs/man/halvo-cua-mcp.1
              ${PROJECT_SOURCE_DIR}/docs/man/halvo-cua-emulator.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion, zsh and fish look for the completions of installed
# programs; the names are the ones each shell loads on demand.
install(FILES ${PROJECT_SOURCE_DIR}/completions/halvo-cua.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME halvo-cua)
install(FILES ${PROJECT_SOURCE_DIR}/completions/halvo-cua-mcp.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME halvo-cua-mcp)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_halvo-cua ${PROJECT_SOURCE_DIR}/completions/_halvo-cua-mcp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/halvo-cua.fish ${PROJECT_SOURCE_DIR}/completions/halvo-cua-mcp.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
              ${PROJECT_SOURCE_DIR}/docs/agents.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halvo-cua)
# Running the server as a service: replicas under systemd behind nginx.
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/nginx-halvo-cua-mcp.conf
              ${PROJECT_SOURCE_DIR}/docs/examples/halvo-cua-mcp@.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halvo-cua/examples)
install(FILES ${PROJECT_SOURCE_DIR}/emulator/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halvo-cua
        RENAME emulator.md)

set(HALVO_PACKAGE_MAINTAINER "halvo-cua maintainers <maintainers@halvo.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME halvo-cua)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HALVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for a cloud computer-use agent service")
set(CPACK_PACKAGE_DESCRIPTION
    "The service carries out goals written in plain language on the user's registered desktop computers. \
halvo-cua submits goals as tasks, follows them to their end, stops them, and reports the account's devices \
and the local setup, for a person, a shell script or another agent. Every call prints one JSON document \
(or NDJSON progress lines and one result line) and exits 0 or 1.

Also contains halvo-cua-mcp, the same tools as a Model Context Protocol server over stdio for agent hosts, \
and halvo-cua-emulator, a local stand-in for the service for working and testing offline.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/;/build/;/build-[^/]*/")

find_program(HALVO_DPKG_DEB dpkg-deb)
if(HALVO_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the packages of the shared libraries the programs load
# (only the C library and, for the emulator, the C++ runtime when the
# dependencies are linked statically).
find_program(HALVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HALVO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(HALVO_DPKG_DEB)
  message(WARNING "dpkg-shlibdeps not found (package dpkg-dev): the Debian package will name no dependencies")
endif()

include(CPack)
