# The device component (included from packaging/CMakeLists.txt): TARVOVoIP,
# TARVOVoIPWatchDog and their manual pages, the example TARVOVoIP.conf, the
# start-up integration (systemd unit, init script, their runner and
# settings), the bundle's installer and INSTALL text, the maintainer
# scripts, and the package's control data. Packed by the cross build.
install(TARGETS TARVOVoIP TARVOVoIPWatchDog
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT device)
intercom_man_page(device TARVOVoIP 8)
intercom_man_page(device TARVOVoIPWatchDog 8)

# Where the start-up integration finds things. With the prefix /usr (the
# packages) the configuration is in /etc, the working directory in
# /var/lib/tarvo and the unit in /lib/systemd/system, outside the prefix
# (install with DESTDIR to stage them); with any other prefix all is under it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dest /etc)
  set(var_dest /var)
  set(unit_dest /lib/systemd/system)
else()
  set(etc_dest ${CMAKE_INSTALL_SYSCONFDIR})
  set(var_dest ${CMAKE_INSTALL_LOCALSTATEDIR})
  set(unit_dest lib/systemd/system)
endif()
set(COMMUNICATOR ${CMAKE_INSTALL_FULL_BINDIR}/TARVOVoIP)
set(WATCHDOG ${CMAKE_INSTALL_FULL_BINDIR}/TARVOVoIPWatchDog)
set(WORKDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/tarvo)
set(RUNNER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tarvo/tarvo-watchdog-run)
set(DEFAULTS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/tarvo-watchdog)
set(INIT_SCRIPT ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d/tarvo-watchdog)
set(LOGROTATE_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/${DEVICE_PACKAGE})
set(EXAMPLE_CONF ${CMAKE_INSTALL_FULL_DATADIR}/doc/${DEVICE_PACKAGE}/examples/TARVOVoIP.conf)

set(gen ${CMAKE_CURRENT_BINARY_DIR}/device)
foreach(file TARVOVoIP.conf tarvo-watchdog-run tarvo-watchdog.init tarvo-watchdog.service tarvo-watchdog.default
    tarvo-voip.logrotate)
  configure_file(device/${file}.in ${gen}/${file} @ONLY)
endforeach()
install(FILES ${gen}/TARVOVoIP.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${DEVICE_PACKAGE}/examples COMPONENT device)
install(PROGRAMS ${gen}/tarvo-watchdog-run
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tarvo COMPONENT device)
install(PROGRAMS ${gen}/tarvo-watchdog.init
  DESTINATION ${etc_dest}/init.d RENAME tarvo-watchdog COMPONENT device)
install(FILES ${gen}/tarvo-watchdog.default
  DESTINATION ${etc_dest}/default RENAME tarvo-watchdog COMPONENT device)
install(FILES ${gen}/tarvo-voip.logrotate
  DESTINATION ${etc_dest}/logrotate.d RENAME ${DEVICE_PACKAGE} COMPONENT device)
install(FILES ${gen}/tarvo-watchdog.service
  DESTINATION ${unit_dest} COMPONENT device)
install(DIRECTORY DESTINATION ${var_dest}/lib/tarvo COMPONENT device)
intercom_package_docs(device ${DEVICE_PACKAGE} copyright-libgsm)
# The bundle's installer and INSTALL text (its file list is filled in when
# the bundle is made).
set(PACKAGE ${DEVICE_PACKAGE})
set(VERSION ${PROJECT_VERSION})
set(ARCH ${deb_arch})
set(TRIPLET ${CMAKE_LIBRARY_ARCHITECTURE})
set(RECORD /var/lib/${DEVICE_PACKAGE}/bundle.list)
set(FILE_LIST "@FILE_LIST@")
configure_file(bundle/install.sh.in ${gen}/bundle/install.sh @ONLY)
configure_file(bundle/INSTALL.in ${gen}/bundle/INSTALL @ONLY)
file(WRITE ${gen}/conffiles "${INIT_SCRIPT}\n${DEFAULTS_FILE}\n${LOGROTATE_FILE}\n")
# Maintainer scripts, as Debian's helpers write them for a service that is
# enabled but not started on installation: stopped on removal, its links
# removed on purge.
foreach(script postinst prerm postrm)
  file(COPY debian/${DEVICE_PACKAGE}.${script} DESTINATION ${gen}/control
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(RENAME ${gen}/control/${DEVICE_PACKAGE}.${script} ${gen}/control/${script})
endforeach()
# Read or copied at configure time: a change configures anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  debian/copyright debian/copyright-libgsm
  debian/${DEVICE_PACKAGE}.postinst debian/${DEVICE_PACKAGE}.prerm debian/${DEVICE_PACKAGE}.postrm)

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME ${DEVICE_PACKAGE})
# The watchdog runs alsactl, ps and the configured shell commands.
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "alsa-utils")
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_EXTRA ${gen}/conffiles
  ${gen}/control/postinst ${gen}/control/prerm ${gen}/control/postrm)
# invoke-rc.d --skip-systemd-native in prerm
set(CPACK_DEBIAN_DEVICE_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_DEVICE_DESCRIPTION "TARVO VoIP intercom for the device: communicator and watchdog
TARVOVoIP is the headless communicator of a two-party voice intercom: it
captures speech from an ALSA device, sends it as GSM 06.10 frames in UDP
datagrams to the peer and plays out what the peer sends. TARVOVoIPWatchDog
starts it and restarts the sound system and the communicator when its audio
threads stall. The package runs the watchdog as the service tarvo-watchdog
(systemd unit and init script) in ${WORKDIR}, which needs a TARVOVoIP.conf
first (example in ${EXAMPLE_CONF}).")
