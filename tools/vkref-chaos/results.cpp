// SPDX-License-Identifier: BSD-2-Clause
// results.cpp - how a run failed, the failing seeds, and the results on
// stdout.
//
// Each line of results is written whole, after the progress line is
// cleared, and flushed at once, so that a failing seed is seen as soon
// as it is known; a line that cannot be written ends the runner with
// exit 2 rather than a claim nobody read.
#include "chaos.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>

namespace chaos {

// Gives nullptr for a signal not listed, real-time ones among them; callers must test for it, and
// how_it_failed then shows the number alone.
const char *signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// A timeout counts whatever the status says: a run may exit 0 just as its limit passes and still
// be marked. WEXITSTATUS means something only once WIFEXITED holds, hence the order.
bool failed(const Result &r) {
  return r.timed_out || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0;
}

std::string how_it_failed(const Result &r, const Options &o) {
  // Comes first, since a run killed at its limit would otherwise read "signal 9 (SIGKILL)".
  if (r.timed_out) return "timeout after " + o.timeout_text + " s";
  if (WIFEXITED(r.status)) {
    std::string s = "exit " + std::to_string(WEXITSTATUS(r.status));
    // Shells exit with 127 when they cannot find a command, and so may a spawned child whose exec
    // failed.
    if (WEXITSTATUS(r.status) == 127) s += " (not found or not runnable)";
    return s;
  }
  const int sig = WTERMSIG(r.status);
  std::string s = "signal " + std::to_string(sig);
  if (const char *name = signal_name(sig)) s += std::string(" (") + name + ")";
  return s;
}

// Keeps ranges_ sorted and disjoint, with neighbours that touch and share timed_out joined, and
// count_ equal to the seeds in ranges_ plus beyond_. Each seed must be added only once. After 3
// and 5, adding 4 stretches 3..3 to 3..4, then takes in 5..5 to leave 3..5.
void SeedSet::add(std::uint64_t seed, bool timed_out) {
  ++count_;
  // Once a range has been dropped, what lies above the last one kept is no longer fully known, so
  // a seed there is only counted, even if a join has made room since.
  if (full_ && seed > ranges_.back().last) {
    ++beyond_;
    return;
  }
  // Runs end nearly in order: the place is found from the end.
  auto it = std::upper_bound(
      ranges_.begin(), ranges_.end(), seed,
      [](std::uint64_t s, const Range &r) { return s < r.first; });
  // it is the first range that starts above seed, so only it and the one before can touch seed.
  if (it != ranges_.begin()) {
    Range &before = *(it - 1);
    if (before.timed_out == timed_out && before.last + 1 == seed) {
      before.last = seed;
      if (it != ranges_.end() && it->timed_out == timed_out &&
          it->first == seed + 1) {
        before.last = it->last;
        ranges_.erase(it);
      }
      return;
    }
  }
  if (it != ranges_.end() && it->timed_out == timed_out &&
      it->first == seed + 1) {
    it->first = seed;
    return;
  }
  ranges_.insert(it, Range{seed, seed, timed_out});
  if (ranges_.size() > kRanges) {
    // The highest range goes and its seeds are still counted, so the lowest seeds, which the
    // reruns need, stay exact.
    beyond_ += ranges_.back().last - ranges_.back().first + 1;
    ranges_.pop_back();
    full_ = true;
  }
}

// Gives fewer than n when fewer failed, and none when none did; main takes seeds[0] only after
// checking count().
std::vector<std::uint64_t> SeedSet::lowest(std::size_t n) const {
  std::vector<std::uint64_t> v;
  for (const Range &r : ranges_)
    for (std::uint64_t s = r.first; v.size() < n; ++s) {
      v.push_back(s);
      // Leaves before ++s, which would wrap to 0 after a range that ends at 2^64-1.
      if (s == r.last) break;
    }
  return v;
}

// Reads like "3..5, 9 (timed out), and 12 more". wrapped() splits it at each ", ", so no entry may
// hold one inside.
std::string SeedSet::list() const {
  std::string s;
  for (const Range &r : ranges_) {
    if (!s.empty()) s += ", ";
    s += std::to_string(r.first);
    if (r.last != r.first) s += ".." + std::to_string(r.last);
    if (r.timed_out) s += " (timed out)";
  }
  if (beyond_ != 0) s += ", and " + std::to_string(beyond_) + " more";
  return s;
}

std::vector<std::string> wrapped(std::string first, std::string_view words) {
  std::vector<std::string> lines{std::move(first)};
  bool fresh = true;  // nothing of `words` on this line yet
  while (!words.empty()) {
    const std::size_t comma = words.find(", ");
    const std::string_view word = words.substr(0, comma);
    words = comma == std::string_view::npos ? std::string_view()
                                            : words.substr(comma + 2);
    const std::string piece = std::string(word) + (words.empty() ? "" : ",");
    std::string &l = lines.back();
    // The 1 is the space before the piece. The first piece stays beside the heading even if too
    // long, and a later one too long for any line gets a line to itself.
    if (!fresh && l.size() + 1 + piece.size() > kColumns) {
      lines.push_back("  " + piece);
      continue;
    }
    l += " " + piece;
    fresh = false;
  }
  return lines;
}

void print(const std::vector<std::string> &lines, Progress &progress) {
  progress.clear();
  for (const std::string &l : lines) {
    std::fputs(l.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  // A failed write leaves the stream's error flag set, so one test after the loop also catches a
  // line that failed earlier.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    die(std::string("cannot write the results: ") + std::strerror(errno));
}

std::string shell_words(char **argv) {
  std::string s;
  for (; *argv; ++argv) {
    const std::string_view w = *argv;
    if (!s.empty()) s += ' ';
    const bool plain =
        !w.empty() &&
        w.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
            "_-./=:,+@%") == std::string_view::npos;
    // An empty word is not plain: it must show as '' or it would vanish from the command.
    if (plain) {
      s += w;
      continue;
    }
    s += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'.
    for (char c : w) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s += '\'';
  }
  return s;
}

}  // namespace chaos
