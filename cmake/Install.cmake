# `cmake --install <build> [--prefix P]` (and `make install` where make generates the build): the two executables
# side by side (the program starts its helper from beside itself), the desktop entry, the icons in the hicolor theme
# and the AppStream metainfo, all named after the application id the shell uses.
include(GNUInstallDirs)
set(KELVARO_APP_ID "io.kelvaro.app")

# An installed program finds its icons in DATADIR beside its BINDIR (the tray uses them; from its build tree it writes
# its own): the relative path is fixed here, so a `--prefix` given at install time moves both together.
file(RELATIVE_PATH _datadir_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR})
target_compile_definitions(kelvaro_app PRIVATE KELVARO_DATADIR_FROM_BINDIR="${_datadir_from_bindir}")

if(KELVARO_GUI)
  install(TARGETS Kelvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/data/${KELVARO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/${KELVARO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # The window and tray icon of the pages' set, at the sizes it has.
  foreach(_icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
    list(GET _icon 0 _file)
    list(GET _icon 1 _size)
    install(FILES ${CMAKE_SOURCE_DIR}/ui/icons/${_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
            RENAME ${KELVARO_APP_ID}.png)
  endforeach()
endif()
install(TARGETS kelvaro-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
