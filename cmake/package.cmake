# Installation and the Debian package (scripts/package).
#
# `cmake --install` puts the three programs in bin/, the menu entry, the icon in
# the hicolor theme and the AppStream metainfo in share/, and the copyright and
# changelog in share/doc/tarvo-launcher. CPack turns the same tree into a .deb.
include(GNUInstallDirs)

set(TARVO_APP_ID "app.tarvo.TARVO")
set(packaging "${CMAKE_SOURCE_DIR}/packaging")
set(generated "${CMAKE_BINARY_DIR}/generated/packaging")

install(TARGETS tarvo-launcher tarvo-publish tarvo-status RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${packaging}/${TARVO_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
configure_file("${packaging}/${TARVO_APP_ID}.metainfo.xml.in" "${generated}/${TARVO_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${generated}/${TARVO_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES "${packaging}/icons/${size}x${size}/${TARVO_APP_ID}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()

# Debian wants the changelog and manual pages compressed without a time
# stamp, so that the package's bytes do not depend on when it was built.
foreach(page tarvo-launcher.1 tarvo-publish.1 tarvo-status.1)
  set(page_gz "${generated}/${page}.gz")
  add_custom_command(OUTPUT "${page_gz}"
    COMMAND gzip -9 -n -c "${packaging}/man/${page}" > "${page_gz}"
    DEPENDS "${packaging}/man/${page}" VERBATIM)
  list(APPEND packaging_outputs "${page_gz}")
  install(FILES "${page_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

configure_file("${packaging}/changelog" "${generated}/changelog" @ONLY)
set(changelog_gz "${generated}/changelog.gz")
add_custom_command(OUTPUT "${changelog_gz}"
  COMMAND gzip -9 -n -c "${generated}/changelog" > "${changelog_gz}"
  DEPENDS "${generated}/changelog" VERBATIM)
add_custom_target(tarvo_packaging_files ALL DEPENDS "${changelog_gz}" ${packaging_outputs})
install(FILES "${packaging}/copyright" "${changelog_gz}" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/tarvo-launcher")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo-launcher)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "TARVO <packages@tarvo.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher and updater of TARVO")
# The lines below the summary; CPack indents them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Shows a splash window while it makes sure that a verified copy of TARVO is
installed for the user, installs or updates it when needed, and opens it.
Manifests are signed with Ed25519 and archives checked against SHA-256.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarvo.app")
set(CPACK_STRIP_FILES ON)
# The linked libraries (curl, OpenSSL, zlib, libxcb, libwayland-client, the C++ runtime) come from
# dpkg-shlibdeps. The window libraries are opened at run time and bsdtar is a
# program that the launcher runs, so the linker sees neither: they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgtk-3-0, libwebkit2gtk-4.1-0, libarchive-tools, libproxy1v5")
# The updater opens libproxy at run time to read the desktop's proxy settings
# and run PAC scripts. Without its plugins it still finds what the others
# give (the environment, then direct): GNOME's settings need the GSettings
# plugin, PAC scripts the WebKit one, which brings a script engine of its own
# (JavaScriptCore 4.0) into the updater only; KDE's settings the KConfig one,
# which brings KDE's libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libproxy1-plugin-gsettings, libproxy1-plugin-webkit")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libproxy1-plugin-kconfig")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
