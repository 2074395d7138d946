# What `cmake --install` puts where (honouring CMAKE_INSTALL_PREFIX and
# DESTDIR), and the Debian package CPack makes of it (`cpack -G DEB` in the
# build directory). Manual pages and the changelog are compressed at build
# time, as Debian installs them.
include(GNUInstallDirs)

set(MCHURCH_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/mchurch)
set(MCHURCH_MAN_PAGES mchurch.1)
if(TARGET mchurch-watch)
  list(APPEND MCHURCH_MAN_PAGES mchurch-watch.1)
endif()

find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed)
foreach(page ${MCHURCH_MAN_PAGES})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/docs/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page} VERBATIM)
  list(APPEND compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/man/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
# The README the package installs names only what the package installs.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/README.md
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/README.md -DOUT=${CMAKE_BINARY_DIR}/doc/README.md
          -P ${CMAKE_SOURCE_DIR}/packaging/InstalledReadme.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/InstalledReadme.cmake VERBATIM)
add_custom_target(mchurch_docs ALL DEPENDS ${compressed} ${CMAKE_BINARY_DIR}/man/changelog.gz
  ${CMAKE_BINARY_DIR}/doc/README.md)

install(TARGETS mchurch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET mchurch-watch)
  install(TARGETS mchurch-watch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The watch's web page where mchurch-watch looks beside its bin/: the page
# and xterm.js as the build installed it from the pinned lock file (only
# the files the page loads, with xterm.js's licence).
if(TARGET watch_web)
  set(web ${CMAKE_BINARY_DIR}/watch-web)
  set(web_dest ${CMAKE_INSTALL_DATADIR}/mchurch/watch-web)
  install(FILES ${web}/index.html ${web}/watch.js ${web}/watch.css DESTINATION ${web_dest})
  if(EXISTS ${CMAKE_SOURCE_DIR}/tools/watch/web/package-lock.json)
    set(xterm_dir node_modules/@xterm/xterm)
    install(FILES ${web}/${xterm_dir}/lib/xterm.js DESTINATION ${web_dest}/${xterm_dir}/lib
            OPTIONAL)
    install(FILES ${web}/${xterm_dir}/css/xterm.css DESTINATION ${web_dest}/${xterm_dir}/css
            OPTIONAL)
    install(FILES ${web}/${xterm_dir}/LICENSE DESTINATION ${web_dest}/${xterm_dir} OPTIONAL)
  endif()
endif()
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/doc/README.md packaging/copyright
  ${CMAKE_BINARY_DIR}/man/changelog.gz DESTINATION ${MCHURCH_DOC_DIR})
# The picture of the watch's page README shows, where its link leads.
install(FILES docs/watch-web.png DESTINATION ${MCHURCH_DOC_DIR}/docs)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME mchurch)

# --- the Debian package ------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mchurch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "MurkVale Church developers <maintainers@murkvale.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "church door for multi-player BBS door games")
set(CPACK_PACKAGE_DESCRIPTION "MurkVale Church is a door a multi-player BBS door game starts when a
caller walks into its church: the altar, confession, the poor pot,
candles and prayers, the bank and a rare fight with an orc. It reads the
host game's drop file and the caller's player record and hands both
back.
.
Callers play over a serial line, a pty, a TCP or telnet connection, an
inherited socket or standard input and output, through the door's own
UART driver or a FOSSIL driver; the sysop watches on the local terminal.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Directories the package shares with the system are not its own.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackNeeds.cmake)
include(CPack)
