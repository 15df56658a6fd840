# The ctest "stage": the built Vornhale with --snapshot into the build tree, over an empty
# container, then twice with --stability into two more folders (the same run in two processes
# must draw the same), and the image checks over all three.
#   cmake -DAPP=<Vornhale> -DCHECK=<stage-images-check> -DOUT=<folder> -DAGAIN=<folder>
#         -DCONTAINER=<folder> -P RunStage.cmake
# The images stay in OUT to be looked at.
set(TWICE ${AGAIN}-twice)
file(REMOVE_RECURSE ${OUT} ${AGAIN} ${TWICE} ${CONTAINER})
file(MAKE_DIRECTORY ${CONTAINER})
set(stage_env QT_QPA_PLATFORM=offscreen TZ=UTC LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 VORNHALE_CONTAINER=${CONTAINER})

function(run_stage mode folder)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${stage_env} ${APP} ${mode} ${folder}
    RESULT_VARIABLE code OUTPUT_FILE ${folder}.stdout ERROR_FILE ${folder}.stderr)
  file(READ ${folder}.stderr errors)
  if(NOT code STREQUAL "0")
    message(FATAL_ERROR "Vornhale ${mode} ${folder} ended with ${code}:\n${errors}")
  endif()
endfunction()

run_stage(--snapshot ${OUT})
run_stage(--stability ${AGAIN})
run_stage(--stability ${TWICE})

execute_process(COMMAND ${CMAKE_COMMAND} -E env STAGE_OUT=${OUT} STAGE_AGAIN=${AGAIN} STAGE_TWICE=${TWICE} STAGE_CONTAINER=${CONTAINER}
  ${CHECK} RESULT_VARIABLE checked)
if(NOT checked STREQUAL "0")
  message(FATAL_ERROR "The stage's images did not pass their checks (${checked})")
endif()
