# Installing and packaging: `cmake --install` puts the three programs and the kestrova(1) manual
# page under the prefix; the `package` target (CPack) makes a Debian package of the same.
include(GNUInstallDirs)

# The manual page, generated at build time from the command tree the program builds out of the
# tool registry, so it always lists the program's own subcommands, options and exit statuses.
add_executable(kestrova_manpage_generator ${PROJECT_SOURCE_DIR}/tools/generate_manpage.cpp)
target_link_libraries(kestrova_manpage_generator PRIVATE kestrova_cli kestrova_roots kestrova_settings)
set(KESTROVA_MANPAGE ${CMAKE_BINARY_DIR}/man/kestrova.1)
add_custom_command(OUTPUT ${KESTROVA_MANPAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND kestrova_manpage_generator ${KESTROVA_MANPAGE} ${PROJECT_VERSION}
  COMMAND gzip -9nf ${KESTROVA_MANPAGE}
  DEPENDS kestrova_manpage_generator
  COMMENT "Generating the kestrova(1) manual page from the tool registry"
  VERBATIM)
add_custom_target(kestrova_manpage ALL DEPENDS ${KESTROVA_MANPAGE}.gz)

install(TARGETS kestrova kestrova-mcp kestrova-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KESTROVA_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR kestrova)
set(CPACK_PACKAGE_CONTACT "kestrova maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line client of the Tarvenna marketplace for AI agents")
set(CPACK_PACKAGE_DESCRIPTION "kestrova runs each marketplace tool as a subcommand and prints one JSON line;
kestrova-mcp serves the same tools over the Model Context Protocol; kestrova-sandbox is a
local marketplace to rehearse against.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
# The dependencies of what stays dynamic (OpenSSL, glibc; SQLite for the sandbox; libcurl where
# it is Debian's shared library), read off the binaries by dpkg-shlibdeps on the release that
# builds the package, so each release's package names its own libraries (libssl3 on Debian 12,
# libssl3t64 on Debian 13).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(KESTROVA_BUILD_TESTS)
  add_test(NAME Install.ProgramsAndManualPage
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR})
endif()
