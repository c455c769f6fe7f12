// SPDX-License-Identifier: BSD-2-Clause
// progress.cpp - the progress line, on stderr when it is a terminal.
//
// One line, redrawn in place and fitted one column short of the
// terminal's edge, where some terminals wrap at once; it is cleared
// before any other line is written, so that the results are whole lines.
#include "chaos.h"

#include <cstdio>
#include <ctime>

#include <sys/ioctl.h>
#include <unistd.h>

namespace chaos {
namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

Progress::Progress() : on_(isatty(STDERR_FILENO) == 1) {}

void Progress::show(const std::string &text, bool at_once) {
  if (!on_) return;
  const double t = now();
  if (!at_once && t - drawn_at_ < 0.1) return;
  drawn_at_ = t;
  winsize ws{};
  std::size_t width = 80;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    width = ws.ws_col;
  std::string s = text;
  if (s.size() > width - 1) s.resize(width - 1);  // all ASCII
  std::fprintf(stderr, "\r\033[K%s", s.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace chaos
