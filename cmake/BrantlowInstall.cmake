# Install layout and the Debian package.
#
# The executable finds its data at <bindir>/../share/brantlow and its icon at
# <bindir>/../share/icons/hicolor/scalable/apps, so every path below stays
# relative to the prefix: `cmake --install . --prefix P` and DESTDIR both keep
# that relation.
include(GNUInstallDirs)

# The systemd folders are fixed below the prefix: GNUInstallDirs' LIBDIR is
# lib/<triplet> on Debian, where systemd does not look.
set(BRANTLOW_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd unit goes, below the prefix")
set(BRANTLOW_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Where the service user's sysusers.d entry goes")
set(BRANTLOW_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING "Where the tmpfiles.d entry for /srv/tftp goes")

install(TARGETS brantlow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page and the changelog compressed as Debian's policy has them:
# gzip -9, without the name and time that would make every build differ.
find_program(BRANTLOW_GZIP gzip REQUIRED)
set(brantlow_compressed)
foreach(pair "docs/brantlow.1;brantlow.1.gz" "packaging/changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/compressed/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" sh ${BRANTLOW_GZIP} ${PROJECT_SOURCE_DIR}/${source}
      ${PROJECT_BINARY_DIR}/compressed/${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND brantlow_compressed ${PROJECT_BINARY_DIR}/compressed/${output})
endforeach()
add_custom_target(brantlow_compressed_docs ALL DEPENDS ${brantlow_compressed})
# Whoever builds only the program can still install and pack it.
add_dependencies(brantlow brantlow_compressed_docs)
install(FILES ${PROJECT_BINARY_DIR}/compressed/brantlow.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The licence and the history, where Debian looks for them: in the folder
# named after the package, which differs between the two builds.
if(BRANTLOW_WITH_GUI)
  set(BRANTLOW_PACKAGE_NAME "brantlow")
else()
  set(BRANTLOW_PACKAGE_NAME "brantlow-headless")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/compressed/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${BRANTLOW_PACKAGE_NAME})

if(BRANTLOW_WITH_GUI)
  # The help files, the icons and the menu entry belong to the window only.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/help/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/brantlow/help)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/brantlow.svg
    ${PROJECT_SOURCE_DIR}/resources/icons/brantlow-small.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/brantlow.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

# The unit names the installed executable by its absolute path, which is known
# only at install time: `cmake --install --prefix` and cpack choose the prefix
# then. So the unit is written by the install step itself, straight into place.
install(CODE "
  set(BRANTLOW_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/brantlow\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRANTLOW_UNIT_DIR}/brantlow.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/brantlow.service.in\" \"\${unit}\" @ONLY)
  file(CHMOD \"\${unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")
# The socket that systemd binds for the service, port 69 on every address.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brantlow.socket DESTINATION ${BRANTLOW_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brantlow.sysusers DESTINATION ${BRANTLOW_SYSUSERS_DIR}
  RENAME brantlow.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brantlow.tmpfiles DESTINATION ${BRANTLOW_TMPFILES_DIR}
  RENAME brantlow.conf)

# cpack -G DEB in a build folder.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${BRANTLOW_PACKAGE_NAME}")
if(BRANTLOW_WITH_GUI)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "brantlow-headless")
  set(CPACK_DEBIAN_PACKAGE_REPLACES "brantlow-headless")
  # Qt draws the SVG icons through a plugin, which dpkg-shlibdeps cannot see.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6svg6")
else()
  # The same program without the window, for servers: no Qt needed. Both
  # ship /usr/bin/brantlow, so only one of the two can be installed.
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "brantlow")
  set(CPACK_DEBIAN_PACKAGE_REPLACES "brantlow")
  set(CPACK_DEBIAN_PACKAGE_PROVIDES "brantlow")
endif()
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The package's program carries no symbols; a debug build keeps its own.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VENDOR "Brantlow")
set(CPACK_PACKAGE_CONTACT "Brantlow maintainers <maintainers@brantlow.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TFTP server with a live list of transfers")
set(CPACK_PACKAGE_DESCRIPTION "Brantlow serves downloads and uploads under one root directory to any
TFTP client over IPv4 and IPv6, in octet and netascii mode, with the
blksize, timeout, tsize and windowsize options, 20 transfers at once
unless set otherwise, and a log of the requests it refused and why.")
if(BRANTLOW_WITH_GUI)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
It runs as a desktop program that lists the transfers live, or headless
under systemd.")
else()
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
This build has no window and needs no Qt: it runs headless, under systemd
or from a terminal.")
endif()
set(CPACK_PACKAGE_INSTALL_DIRECTORY "brantlow")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brantlow.invalid/")
if(NOT CPACK_PACKAGING_INSTALL_PREFIX)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()

# dpkg-shlibdeps reads the real dependencies off the executable; without it
# (no dpkg-dev), the libraries the program links are named by hand.
find_program(BRANTLOW_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BRANTLOW_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(BRANTLOW_WITH_GUI)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libqt6widgets6, libqt6gui6, libqt6core6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
endif()

# The service user and /srv/tftp come from the sysusers.d and tmpfiles.d
# entries; the unit is not enabled on install, since it serves the network
# (read-only until the administrator allows uploads).
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_BINARY_DIR}/packaging/postinst COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_BINARY_DIR}/packaging/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_BINARY_DIR}/packaging/postinst;${PROJECT_BINARY_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
