# The layers of the source tree, lowest first, and the check that no source includes a
# header of a layer above its own (nor one of a neighbour on its own level).
#
# Included by the project, it runs at configure time over the source tree. Run as a script
#   cmake -DVORNHALE_LAYERING_ROOT=<tree> -P scripts/Layering.cmake
# it checks another tree, which is how its own test shows that it fails.

# folder=rank; a folder includes only folders of a lower rank, and itself.
set(VORNHALE_LAYERS
  platform=10
  platform/fuse=12
  fp=20
  storage=30
  VornhaleSSH=32
  storage-http=35
  storage-drives=35
  storage-sftp=36
  core/config=40
  core/record=50
  fphost=55
  core/tree=60
  core/engine=70
  fileprovider=80
  fs=80
  Vornhale/Model=90
  Vornhale/Demo=91
  Vornhale/CommandLine=92
  Vornhale/UI=93
  Vornhale/Views=94
  Vornhale/Shell=95)

# The layer an include path or source path belongs to: the longest folder it lies in.
function(_vornhale_layer_of path out_folder out_rank)
  set(best "")
  set(best_rank "")
  foreach(entry ${VORNHALE_LAYERS})
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 folder)
    list(GET pair 1 rank)
    string(LENGTH "${folder}" length)
    string(LENGTH "${best}" best_length)
    if(path MATCHES "^${folder}/" AND length GREATER best_length)
      set(best ${folder})
      set(best_rank ${rank})
    endif()
  endforeach()
  set(${out_folder} "${best}" PARENT_SCOPE)
  set(${out_rank} "${best_rank}" PARENT_SCOPE)
endfunction()

function(vornhale_check_layering root)
  set(faults "")
  foreach(entry ${VORNHALE_LAYERS})
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 folder)
    if(NOT IS_DIRECTORY ${root}/${folder})
      continue()
    endif()
    file(GLOB_RECURSE sources RELATIVE ${root} ${root}/${folder}/*.cpp ${root}/${folder}/*.hpp)
    foreach(source ${sources})
      _vornhale_layer_of(${source} own own_rank)
      if(NOT own STREQUAL folder)
        continue() # it belongs to a deeper layer, checked there
      endif()
      file(STRINGS ${root}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        _vornhale_layer_of(${included} layer rank)
        if(layer STREQUAL "" OR layer STREQUAL own)
          continue()
        endif()
        if(NOT rank LESS own_rank)
          list(APPEND faults "${source} (${own}) includes ${included} (${layer})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "An include reaches up a layer:\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VORNHALE_LAYERING_ROOT)
  vornhale_check_layering(${VORNHALE_LAYERING_ROOT})
endif()
