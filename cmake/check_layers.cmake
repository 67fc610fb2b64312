# Fails when a file includes a header of a layer above its own.
#   cmake -DROOT=<source tree> [-DSTAMP=<file to touch on success>] -P check_layers.cmake
# An include "x/y.h" belongs to the layer that owns folder x; each layer lists
# the folders its files may include. Third-party <...> includes are not checked.
if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT is not set")
endif()

# Platform folders are whatever platform/ holds, so a new interface needs no edit here.
file(GLOB platform_entries LIST_DIRECTORIES true RELATIVE ${ROOT}/platform ${ROOT}/platform/*)
set(platform_folders "")
foreach(entry ${platform_entries})
  if(IS_DIRECTORY ${ROOT}/platform/${entry})
    list(APPEND platform_folders ${entry})
  endif()
endforeach()

set(ground utilities build_constants.h)
# layer name, its folders (relative to ROOT), then what it may include
set(layers utilities platform models engine services program flows views emulator)
set(utilities_dirs app/src/utilities)
set(utilities_allowed ${ground})
set(platform_dirs platform)
set(platform_allowed ${ground} ${platform_folders})
set(models_dirs app/src/models)
set(models_allowed ${ground} ${platform_folders} models)
set(engine_dirs engine/src)
set(engine_allowed engine)
set(services_dirs app/src/services)
set(services_allowed ${ground} ${platform_folders} models engine services)
# The program's own services (the container, app-wide state): everything
# below, never the start-up or the views above them.
set(program_dirs app/src/program)
set(program_allowed ${ground} ${platform_folders} models engine services program)
# The process-wide transfer flows: the program's services and the catalogue
# (with its failure texts), never a screen.
set(flows_dirs app/src/flows)
set(flows_allowed ${ground} ${platform_folders} models engine services program l10n flows cloud_failure_messages.h)
# Screens and shared views sit on the services; nothing below reaches them.
set(views_dirs app/src/screens app/src/widgets)
set(views_allowed ${ground} ${platform_folders} models engine services program flows l10n screens widgets)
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
        list(FIND ${layer}_allowed "${first}" found)
        if(found EQUAL -1)
          list(APPEND violations "${source}: ${layer} includes \"${header}\"")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "A lower layer includes a higher one:\n  ${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
