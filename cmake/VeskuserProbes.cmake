# SPDX-License-Identifier: BSD-2-Clause
# veskuser_probes: USDT probes from <sys/sdt.h> (Debian's
# systemtap-sdt-dev), the one place that decides whether a target of ours
# has them.  Link it privately; a target that does gets
# VESKUSER_HAVE_SDT=1 when the header is there for the target being built,
# and then fires its probes (a no-op instruction until a tracer attaches).
# Without the header everything builds, with no probes.
include(CheckIncludeFileCXX)
check_include_file_cxx("sys/sdt.h" VESKUSER_HAVE_SYS_SDT_H)
add_library(veskuser_probes INTERFACE)
if(VESKUSER_HAVE_SYS_SDT_H)
  target_compile_definitions(veskuser_probes INTERFACE VESKUSER_HAVE_SDT=1)
  message(STATUS "USDT probes: built (<sys/sdt.h> found)")
else()
  message(STATUS "USDT probes: not built (no <sys/sdt.h> for this target; "
    "install systemtap-sdt-dev)")
endif()
