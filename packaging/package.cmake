# Install rules and the Debian package (`make package`). Included at the end
# of the top-level CMakeLists.txt, after every target, so that the rule for
# kestrum-check and kestrum-migrate apply as soon as those targets exist.

include(GNUInstallDirs)

install(TARGETS kestrum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kestrum-check)
  install(TARGETS kestrum-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET kestrum-migrate)
  install(TARGETS kestrum-migrate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES config.example.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(APPLE)
  install(FILES packaging/kestrum.plist DESTINATION /Library/LaunchDaemons RENAME org.kestrum.server.plist)
else()
  # The Debian package's unit; the plist rides along as an example for the
  # Mac that keeps the library.
  install(FILES packaging/kestrum.service DESTINATION lib/systemd/system)
  install(FILES packaging/kestrum.plist DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# Documentation files Debian requires beside the program, compressed the way
# Debian compresses them (gzip -9n: no name, no time, reproducible).
set(_pkgdoc ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkgdoc})
foreach(_f changelog kestrum.1)
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/${_f}
                  OUTPUT_FILE ${_pkgdoc}/${_f}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/packaging/kestrum.1)
install(FILES ${_pkgdoc}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_pkgdoc}/kestrum.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# `cpack` installs without building everything first: the package holds
# only the server, built by `make package`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrum developers <kestrum@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted photo and video backup server")
set(CPACK_PACKAGE_DESCRIPTION "Kestrum serves a JSON API over HTTP to phone and desktop apps that back up
their photos and videos: sign-in, devices, media records with thumbnails,
chunked uploads of the originals, browsing and file serving. Metadata lives
in one SQLite file, media files in a directory tree under /var/lib/kestrum.
The package runs it as a systemd service under its own system user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libmagic is loaded at run time (for files without a known extension).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libmagic1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, libheif-examples")
# libpq is loaded only for a PostgreSQL catalogue (database_url).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libpq5")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_test(NAME packaging_units COMMAND ${KESTRUM_PYTHON3} ${PROJECT_SOURCE_DIR}/packaging/units_test.py)
set_tests_properties(packaging_units PROPERTIES LABELS unit)
