# Runs a race program once per seed, one process a run, and checks what a
# chaos-mode run must show:
#   plain:  FORM passes RUNS runs with chaos mode off;
#   found:  FORM fails for at least 10 of seeds 1..RUNS, and the first 3
#           failing seeds fail again in at least 8 of 10 reruns each, on
#           the whole (a loaded host's timing may move a single one);
#   clean:  FORM passes for every seed 1..RUNS, and says nothing but the
#           chaos-mode line.
#   cmake -DPROG= -DFORM=racy|mended -DCHECK=plain|found|clean -DRUNS=
#         [-DEMULATOR=] -P run_seeds.cmake

# Sets `rc` and `err` in the caller for one run with VKREF_CHAOS=seed.
macro(run_seed seed)
  set(ENV{VKREF_CHAOS} "${seed}")
  execute_process(COMMAND ${EMULATOR} "${PROG}" ${FORM}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 120)
endmacro()

set(failing "")
foreach(i RANGE 1 ${RUNS})
  if(CHECK STREQUAL "plain")
    run_seed(0)
  else()
    run_seed(${i})
  endif()
  if(CHECK STREQUAL "found")
    if(NOT rc STREQUAL "0")
      list(APPEND failing ${i})
    endif()
    continue()
  endif()
  set(want_err "")
  if(CHECK STREQUAL "clean")
    set(want_err "vkref: chaos mode, seed ${i} (VKREF_CHAOS=${i} runs this schedule again)\n")
  endif()
  if(NOT rc STREQUAL "0" OR NOT err STREQUAL want_err)
    message(FATAL_ERROR "${FORM} form, run ${i} (${CHECK}): status ${rc}\n${err}")
  endif()
endforeach()

if(CHECK STREQUAL "found")
  list(LENGTH failing nfail)
  if(nfail LESS 10)
    message(FATAL_ERROR "${FORM} form failed for ${nfail} of ${RUNS} seeds: ${failing}")
  endif()
  list(SUBLIST failing 0 3 replayed)
  set(again 0)
  foreach(seed IN LISTS replayed)
    foreach(k RANGE 1 10)
      run_seed(${seed})
      if(NOT rc STREQUAL "0")
        math(EXPR again "${again} + 1")
      endif()
    endforeach()
  endforeach()
  if(again LESS 24)
    message(FATAL_ERROR "seeds ${replayed} failed again in only ${again} of 30 reruns")
  endif()
  message(STATUS "seeds ${replayed} failed again in ${again} of 30 reruns")
  message(STATUS "${FORM} form failed for ${nfail} of ${RUNS} seeds")
endif()
