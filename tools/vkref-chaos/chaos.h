// SPDX-License-Identifier: BSD-2-Clause
// What vkref-chaos's files share.  Each piece is defined once, in the file
// that does its job:
//   options.cpp   options and usage
//   kept.cpp      what is kept of a run's output, and how it is shown
//   run.cpp       the run loop: each run a process group of its own, with
//                 its environment, pipes and time limit; the signals that
//                 stop the runner
//   progress.cpp  the progress line on a terminal
//   results.cpp   the failing seeds, and the results on stdout
//   main.cpp      the seeds, then reruns of the first failing ones
// The run loop, a run's result and its kept line know nothing of seeds
// in a range, so that another way of choosing runs can use them.  The
// runner is a plain POSIX program and links nothing of ours.
#ifndef VKREF_CHAOS_H
#define VKREF_CHAOS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

inline constexpr char kProg[] = "vkref-chaos";
// Exit statuses besides 0 and 1, and 128 + the signal that stopped it.
inline constexpr int kUsage = 2;
inline constexpr std::size_t kColumns = 80;  // of a line of the results

// --- Options (options.cpp) ---

struct Options {
  std::uint64_t runs = 100;
  std::uint64_t from = 1;
  std::uint64_t jobs = 0;                     // 0: the CPUs it may use
  std::uint64_t timeout_ns = 60'000'000'000;  // 0: none
  std::string timeout_text = "60";            // as given, for the results
  char **argv = nullptr;  // PROGRAM and its arguments, null-terminated
};

// The options on the command line; --help, or a usage error, ends the
// program here.
Options parse_options(int argc, char **argv);

// --- The kept line (kept.cpp) ---

// The reference kernel's line at each start in chaos mode.
inline constexpr std::string_view kBanner = "vkref: chaos mode, seed ";

// What says how a run failed: the first line of its stderr but for the
// kernel's chaos start line or, failing that, its first GoogleTest
// failure on stdout, as "file:line: Failure" with the message it gave.
struct Kept {
  std::string line;
  std::string message;  // a GoogleTest failure's, on one line
};

// A line's first and last kClip bytes, whatever its length.
class Clip {
 public:
  static constexpr std::size_t kClip = 2048;
  void add(char c);
  void add(std::string_view s) {
    for (char c : s) add(c);
  }
  void clear();
  bool empty() const { return size_ == 0; }
  // shown(), without a trailing CR, " ... " where the middle went.
  std::string text() const;

 private:
  std::string head_, tail_;  // tail_ turns into a ring once full
  std::size_t size_ = 0, ring_at_ = 0;
};

// What is read of one run's stdout and stderr, in whatever pieces they
// come.  Its memory is bounded whatever the run writes.
class Output {
 public:
  void out(const char *p, std::size_t n);
  void err(const char *p, std::size_t n);
  void out_ended();  // a last line without its newline counts too
  void err_ended();
  bool started() const { return started_; }  // printed the start line
  Kept kept() const;

 private:
  enum class Test { seeking, reading, done };
  void out_line();
  void err_line();
  Clip out_, err_;  // the line being read
  bool started_ = false;
  std::string err_kept_;
  Test test_ = Test::seeking;  // a GoogleTest failure on stdout
  std::string failure_;        // its "file:line: Failure"
  std::string prefix_;         // ctest -V's "N: " in front of its lines
  Clip message_;               // its lines, joined by spaces
  bool message_empty_ = true;
};

// The lines that show a run's failure: `head` ("seed 7: exit 1") and the
// kept line, fitted to kColumns.  What says where (a report's site and
// thread, a stall's sleepers, a GoogleTest failure's message) is never
// cut: it goes on a second line, indented, when the first cannot hold it.
std::vector<std::string> result_lines(const std::string &head,
                                      const Kept &kept);

// Text from a program, as it may be shown on a terminal: every control
// character (C0, DEL, C1) and every byte that is not UTF-8 is a '?'.
std::string shown(std::string_view raw);

// --- Runs (run.cpp) ---

struct Job {
  std::string chaos;  // VKREF_CHAOS for the run
  std::uint64_t id;   // the caller's, given back in the result
};

