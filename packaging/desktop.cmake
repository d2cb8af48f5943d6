# The desktop component (included from packaging/CMakeLists.txt):
# TARVOVoIPGui with its manual page, desktop entry and icon, and the
# package's control data. Packed by the native build.
if(INTERCOM_BUILD_GUI)
  install(TARGETS TARVOVoIPGui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  intercom_man_page(desktop TARVOVoIPGui 1)
  install(FILES desktop/tarvo-voip-gui.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)

  # The icon: drawn as SVG, rendered to PNG in the usual hicolor sizes.
  set(icon_svg ${CMAKE_CURRENT_SOURCE_DIR}/desktop/tarvo-voip-gui.svg)
  set(icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  install(FILES ${icon_svg} DESTINATION ${icon_theme}/scalable/apps COMPONENT desktop)
  find_program(RSVG_CONVERT rsvg-convert)
  if(RSVG_CONVERT)
    set(pngs "")
    foreach(size 16 22 24 32 48 64 128 256)
      set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/tarvo-voip-gui.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
        COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
        DEPENDS ${icon_svg} VERBATIM
        COMMENT "Icon tarvo-voip-gui.png, ${size} x ${size}")
      list(APPEND pngs ${png})
      install(FILES ${png} DESTINATION ${icon_theme}/${size}x${size}/apps COMPONENT desktop)
    endforeach()
    add_custom_target(desktop_icons ALL DEPENDS ${pngs})
  else()
    message(WARNING "rsvg-convert (package librsvg2-bin) not found: only the scalable icon is installed")
  endif()
  intercom_package_docs(desktop ${DESKTOP_PACKAGE})
endif()

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME ${DESKTOP_PACKAGE})
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "TARVO VoIP intercom: desktop program
TARVOVoIPGui calls a TARVO VoIP intercom from the desktop: enter the peer's
address, the port and the ALSA devices, start and stop the call, and watch
its log, status, transfer counters and sound-device parameters. The texts
of the program are Czech.")
