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
  set(ran ${i})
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
  # Stopped where no later run can change the verdict: at a plain check's
  # third failure, at a found one's tenth or where ten are out of reach.
  list(LENGTH failing nfail)
  math(EXPR reach "${nfail} + ${RUNS} - ${i}")
  if((CHECK STREQUAL "plain" AND nfail GREATER 2) OR
     (CHECK STREQUAL "found" AND (nfail EQUAL 10 OR reach LESS 10)))
    break()
  endif()
endforeach()

list(LENGTH failing nfail)
if(CHECK STREQUAL "plain" AND nfail GREATER 2)
  message(FATAL_ERROR "${FORM} form failed ${nfail} of ${ran} plain runs; the last said:\n${last_err}")
elseif(CHECK STREQUAL "found")
  if(nfail LESS 10)
    message(FATAL_ERROR "${FORM} form failed for ${nfail} of seeds 1..${ran}, and cannot fail for 10 of ${RUNS}: ${failing}")
  endif()
  list(SUBLIST failing 0 5 replayed)
  list(LENGTH replayed nreplayed)
  math(EXPR least "${nreplayed} * 8")
  math(EXPR most_missed "${nreplayed} * 10 - ${least}")
  set(again 0)
  set(missed 0)
  # Until the reruns have failed often enough, or missed too often.
  foreach(seed IN LISTS replayed)
    foreach(k RANGE 1 10)
      if(again EQUAL least OR missed GREATER most_missed)
        break()
      endif()
      run_seed(${seed})
      if(rc STREQUAL "0")
        math(EXPR missed "${missed} + 1")
      else()
        math(EXPR again "${again} + 1")
      endif()
    endforeach()
  endforeach()
  math(EXPR reruns "${again} + ${missed}")
  if(again LESS least)
    message(FATAL_ERROR "seeds ${replayed} failed again in only ${again} of ${reruns} reruns, where ${least} of ${nreplayed}0 must")
  endif()
  message(STATUS "${FORM} form failed for ${nfail} of seeds 1..${ran}; seeds ${replayed} failed again in ${again} of ${reruns} reruns")
endif()
