# The Debian package, through CPack: cpack -G DEB in the build directory (see
# scripts/package.sh), with CMAKE_INSTALL_PREFIX=/usr so that the libraries go
# to the multiarch directory and the configuration to /etc.

set(debian "${CMAKE_CURRENT_SOURCE_DIR}/debian")
file(STRINGS "${debian}/changelog" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quillpost \\(${PROJECT_VERSION}\\) ")
    message(WARNING "packaging/debian/changelog has no entry for version ${PROJECT_VERSION}")
endif()
# The Maintainer field is the signer of the latest changelog entry, as
# dpkg-genchangelog gives it: the address is written in one place.
file(STRINGS "${debian}/changelog" changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES "^ -- ([^<]+ <[^>]+>)  ")
    message(FATAL_ERROR "packaging/debian/changelog: no signed entry (\" -- Name <address>  date\")")
endif()
set(package_maintainer "${CMAKE_MATCH_1}")
set(docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/quillpost")
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
    COMMAND gzip -9nc "${debian}/changelog" > "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
    DEPENDS "${debian}/changelog")
add_custom_target(debian_changelog ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz" "${debian}/copyright" DESTINATION "${docdir}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VENDOR "The quillpost developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended email re-sending service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quillpost watches a directory of stored raw messages (.eml files) and
re-sends each of them through one SMTP server to configured recipients, as
RFC 5322 re-sent messages: a Resent- block on top, delivery traces removed,
blind copies hidden, and a badge with the original addressing at the top of
every body. A file is deleted only after the server accepted its message.
.
The package holds the program, its libraries, a systemd service (plain and
templated) running as a system account, and man pages.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${package_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries are in the system's directory under their sonames: dpkg gets
# their shlibs file, and ldconfig runs through its trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The account is made by systemd-sysusers where systemd is, else by adduser;
# the unit reloads through /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${debian}/conffiles" "${debian}/triggers" "${debian}/postinst" "${debian}/prerm" "${debian}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only what runs: the headers, pkg-config file and link names of the
# libraries are development files.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

include(CPack)
