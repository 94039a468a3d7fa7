# Install rules and packaging.
include(GNUInstallDirs)

# One name for the desktop entry's file, its icon and the window's class (StartupWMClass);
# main.cpp gives it to Qt as the application and desktop file name.
set(YUESHENG_DESKTOP_ID yuesheng)
set(YUESHENG_PROGRAM yuesheng)
target_compile_definitions(yuesheng PRIVATE YUESHENG_DESKTOP_ID="${YUESHENG_DESKTOP_ID}")

install(TARGETS yuesheng RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET yuesheng-service)
    install(TARGETS yuesheng-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Exec names the program without a directory: the same entry serves `cmake --install`
# under any prefix and the package under /usr, both with bin on PATH.
configure_file(${PROJECT_SOURCE_DIR}/packaging/yuesheng.desktop.in
    ${PROJECT_BINARY_DIR}/packaging/${YUESHENG_DESKTOP_ID}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${YUESHENG_DESKTOP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(icons ${PROJECT_SOURCE_DIR}/packaging/icons)
install(FILES ${icons}/yuesheng.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${YUESHENG_DESKTOP_ID}.svg)
foreach(size 16 32 48 64 128 256)
    install(FILES ${icons}/yuesheng-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME ${YUESHENG_DESKTOP_ID}.png)
endforeach()

# The Debian package: `cpack -G DEB` in the build tree (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME yuesheng)
set(CPACK_PACKAGE_VENDOR "yuesheng developers")
set(CPACK_PACKAGE_CONTACT "yuesheng developers <yuesheng@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find, download and save synchronised LRC lyrics")
set(CPACK_PACKAGE_DESCRIPTION
    "A small desktop tool: type a song and/or a singer, pick one of the results of the \
lyrics search service, read and edit its LRC text, and save it as a .lrc file.")
if(TARGET yuesheng-service)
    string(APPEND CPACK_PACKAGE_DESCRIPTION
        " Comes with yuesheng-service, a lyrics search service of its own.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (Qt, libcurl, libstdc++) come from dpkg-shlibdeps.
# Listed by hand what is loaded, run or drawn without being linked: libcurl, which the
# window loads at its first download, the browser engine's helper process, Qt's
# platform plugins, the CJK font, xdg-open, and the service's conversion tables of the
# Chinese script (OpenCC's t2s.json and s2t.json, read at run time).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4, libqt6webenginecore6-bin, qt6-qpa-plugins, qt6-translations-l10n, fonts-wqy-microhei, xdg-utils, libopencc-data")
include(CPack)
