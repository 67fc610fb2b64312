# Fails when a file includes a header of a layer above its own, or when the
# application logic includes a system header of its own.
#   cmake -DROOT=<source tree> [-DSTAMP=<file to touch on success>] -P check_layers.cmake
# An include "x/y.h" belongs to the layer that owns folder x (services/x/y.h to
# services/x); each layer lists the folders its files may include.
# Third-party <...> includes are checked only for the POSIX headers below.
if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT is not set")
endif()
# A relative root would find no folder and pass.
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# Platform folders are whatever platform/ holds, so a new interface needs no
# edit here; but os/, the system calls, lies below the utilities.
file(GLOB platform_entries LIST_DIRECTORIES true RELATIVE ${ROOT}/platform ${ROOT}/platform/*)
set(platform_folders "")
foreach(entry ${platform_entries})
  if(IS_DIRECTORY ${ROOT}/platform/${entry} AND NOT entry STREQUAL "os")
    list(APPEND platform_folders ${entry})
  endif()
endforeach()

set(ground os utilities build_constants.h)
# layer name, its folders (relative to ROOT), then what it may include
set(layers os utilities platform models engine services_device services_cloud services_groups
    services_desktop services_lan program view_ports flows widgets screens test_control emulator)
set(os_dirs platform/os)
set(os_allowed os)
set(utilities_dirs app/src/utilities)
set(utilities_allowed ${ground})
list(TRANSFORM platform_folders PREPEND platform/ OUTPUT_VARIABLE platform_dirs)
set(platform_allowed ${ground} ${platform_folders})
set(models_dirs app/src/models)
set(models_allowed ${ground} ${platform_folders} models)
set(engine_dirs engine/src)
set(engine_allowed engine)
# Services, one folder a subsystem; an include "services/x/y.h" belongs to
# folder services/x. The local network and the cloud never reach each other.
set(services_below ${ground} ${platform_folders} models engine)
set(service_folders services/device services/cloud services/groups services/desktop services/lan)
set(services_device_dirs app/src/services/device)
set(services_device_allowed ${services_below} services/device)
set(services_cloud_dirs app/src/services/cloud)
set(services_cloud_allowed ${services_below} services/device services/cloud)
set(services_groups_dirs app/src/services/groups)
set(services_groups_allowed ${services_below} services/device services/cloud services/groups)
set(services_desktop_dirs app/src/services/desktop)
set(services_desktop_allowed ${services_below} services/device services/cloud services/desktop)
set(services_lan_dirs app/src/services/lan)
set(services_lan_allowed ${services_below} services/device services/desktop services/lan)
# The program's own services (the container, app-wide state): everything
# below, never the start-up or the views above them.
set(program_dirs app/src/program)
set(program_allowed ${ground} ${platform_folders} models engine ${service_folders} program)
# The process-wide transfer flows: the program's services, the catalogue
# (with its failure texts) and the views' small interfaces, never a view.
set(flows_dirs app/src/flows)
set(flows_allowed ${ground} ${platform_folders} models engine ${service_folders} program l10n view_ports flows)
# The views sit on the services. The shared views reach navigation, dialogs
# and the catalogue only through the small interfaces of view_ports, never a
# screen; the screens use both.
set(view_ports_dirs app/src/view_ports)
set(view_ports_allowed ${ground} ${platform_folders} models engine ${service_folders} program l10n view_ports)
set(widgets_dirs app/src/widgets)
set(widgets_allowed ${view_ports_allowed} flows widgets)
set(screens_dirs app/src/screens)
set(screens_allowed ${widgets_allowed} screens)
# The program's hooks for the end-to-end tests sit above every view.
set(test_control_dirs app/src/test_control)
set(test_control_allowed ${screens_allowed} test_control)
set(emulator_dirs tools/cloud_emulator)
set(emulator_allowed ${ground} models cloud_emulator)

set(violations "")
foreach(layer ${layers})
  foreach(dir ${${layer}_dirs})
    if(NOT IS_DIRECTORY ${ROOT}/${dir})
      continue()
    endif()
    file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
    foreach(source ${sources})
      file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]*)\".*" "\\1" header "${line}")
        string(REGEX REPLACE "/.*" "" first "${header}")
        if(first STREQUAL "services")
          string(REGEX REPLACE "^(services/[^/]*)/.*" "\\1" first "${header}")
        endif()
        list(FIND ${layer}_allowed "${first}" found)
        if(found EQUAL -1)
          list(APPEND violations "${source}: ${layer} includes \"${header}\"")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

# The application logic and the engine make no system call themselves, so
# that a Windows build replaces platform/os/posix alone: these headers belong
# there. The interfaces in platform/os stay free of them too.
set(posix_header_folders sys netinet arpa net linux)
set(posix_headers unistd fcntl malloc poll netdb ifaddrs dirent dlfcn pthread termios pwd grp sched semaphore
    spawn syslog)
list(JOIN posix_header_folders "|" folders)
list(JOIN posix_headers "|" names)
set(posix_header_regex "^(${folders})/|^(${names})\\.h$")
set(posix_free_dirs app engine platform/os)
set(posix_home platform/os/posix/)
set(posix_violations "")
foreach(dir ${posix_free_dirs})
  if(NOT IS_DIRECTORY ${ROOT}/${dir})
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
  foreach(source ${sources})
    string(FIND "${source}" "${posix_home}" at)
    if(at EQUAL 0)
      continue()
    endif()
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" header "${line}")
      if(header MATCHES "${posix_header_regex}")
        list(APPEND posix_violations "${source}: includes <${header}>")
      endif()
    endforeach()
  endforeach()
endforeach()

set(report "")
if(violations)
  list(JOIN violations "\n  " text)
  string(APPEND report "A lower layer includes a higher one:\n  ${text}\n")
endif()
if(posix_violations)
  list(JOIN posix_violations "\n  " text)
  string(APPEND report "A system header outside ${posix_home} (its call belongs behind platform/os):\n  ${text}\n")
endif()
if(report)
  message(FATAL_ERROR "${report}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
