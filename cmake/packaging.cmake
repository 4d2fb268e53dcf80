# Install rules of the programs and the system files, and the Debian packages
# (`cpack -G DEB` in the build folder, scripts/package-test.sh):
#   qen-r-player        the player, the renderer, their library and assets,
#                       man pages, desktop entry, icon and the boot service;
#   qen-r-player-tools  the helper scripts (control system, project server,
#                       project push, RTSP test picture).

set(QEN_DEB_MAINTAINER "QEN-R player developers <player@qenr.net>")
set(QEN_PACKAGING_SOURCE ${CMAKE_SOURCE_DIR}/packaging)
set(QEN_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# ---------------------------------------------------------------- player

install(TARGETS player_app LIBRARY DESTINATION ${QEN_INSTALL_PRIVATE_DIR} COMPONENT player)
# The player looks for its assets in "data" beside itself.
qen_install_link(${QEN_INSTALL_PRIVATE_DIR}/data ${QEN_INSTALL_DATA_DIR} player)

install(FILES ${QEN_PACKAGING_SOURCE}/qen-r-player.desktop DESTINATION share/applications COMPONENT player)
# Debian's systemd looks in /lib (the packages install with DESTDIR).
install(FILES ${QEN_PACKAGING_SOURCE}/qen-r-player.service DESTINATION /lib/systemd/system COMPONENT player)

# Man pages and changelogs are installed compressed, as Debian wants them.
set(QEN_PACKAGING_OUTPUTS)
function(qen_gzip_for_install source output)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND gzip -9 -n -c "${source}" > "${output}"
    DEPENDS "${source}"
    VERBATIM)
  set(QEN_PACKAGING_OUTPUTS ${QEN_PACKAGING_OUTPUTS} "${output}" PARENT_SCOPE)
endfunction()

foreach(program qen_r_player qen_r_render)
  qen_gzip_for_install(${QEN_PACKAGING_SOURCE}/man/${program}.1 ${QEN_PACKAGING_OUT}/${program}.1.gz)
  install(FILES ${QEN_PACKAGING_OUT}/${program}.1.gz DESTINATION share/man/man1 COMPONENT player)
endforeach()
foreach(tool control-sim project-server push-project test-stream)
  qen_gzip_for_install(${QEN_PACKAGING_SOURCE}/man/qen-r-${tool}.1 ${QEN_PACKAGING_OUT}/qen-r-${tool}.1.gz)
  install(FILES ${QEN_PACKAGING_OUT}/qen-r-${tool}.1.gz DESTINATION share/man/man1 COMPONENT tools)
endforeach()

string(TIMESTAMP QEN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component player tools)
  if(component STREQUAL "player")
    set(QEN_DEB_PACKAGE qen-r-player)
  else()
    set(QEN_DEB_PACKAGE qen-r-player-tools)
  endif()
  configure_file(${QEN_PACKAGING_SOURCE}/changelog.in ${QEN_PACKAGING_OUT}/${QEN_DEB_PACKAGE}/changelog @ONLY)
  qen_gzip_for_install(${QEN_PACKAGING_OUT}/${QEN_DEB_PACKAGE}/changelog ${QEN_PACKAGING_OUT}/${QEN_DEB_PACKAGE}/changelog.gz)
  install(FILES ${QEN_PACKAGING_OUT}/${QEN_DEB_PACKAGE}/changelog.gz ${QEN_PACKAGING_SOURCE}/copyright
          DESTINATION share/doc/${QEN_DEB_PACKAGE} COMPONENT ${component})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${QEN_PACKAGING_OUTPUTS})

# ---------------------------------------------------------------- packages

# libmpv is opened at run time (emulator/media/mpv_library.cc), so the package
# that holds it is named here: dpkg-shlibdeps cannot see it.
file(REAL_PATH ${QEN_MPV_LIBRARY} QEN_MPV_LIBRARY_REAL)
execute_process(
  COMMAND dpkg-query --search ${QEN_MPV_LIBRARY_REAL}
  OUTPUT_VARIABLE QEN_MPV_OWNER
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE QEN_MPV_OWNER_RESULT
  ERROR_QUIET)
if(QEN_MPV_OWNER_RESULT EQUAL 0 AND QEN_MPV_OWNER MATCHES "^([^:,]+)")
  set(QEN_MPV_PACKAGE ${CMAKE_MATCH_1})
else()
  set(QEN_MPV_PACKAGE libmpv2)
endif()
get_property(QEN_FONT_PACKAGES GLOBAL PROPERTY QEN_FONT_PACKAGES)
list(REMOVE_DUPLICATES QEN_FONT_PACKAGES)
list(JOIN QEN_FONT_PACKAGES ", " QEN_FONT_DEPENDS)

set(CPACK_PACKAGE_NAME qen-r-player)
set(CPACK_PACKAGE_VENDOR "QEN-R")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QEN_DEB_MAINTAINER}")
set(CPACK_GENERATOR DEB)
# Absolute destinations (/lib/systemd) and the relative links need DESTDIR;
# the prefix is then CPACK_INSTALL_PREFIX.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL player tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME qen-r-player)
set(CPACK_DEBIAN_PLAYER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PLAYER_PACKAGE_DEPENDS
    "adduser, ${QEN_MPV_PACKAGE}, librsvg2-common, webp-pixbuf-loader, ${QEN_FONT_DEPENDS}, cage, xwayland")
# Descriptions: the synopsis, then the body; CPack indents the body lines.
set(CPACK_COMPONENT_PLAYER_DESCRIPTION "full-screen player for touch-panel projects
Shows touch-panel projects (.vesk and .oxel bundles, .lumoproj documents)
full screen: pages with buttons, sliders, scrolling views and live video,
driven by touches and by a control system over a WebSocket control link.
Receives projects over the local network (discovery, FTP upload, notices)
and from project servers over SFTP.

Includes qen_r_render, which draws a project's page into a PNG without a
display, and a systemd service (disabled when installed) that starts the
player at boot in the cage kiosk compositor.")
set(CPACK_DEBIAN_PLAYER_PACKAGE_CONTROL_EXTRA ${QEN_PACKAGING_SOURCE}/postinst ${QEN_PACKAGING_SOURCE}/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qen-r-player-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "python3, python3-websockets, python3-gi, gir1.2-gstreamer-1.0, gir1.2-gst-rtsp-server-1.0, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly, gstreamer1.0-x")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "helper tools for the QEN-R touch-panel player
Programs for trying out and feeding the player on a network:
qen-r-control-sim, a control system on a WebSocket; qen-r-project-server, a
project server's list service; qen-r-push-project, which pushes a project
bundle to a player as the panel editor does; and qen-r-test-stream, a live
RTSP test picture.")

include(CPack)
