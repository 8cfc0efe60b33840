# Installation and the Debian package.
#
# The program relies on its folder (configuration, public_html, the CGI
# modules, the window module, the tunnel client, the libraries beside them),
# so it installs as one folder, /opt/sentrel-revuvorad, found at run time
# through RPATH $ORIGIN. Around it: a link on the PATH, the menu entry with its icon, an
# XDG autostart entry (the windowed program starts at login), a systemd unit
# for headless machines, and the CORE configuration as a conffile in /etc
# (the program folder holds a link to it).
#
# Destinations are relative to an install root of "/" (the default prefix
# here); `cmake --install build --prefix DIR` stages the same tree under DIR.
#   cmake --build build --target package     (or: cd build && cpack -G DEB)

set(SENTREL_PACKAGE_NAME sentrel-revuvorad)
set(SENTREL_INSTALL_FOLDER opt/${SENTREL_PACKAGE_NAME})
set(SENTREL_PROGRAM_FOLDER /${SENTREL_INSTALL_FOLDER})
set(SENTREL_CONFIG_FOLDER etc/${SENTREL_PACKAGE_NAME})
set(SENTREL_CORE_CONFIG Sentrel_RevUvorad_CORE_Config.ini)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install root (the layout below is rooted at /)" FORCE)
endif()

# One version for the package and the programs' --version.
target_compile_definitions(Sentrel_RevUvorad PRIVATE SENTREL_VERSION="${PROJECT_VERSION}")
target_compile_definitions(Sentrel_RevUvorad_kivo_client PRIVATE SENTREL_VERSION="${PROJECT_VERSION}")

# --- the program folder ---
set(sentrel_installed_targets
  Sentrel_RevUvorad Sentrel_RevUvorad_window Sentrel_RevUvorad_kivo_client sentrel-service fetchReel_cgi image_cgi video_cgi x264orvi
  sentrel_platform)
# Installed binaries find the libraries beside them, wherever the folder is.
set_target_properties(${sentrel_installed_targets} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${sentrel_installed_targets}
  RUNTIME DESTINATION ${SENTREL_INSTALL_FOLDER}
  LIBRARY DESTINATION ${SENTREL_INSTALL_FOLDER} NAMELINK_SKIP)
install(DIRECTORY packaging/public_html/ DESTINATION ${SENTREL_INSTALL_FOLDER}/public_html)
# The HTTP server maps its script paths to these; it cannot create them in a
# read-only folder.
install(DIRECTORY DESTINATION ${SENTREL_INSTALL_FOLDER}/public_html/axis-cgi)
install(DIRECTORY DESTINATION ${SENTREL_INSTALL_FOLDER}/public_html/scripts)

# The CORE configuration: edited by the administrator in /etc, a conffile of
# the package, read by the program through the link in its folder.
install(FILES packaging/${SENTREL_CORE_CONFIG} DESTINATION ${SENTREL_CONFIG_FOLDER})

# Links are made in the build tree and installed as links (relative, so a
# staged tree or a chroot resolves them within itself).
set(sentrel_links ${CMAKE_BINARY_DIR}/packaging/links)
file(MAKE_DIRECTORY ${sentrel_links}/bin ${sentrel_links}/folder)
file(CREATE_LINK ../../${SENTREL_INSTALL_FOLDER}/Sentrel_RevUvorad
  ${sentrel_links}/bin/${SENTREL_PACKAGE_NAME} SYMBOLIC)
file(CREATE_LINK ../../${SENTREL_CONFIG_FOLDER}/${SENTREL_CORE_CONFIG}
  ${sentrel_links}/folder/${SENTREL_CORE_CONFIG} SYMBOLIC)
install(FILES ${sentrel_links}/bin/${SENTREL_PACKAGE_NAME} DESTINATION usr/bin)
install(FILES ${sentrel_links}/folder/${SENTREL_CORE_CONFIG} DESTINATION ${SENTREL_INSTALL_FOLDER})

# --- desktop: menu entry, icon (drawn by the skin generator), autostart ---
install(FILES packaging/${SENTREL_PACKAGE_NAME}.desktop DESTINATION usr/share/applications)
install(FILES ${CMAKE_BINARY_DIR}/app/gui/skin/app-icon.png
  DESTINATION usr/share/icons/hicolor/64x64/apps RENAME ${SENTREL_PACKAGE_NAME}.png)
install(FILES packaging/${SENTREL_PACKAGE_NAME}-autostart.desktop
  DESTINATION etc/xdg/autostart RENAME ${SENTREL_PACKAGE_NAME}.desktop)
# The icon is a build product of the window library.
add_custom_target(sentrel_install_files ALL DEPENDS ${CMAKE_BINARY_DIR}/app/gui/skin/app-icon.png)

# --- systemd: one headless instance per user, sentrel-revuvorad@LOGIN ---
configure_file(packaging/${SENTREL_PACKAGE_NAME}@.service.in
  ${CMAKE_BINARY_DIR}/packaging/${SENTREL_PACKAGE_NAME}@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${SENTREL_PACKAGE_NAME}@.service DESTINATION lib/systemd/system)

# --- the Debian package ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${SENTREL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Sentrel")
set(CPACK_PACKAGE_CONTACT "Sentrel RevUvorad developers <revuvorad@sentrel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "webcam as a network camera of the Sentrel service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Sentrel RevUvorad turns a PC webcam into a camera of the Sentrel cloud video-monitoring service: it "
  "captures the webcam, detects motion, keeps the last two minutes in memory, records and uploads clips "
  "on request, streams live H.264 over RTSP and keeps two tunnel clients connected to the service's relay. "
  "Installed in /opt/sentrel-revuvorad; started from the menu, at login, or headless through the systemd "
  "unit sentrel-revuvorad@LOGIN.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; our own two
# libraries lie beside the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${SENTREL_PROGRAM_FOLDER})
# Loaded at run time, so no linker tells: the GStreamer elements of the RTSP
# server (appsrc, rtph264pay, RTP session and UDP elements) and of camera
# pipelines (videotestsrc, videoconvert, appsink, v4l2src), and xdg-open for
# the service's pages. (Qt's X11 platform plugin comes with libqt6gui6; Qt
# itself through the window module, which dpkg-shlibdeps reads too.)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, xdg-utils")
# Decoders for video files and streams in CAMERA_SOURCES, certificates for
# the HTTPS upload, Qt on Wayland without XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-libav, ca-certificates, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
