# SPDX-License-Identifier: BSD-2-Clause
# The README shows each file of the component-test example whole, as a
# fenced block: the text a reader copies is the text that is built.
#   -DREADME= -DDIR=
file(READ "${README}" readme)
file(GLOB files RELATIVE "${DIR}" "${DIR}/*")
list(LENGTH files n)
if(n EQUAL 0)
  message(FATAL_ERROR "no files in ${DIR}")
endif()
foreach(f IN LISTS files)
  file(READ "${DIR}/${f}" text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show ${f} as it stands")
  endif()
endforeach()
message(STATUS "README.md shows ${files} as they stand")
