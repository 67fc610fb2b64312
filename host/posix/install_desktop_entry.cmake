# Install step: writes the desktop entry for the prefix being installed to
# and, for an install that is not staged for a package (no DESTDIR), updates
# the desktop database there, which is what makes links reach the program.
# A package leaves that to the system's own trigger.
if(IS_ABSOLUTE "${KOVRA_BINDIR}")
  set(KOVRA_PROGRAM "${KOVRA_BINDIR}/kovra")
else()
  set(KOVRA_PROGRAM "${CMAKE_INSTALL_PREFIX}/${KOVRA_BINDIR}/kovra")
endif()
# Quoted only where it must be: not every launcher reads quotes. Inside the
# quotes \ " ` $ take a backslash, and the entry's own string escaping
# then doubles every backslash.
if(NOT KOVRA_PROGRAM MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REGEX REPLACE "([\\\"`$])" "\\\\\\1" KOVRA_PROGRAM "${KOVRA_PROGRAM}")
  string(REPLACE "\\" "\\\\" KOVRA_PROGRAM "${KOVRA_PROGRAM}")
  set(KOVRA_PROGRAM "\"${KOVRA_PROGRAM}\"")
endif()
configure_file("${KOVRA_ENTRY_TEMPLATE}" "${KOVRA_ENTRY}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KOVRA_APPLICATIONS}" TYPE FILE FILES "${KOVRA_ENTRY}")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(KOVRA_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(KOVRA_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${KOVRA_UPDATE_DESKTOP_DATABASE}" "${CMAKE_INSTALL_PREFIX}/${KOVRA_APPLICATIONS}")
  else()
    message(STATUS "update-desktop-database not found: kovra:// links reach the program once the "
                   "desktop database of ${CMAKE_INSTALL_PREFIX}/${KOVRA_APPLICATIONS} is updated")
  endif()
endif()