struct Result {
  std::uint64_t id;
  int status;      // as waitpid gives it
  bool timed_out;  // killed at the time limit
  bool started;    // printed the kernel's chaos start line
  Kept kept;
};

class Progress;

// Runs PROGRAM once per job, jobs at a time, each in a process group of
// its own with VKREF_CHAOS set to the job's, VKREF_STALL below the time
// limit unless the user set it, stdin from /dev/null and its output read
// into an Output.  A run that outlives the limit is killed, and so is
// every process left in a run's group when the run ends.
class Runner {
 public:
  using Next = std::function<std::optional<Job>()>;
  using Done = std::function<void(Result &&)>;
  Runner(const Options &o, Progress &progress);
  ~Runner();
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  // Runs the jobs next() gives (asked again as runs end, until it gives
  // none and none runs); done() gets each result as its run ends.  The
  // progress line counts `total` (0: unknown).  False if a stop signal
  // came: then what ran is killed, and stop_signal() says which.
  bool run(std::uint64_t total, const Next &next, const Done &done);
  void set_phase(std::string phase) { phase_ = std::move(phase); }
  std::uint64_t ended() const { return ended_; }

 private:
  struct Child;
  friend void end_runs();
  bool spawn(const Job &job);
  void wait_some(const Done &done);
  void kill_all();
  void draw(bool at_once);

  const Options &opt_;
  Progress &progress_;
  std::vector<char *> env_;
  std::string stall_;  // "VKREF_STALL=..." when the runner sets it
  std::vector<Child> children_;
  std::optional<Job> pending_;  // given by next(), not yet started
  std::uint64_t ended_ = 0, total_ = 0, failures_ = 0;
  std::string phase_;
};

// Set up before the first run: SIGCHLD, SIGINT, SIGTERM and SIGHUP come
// in through a pipe the run loop polls; SIGPIPE is ignored.
void install_signals();
// The stop signal that came, or 0.
int stop_signal();
// 0 if PROGRAM names a file that may be run, found as a run finds it,
// else why not.
int runnable(const char *prog);
// Kills every run, clears the progress line and says why on stderr: the
// runner cannot go on.
[[noreturn]] void die(const std::string &why);

// --- The progress line (progress.cpp) ---

// On stderr, when it is a terminal; cleared before every line of results.
class Progress {
 public:
  Progress();
  bool on() const { return on_; }
  // Drawn at most ten times a second, but `now` draws it at once.
  void show(const std::string &text, bool now);
  void clear();

 private:
  bool on_, shown_ = false;
  double drawn_at_ = 0;
};

// --- Results (results.cpp) ---

bool failed(const Result &r);
// "exit 1", "signal 11 (SIGSEGV)", "timeout after 60 s".
std::string how_it_failed(const Result &r, const Options &o);
// "SIGSEGV", or null for a signal without a name here.
const char *signal_name(int sig);

// The failing seeds, in order, as ranges of seeds that failed alike: a
// race that fails every seed costs one range.  Past kRanges ranges only
// the lowest are kept, and those above them counted, so that memory stays
// bounded whatever --runs is.
class SeedSet {
 public:
  static constexpr std::size_t kRanges = 100;
  void add(std::uint64_t seed, bool timed_out);
  std::uint64_t count() const { return count_; }
  // The n lowest, in order.
  std::vector<std::uint64_t> lowest(std::size_t n) const;
  // "3, 5..9, 12 (timed out)", and ", and 12 more" past the ranges kept.
  std::string list() const;

 private:
  struct Range {
    std::uint64_t first, last;
    bool timed_out;
  };
  std::vector<Range> ranges_;  // in order, none touching one of its kind
  std::uint64_t count_ = 0, beyond_ = 0;  // beyond_: above ranges_
  bool full_ = false;                     // ranges were dropped
};

// Lines of results on stdout, each written whole and at once; one that
// cannot be written ends the runner.
void print(const std::vector<std::string> &lines, Progress &progress);
// `first`, then `words` joined by ", ", wrapped to kColumns with the
// lines after the first indented.
std::vector<std::string> wrapped(std::string first, std::string_view words);

// The command as a shell takes it back, each word quoted where it needs it.
std::string shell_words(char **argv);

}  // namespace chaos

#endif
