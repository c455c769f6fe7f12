// SPDX-License-Identifier: BSD-2-Clause
// options.cpp - the command line, and --help.
//
// Every value is checked in full before the first run: a number is
// digits only, a time digits with one optional fraction; what is not is
// named in a one-line error, exit 2.
#include "chaos.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sched.h>
#include <unistd.h>

namespace chaos {
namespace {

// The CPUs this process may run on (taskset, cgroups' cpusets), not all
// those online: a pinned runner starts no more runs than it has CPUs.
std::uint64_t usable_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  // The call fails where the kernel's CPU mask is wider than cpu_set_t; the count of online CPUs
  // below then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure. The answer must not be 0: with no jobs allowed, Runner::run would
  // start nothing and loop for ever.
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

// In nanoseconds this is 10^18, which leaves room in the signed 64-bit deadline that Runner::spawn
// makes by adding it to the clock.
constexpr std::uint64_t kMaxTimeout = 1'000'000'000;  // seconds

const char kUsageText[] =
    "usage: vkref-chaos [--runs N] [--from SEED] [--jobs J] "
    "[--timeout SECONDS]\n"
    "                   -- PROGRAM [ARGS...]\n"
    "Runs PROGRAM once for each seed from SEED to SEED+N-1, with\n"
    "VKREF_CHAOS=<seed> in its environment, J runs at a time, each in a\n"
    "process group of its own that is killed when the run ends.  Prints\n"
    "each seed that failed as soon as it is known, then the failing seeds\n"
    "in order; reruns the lowest 5 of them 10 times each, and names the\n"
    "lowest to run again.\n"
    "\n"
    "  --runs N           how many seeds (default 100)\n"
    "  --from SEED        the first seed, 1 or more (default 1)\n"
    "  --jobs J           runs at a time (default: the CPUs it may use)\n"
    "  --timeout SECONDS  a run not ended by then is killed and fails as\n"
    "                     \"seed N: timeout after SECONDS s\", and so do\n"
    "                     its reruns; a decimal such as 0.5, or 0 for no\n"
    "                     limit (default 60)\n"
    "  -h, --help         this text\n"
    "\n"
    "A run fails when it exits other than 0, is ended by a signal or times\n"
    "out.  Its line shows the first line of its stderr, or else its first\n"
    "GoogleTest failure on stdout, with the failure's message on a second\n"
    "line, indented; a report's site and thread, and a stall's sleepers,\n"
    "go there too when the first line cannot hold them.  Unless\n"
    "VKREF_STALL is set, each run has VKREF_STALL at half the timeout, at\n"
    "most 10 s, so that a deadlock shows as the kernel's stall report.\n"
    "\n"
    "Exit status: 0 every seed passed, 1 a seed failed, 2 usage error, a\n"
    "PROGRAM that cannot run or never started the reference kernel in\n"
    "chaos mode, or results that cannot be written; on SIGINT, SIGTERM or\n"
    "SIGHUP, what was found so far, then 128 plus the signal (130, 143,\n"
    "129).\n";

// Unlike die(), this kills no runs: main parses the options before it makes a Runner, so there are
// none yet.
[[noreturn]] void usage_error(const std::string &what) {
  std::fprintf(stderr, "%s: %s (try --help)\n", kProg, what.c_str());
  std::exit(kUsage);
}

// A decimal number 1 .. 2^64-1, digits only.
bool parse_count(const char *s, std::uint64_t &out) {
  if (*s == '\0') return false;
  std::uint64_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    const auto d = static_cast<unsigned>(*s - '0');
    // Tells whether v * 10 + d would overflow without computing it. With v at 1844674407370955161
    // a last digit 5 gives exactly 2^64-1 and passes; for a 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  // Zero is refused, which lets parse_options read a jobs of 0 as "not given" and take 1 from runs
  // without wrapping.
  return v != 0;
}

// Seconds, "D" or "D.D", 0 .. kMaxTimeout: nanoseconds, the digits past
// the ninth decimal left out.
bool parse_seconds(const char *s, std::uint64_t &ns) {
  std::uint64_t whole = 0, part = 0, scale = 1'000'000'000;
  const char *p = s;
  for (; *p >= '0' && *p <= '9'; ++p) {
    whole = whole * 10 + static_cast<unsigned>(*p - '0');
    // Tested after each digit, so that however many digits follow, whole cannot overflow.
    if (whole > kMaxTimeout) return false;
  }
  if (p == s) return false;
  if (*p == '.') {
    const char *q = ++p;
    for (; *p >= '0' && *p <= '9'; ++p)
      if (scale > 1) {
        // scale is the worth of the digit at hand: for "0.5" it falls to 100'000'000 and part
        // becomes 500'000'000. Once it is 1, after nine digits, the rest are still read, so that
        // they must be digits, but add nothing.
        scale /= 10;
        part += static_cast<unsigned>(*p - '0') * scale;
      }
    if (p == q) return false;
  }
  // The limit itself may have a fraction only of zeros: 1000000000.0 passes, 1000000000.5 does
  // not.
  if (*p != '\0' || (whole == kMaxTimeout && part != 0)) return false;
  ns = whole * 1'000'000'000 + part;
  return true;
}

bool takes_value(std::string_view a) {
  return a == "--runs" || a == "--from" || a == "--jobs" || a == "--timeout";
}

}  // namespace

Options parse_options(int argc, char **argv) {
  // Help wins, wherever it stands among the options.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Stops where the parsing loop below stops, so that a --help after "--" or after PROGRAM's
    // name is left for PROGRAM.
    if (a == "--" || a.empty() || a[0] != '-') break;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsageText, stdout);
      std::exit(std::fflush(stdout) == 0 ? 0 : kUsage);
    }
    // Steps over the option's value, so "--runs --help" is a bad number, not a call for help.
    // "--runs=5" is not matched here, as it holds its own value.
    if (takes_value(a)) ++i;
  }
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-') break;  // PROGRAM, without the --
    // Without a '=', find gives npos and the name is all of a. For "--runs=20" it is "--runs", and
    // the value starts one past the '='; "--runs=" gives an empty value, which both parsers
    // refuse.
    const std::string_view name = a.substr(0, a.find('='));
    if (!takes_value(name))
      usage_error("unknown option '" + shown(a) + "'");
    const char *value;
    if (name.size() < a.size()) {
      value = argv[i] + name.size() + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage_error(std::string(name) +
                  (name == "--timeout" ? " needs a time in seconds"
                                       : " needs a number"));
    }
    if (name == "--timeout") {
      if (!parse_seconds(value, o.timeout_ns))
        usage_error("--timeout wants seconds from 0 (no limit) to " +
                    std::to_string(kMaxTimeout) +
                    ", such as 60 or 0.5, not '" + shown(value) + "'");
      // Kept as typed, for how_it_failed to print: "timeout after 0.5 s".
      o.timeout_text = value;
      continue;
    }
    std::uint64_t *slot = name == "--runs"   ? &o.runs
                          : name == "--from" ? &o.from
                                             : &o.jobs;
    if (!parse_count(value, *slot))
      usage_error(std::string(name) + " wants a number from 1 to "
                  "18446744073709551615, not '" + shown(value) + "'");
  }
  if (i >= argc) usage_error("no PROGRAM to run");
  // The last seed is from + (runs - 1), so the test subtracts on both sides rather than add and
  // wrap. From 18446744073709551615, one run passes and two are refused.
  if (o.runs - 1 > UINT64_MAX - o.from)
    usage_error(std::to_string(o.runs) + " seeds from " +
                std::to_string(o.from) + " run past 18446744073709551615");
  if (o.jobs == 0) o.jobs = usable_cpus();
  // Points into main's own argv, whose null at the end is what posix_spawnp and shell_words stop
  // at.
  o.argv = argv + i;
  return o;
}

}  // namespace chaos
