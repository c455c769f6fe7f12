// SPDX-License-Identifier: BSD-2-Clause
// main.cpp - vkref-chaos: PROGRAM over a range of seeds, then reruns of
// the lowest failing ones.
//
// A failing seed's lines are printed as soon as its run ends, once it is
// known that PROGRAM starts the kernel in chaos mode (that run, or one
// before it, printed the start line); until then they wait, kHeld at
// most.  Past a run's end nothing of it is kept but its seed among the
// failing ones, so that memory stays bounded by what failed, not by
// --runs.  The summary lists the failing seeds again, in order; the
// lowest is "the first", rerun first and named to run again.  A stop
// signal ends either phase with what was found so far, then exit 128
// plus the signal.
#include "chaos.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace chaos;

constexpr int kReruns = 10;
constexpr std::size_t kRerunSeeds = 5;
constexpr std::size_t kHeld = 100;

// Descriptors 0 to 2 open, so that no pipe of a run takes one of them;
// false if stdout was closed.
bool standard_fds() {
  bool out = true;
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) {
      out = out && fd != 1;
      if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
        std::exit(kUsage);
    }
  return out;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// On stderr: "interrupted by SIGINT, 12 of 100 run".
void interrupted(std::uint64_t ran, std::uint64_t of, const char *what) {
  const char *name = signal_name(stop_signal());
  std::fprintf(stderr, "%s: interrupted by %s, %s of %s %s\n", kProg,
               name != nullptr ? name : "a signal", num(ran).c_str(),
               num(of).c_str(), what);
}

}  // namespace

int main(int argc, char **argv) {
  const bool have_stdout = standard_fds();
  const Options opt = parse_options(argc, argv);
  if (!have_stdout)
    die(std::string("cannot write the results: ") + std::strerror(EBADF));
  if (const int e = runnable(opt.argv[0]); e != 0)
    die("cannot run '" + shown(opt.argv[0]) + "': " + std::strerror(e));
  install_signals();
  Progress progress;
  Runner runner(opt, progress);
  const std::uint64_t last = opt.from + (opt.runs - 1);
  auto never_started = [&](bool signalled) {
    const std::string why =
        shown(opt.argv[0]) +
        " never started the reference kernel in chaos mode (is it linked "
        "with libveskuser-refkernel, and does it start the kernel?)";
    if (!signalled) die(why);
    std::fprintf(stderr, "%s: %s\n", kProg, why.c_str());
  };

  SeedSet failing;
  bool started = false;
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> held;
  std::uint64_t next_seed = opt.from, asked = 0;
  const bool whole = runner.run(
      opt.runs,
      [&]() -> std::optional<Job> {
        if (asked == opt.runs) return std::nullopt;
        ++asked;
        const std::uint64_t s = next_seed++;
        return Job{num(s), s};
      },
      [&](Result &&r) {
        if (r.started && !started) {
          started = true;
          std::sort(held.begin(), held.end());
          for (const auto &h : held) print(h.second, progress);
          held = {};
        }
        if (!failed(r)) return;
        failing.add(r.id, r.timed_out);
        auto lines = result_lines(
            "seed " + num(r.id) + ": " + how_it_failed(r, opt), r.kept);
        if (started) {
          print(lines, progress);
        } else {
          held.emplace_back(r.id, std::move(lines));
          if (held.size() > kHeld) never_started(false);
        }
      });

  const std::uint64_t ran = runner.ended();
  if (!started) {
    if (whole) never_started(false);
    interrupted(ran, opt.runs, "run");
    if (ran > 0) never_started(true);
    std::exit(128 + stop_signal());
  }
  std::string range = "(" + num(opt.from) + ".." + num(last);
  if (!whole) range += ", " + num(opt.runs - ran) + " not run";
  range += ")";
  if (!whole) interrupted(ran, opt.runs, "run");
  if (failing.count() == 0) {
    print({num(ran) + " of " + num(ran) + " seeds passed " + range},
          progress);
    if (!whole || stop_signal() != 0) std::exit(128 + stop_signal());
    return 0;
  }
  print(wrapped(num(failing.count()) + " of " + num(ran) + " seeds failed " +
                    range + ":",
                failing.list()),
        progress);
  const std::vector<std::uint64_t> seeds = failing.lowest(kRerunSeeds);
  const std::string hint = "to run one again: VKREF_CHAOS=" + num(seeds[0]) +
                           " " + shown(shell_words(opt.argv));
  if (!whole) {
    print({hint}, progress);
    std::exit(128 + stop_signal());
  }

  // Each of the lowest failing seeds again: how often it fails.
  const std::size_t n = seeds.size();
  std::vector<int> reran(n, 0), failed_again(n, 0), timed_out(n, 0);
  std::uint64_t k = 0;
  runner.set_phase("reruns ");
  const bool reruns_whole = runner.run(
      n * kReruns,
      [&]() -> std::optional<Job> {
        if (k == n * kReruns) return std::nullopt;
        const std::uint64_t f = k++ / kReruns;
        return Job{num(seeds[f]), f};
      },
      [&](Result &&r) {
        ++reran[r.id];
        failed_again[r.id] += failed(r);
        timed_out[r.id] += r.timed_out;
      });
  if (!reruns_whole) interrupted(runner.ended(), n * kReruns, "reruns run");
  std::vector<std::string> lines;
  for (std::size_t f = 0; f < n; ++f) {
    if (reran[f] == 0) continue;
    std::string l = "seed " + num(seeds[f]) + ": failed again in " +
                    std::to_string(failed_again[f]) + " of " +
                    std::to_string(reran[f]) + " reruns";
    if (timed_out[f] != 0)
      l += " (" + std::to_string(timed_out[f]) + " timed out)";
    lines.push_back(std::move(l));
  }
  lines.push_back(hint);
  print(lines, progress);
  if (stop_signal() != 0) std::exit(128 + stop_signal());
  return 1;
}
