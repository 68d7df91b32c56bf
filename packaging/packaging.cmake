# Installation layout and the Debian packages. Included from the top-level CMakeLists.
# Two components: `drvlarna` (the driver, its window, units and documents) and `tools`
# (the stand-in server and the receiver simulator, for tests and demonstrations).
# The same layout serves `cmake --install` and the packages: the units and the desktop
# launcher are written with the install prefix, so they start the program where it went.
include(GNUInstallDirs)

set(DRV_PACKAGE_MAINTAINER "drvlarna maintainers <drvlarna@mireol.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(DRV_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")

if(TARGET msgserver)
  install(PROGRAMS $<TARGET_FILE:msgserver> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME drvlarna-msgserver
          COMPONENT tools)
endif()
if(TARGET receiver-sim)
  install(PROGRAMS $<TARGET_FILE:receiver-sim> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME drvlarna-receiver-sim
          COMPONENT tools)
endif()

set(DRV_ICON_DIR ${PROJECT_SOURCE_DIR}/src/gui/resources)
set(DRV_ICONS ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES ${DRV_ICON_DIR}/app.png DESTINATION ${DRV_ICONS} RENAME drvlarna.png COMPONENT drvlarna)
install(FILES ${DRV_ICON_DIR}/status.png DESTINATION ${DRV_ICONS} RENAME drvlarna-status.png COMPONENT drvlarna)
install(FILES ${DRV_ICON_DIR}/setup.png DESTINATION ${DRV_ICONS} RENAME drvlarna-setup.png COMPONENT drvlarna)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/drvlarna.ini.example DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT drvlarna)

# The units and the launcher are written for the configured prefix: an install elsewhere
# would start a program that is not there.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(FATAL_ERROR \"configured for ${CMAKE_INSTALL_PREFIX}; to install into \${CMAKE_INSTALL_PREFIX} \"
                        \"configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX}\")
  endif()" COMPONENT drvlarna)

# The units in the source tree name /usr/bin/drvlarna (the package's place, and what the
# unit tests start); the installed ones name the program where this prefix puts it.
set(DRV_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(DRV_GENERATED ${PROJECT_BINARY_DIR}/packaging)
foreach(unit drvlarna.service drvlarna@.service)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/${unit} text)
  string(REPLACE "ExecStart=/usr/bin/drvlarna" "ExecStart=${DRV_FULL_BINDIR}/drvlarna" text "${text}")
  file(GENERATE OUTPUT ${DRV_GENERATED}/${unit} CONTENT "${text}")
endforeach()
# systemd reads units from /lib/systemd/system and from <prefix>/lib/systemd/system for
# /usr/local; the Debian packages of this release keep them in /lib.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(DRV_UNIT_DIR /lib/systemd/system)
else()
  set(DRV_UNIT_DIR lib/systemd/system)
endif()
install(FILES ${DRV_GENERATED}/drvlarna.service ${DRV_GENERATED}/drvlarna@.service DESTINATION ${DRV_UNIT_DIR}
        COMPONENT drvlarna)

# The desktop entry starts the launcher, which picks the window's folder.
configure_file(${CMAKE_CURRENT_LIST_DIR}/drvlarna-window.in ${DRV_GENERATED}/drvlarna-window @ONLY)
file(READ ${CMAKE_CURRENT_LIST_DIR}/drvlarna.desktop text)
string(REPLACE "Exec=drvlarna" "Exec=${CMAKE_INSTALL_FULL_LIBEXECDIR}/drvlarna/drvlarna-window" text "${text}")
file(GENERATE OUTPUT ${DRV_GENERATED}/drvlarna.desktop CONTENT "${text}")
install(PROGRAMS ${DRV_GENERATED}/drvlarna-window DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/drvlarna COMPONENT drvlarna)
install(FILES ${DRV_GENERATED}/drvlarna.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT drvlarna)

# Manual pages and the changelog go compressed to the full and without a time stamp
# (gzip -9n), as Debian wants them.
set(DRV_CHANGELOG ${DRV_GENERATED}/changelog.Debian.gz)
set(DRV_COMPRESSED ${DRV_CHANGELOG})
add_custom_command(OUTPUT ${DRV_CHANGELOG}
                   COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${DRV_CHANGELOG}
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
foreach(page drvlarna:drvlarna drvlarna-msgserver:tools drvlarna-receiver-sim:tools)
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 name)
  list(GET page 1 component)
  add_custom_command(OUTPUT ${DRV_GENERATED}/${name}.1.gz
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/${name}.1 > ${DRV_GENERATED}/${name}.1.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/${name}.1)
  list(APPEND DRV_COMPRESSED ${DRV_GENERATED}/${name}.1.gz)
  install(FILES ${DRV_GENERATED}/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(drv_compressed_docs ALL DEPENDS ${DRV_COMPRESSED})

# Copyright and changelog in each package's document folder.
foreach(package drvlarna drvlarna-tools)
  string(REPLACE "drvlarna-" "" component ${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${DRV_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drvlarna)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Staged through DESTDIR, so that the absolute unit folder lands in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_CONTACT "${DRV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DRV_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped programs; their debug symbols go to a -dbgsym package (needs a build with -g).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL drvlarna tools)

set(CPACK_DEBIAN_DRVLARNA_PACKAGE_NAME drvlarna)
set(CPACK_DEBIAN_DRVLARNA_PACKAGE_SECTION misc)
# The Qt serial-port library is found by shlibdeps; the platform plugins are not.
set(CPACK_DEBIAN_DRVLARNA_PACKAGE_DEPENDS "qt6-qpa-plugins")
# CPack puts a blank before each line of a description; a line of one full stop separates
# paragraphs.
set(CPACK_DEBIAN_DRVLARNA_DESCRIPTION
   "Alarm receiver driver for the central monitoring station
drvlarna reads the event lines of a PKS Larna alarm receiver from a serial
port and delivers each event to the monitoring suite's message server over
TCP. While the server cannot be reached, events are kept in spool files and
delivered later; a file is deleted only after the server has acknowledged it.
The driver also supervises the receiver and reports the loss and return of
the station link.
.
It runs as an operator window with a tray icon, or headless as a systemd
service (drvlarna.service, or drvlarna@NAME.service for several receivers).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME drvlarna-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
   "Test tools for the drvlarna alarm receiver driver
drvlarna-msgserver stands in for the monitoring suite's message server: it
answers the driver's frames, prints the messages it receives and can
misbehave on purpose. drvlarna-receiver-sim plays the alarm receiver on a
pseudo-terminal or a serial device. Both serve tests and demonstrations; an
installation at a monitoring station does not need them.")
# Earlier drvlarna packages carried these two programs.
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES "drvlarna (<< ${PROJECT_VERSION}-1)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_BREAKS "drvlarna (<< ${PROJECT_VERSION}-1)")
include(CPack)
