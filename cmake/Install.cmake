# What `cmake --install` puts where: the program, its manual page, the systemd units and a
# sample .env. With ADDRSYNC_SYSTEMD_UNIT_DIR set (the Debian package does) the units go there,
# ready for systemctl; otherwise they are documentation. The sample .env is data, not
# documentation: minimal systems leave /usr/share/doc out.

include(GNUInstallDirs)

install(TARGETS addrsync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, as Debian policy asks; man reads them either way.
find_program(ADDRSYNC_GZIP gzip REQUIRED)
set(man_page ${PROJECT_BINARY_DIR}/man/addrsync.1)
add_custom_command(
  OUTPUT ${man_page}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/addrsync.1 ${man_page}
  COMMAND ${ADDRSYNC_GZIP} -9nf ${man_page} # -n: no time stamp, so builds are reproducible
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/addrsync.1
  COMMENT "Compressing the manual page")
add_custom_target(addrsync_man_page ALL DEPENDS ${man_page}.gz)
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The service as shipped names /usr/bin/addrsync; an installation elsewhere gets a unit that
# starts the program where it is actually installed.
set(service_source ${PROJECT_SOURCE_DIR}/contrib/addrsync.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${service_source})
file(READ ${service_source} service_text)
string(REPLACE "ExecStart=/usr/bin/addrsync" "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/addrsync"
       service_text "${service_text}")
# Written only when the text changes, so that a re-configure leaves the file and what depends on
# it alone.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/contrib/addrsync.service CONTENT "${service_text}"
     @ONLY)

if(ADDRSYNC_SYSTEMD_UNIT_DIR)
  set(unit_destination ${ADDRSYNC_SYSTEMD_UNIT_DIR})
else()
  set(unit_destination ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_BINARY_DIR}/contrib/addrsync.service
              ${PROJECT_SOURCE_DIR}/contrib/addrsync.timer
        DESTINATION ${unit_destination})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/env.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME})
