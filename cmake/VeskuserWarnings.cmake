# SPDX-License-Identifier: BSD-2-Clause
# veskuser_warnings: the project's warning set, linked privately by every
# target of its own.  -Werror only on request, never forced on users.
add_library(veskuser_warnings INTERFACE)
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(veskuser_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wmissing-declarations
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>
    $<$<BOOL:${VESKUSER_WERROR}>:-Werror>)
endif()
