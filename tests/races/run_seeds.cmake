# SPDX-License-Identifier: BSD-2-Clause
# Runs a race program once per seed, one process a run, and checks what a
# chaos-mode run must show:
#   plain:  FORM passes RUNS runs with chaos mode off, but for at most 2:
#           a race is a race, and a host that stops a thread inside its
#           window shows it in a plain run too, if rarely;
#   found:  FORM fails for at least 10 of seeds 1..RUNS, and the first 5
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
  if(CHECK STREQUAL "clean")
    set(want_err "vkref: chaos mode, seed ${i} (VKREF_CHAOS=${i} runs this schedule again)\n")
    if(NOT rc STREQUAL "0" OR NOT err STREQUAL want_err)
      message(FATAL_ERROR "${FORM} form, seed ${i}: status ${rc}\n${err}")
    endif()
  elseif(NOT rc STREQUAL "0")
    list(APPEND failing ${i})
    set(last_err "${err}")
  endif()
endforeach()

list(LENGTH failing nfail)
if(CHECK STREQUAL "plain" AND nfail GREATER 2)
  message(FATAL_ERROR "${FORM} form failed ${nfail} of ${RUNS} plain runs; the last said:\n${last_err}")
elseif(CHECK STREQUAL "found")
  if(nfail LESS 10)
    message(FATAL_ERROR "${FORM} form failed for ${nfail} of ${RUNS} seeds: ${failing}")
  endif()
  list(SUBLIST failing 0 5 replayed)
  list(LENGTH replayed nreplayed)
  set(again 0)
  foreach(seed IN LISTS replayed)
    foreach(k RANGE 1 10)
      run_seed(${seed})
      if(NOT rc STREQUAL "0")
        math(EXPR again "${again} + 1")
      endif()
    endforeach()
  endforeach()
  math(EXPR least "${nreplayed} * 8")
  if(again LESS least)
    message(FATAL_ERROR "seeds ${replayed} failed again in only ${again} of ${nreplayed}0 reruns")
  endif()
  message(STATUS "${FORM} form failed for ${nfail} of ${RUNS} seeds; seeds ${replayed} failed again in ${again} of ${nreplayed}0 reruns")
endif()
