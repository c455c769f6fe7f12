// SPDX-License-Identifier: BSD-2-Clause
// vkref-chaos: runs a program once per chaos-mode seed, J at a time, and
// reports the seeds it failed for, then how often each failure comes back.
//
// Each child runs in a process group of its own, with VKREF_CHAOS=<seed>,
// stdin from /dev/null and stdout and stderr into pipes the runner drains;
// of them it keeps one line each, at most kLineMax bytes, so that a child's
// memory here is bounded whatever it writes.  The runner's own results go
// to stdout in seed order; errors and the progress line to stderr.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kUsage = 2;
constexpr std::size_t kLineMax = 200;  // bytes kept of a reported line
constexpr std::size_t kColumns = 80;   // of a line of the results
constexpr int kReruns = 10;
constexpr std::size_t kRerunSeeds = 5;
// The reference kernel's first line in chaos mode: not how a run failed.
constexpr std::string_view kBanner = "vkref: chaos mode, seed ";

const char kUsageText[] =
    "usage: vkref-chaos [--runs N] [--from SEED] [--jobs J] -- PROGRAM "
    "[ARGS...]\n"
    "Runs PROGRAM once for each seed from SEED to SEED+N-1, with\n"
    "VKREF_CHAOS=<seed> in its environment, J runs at a time; lists each\n"
    "seed it failed for, then reruns the first 5 of them 10 times each.\n"
    "\n"
    "  --runs N      how many seeds (default 100)\n"
    "  --from SEED   the first seed, 1 or more (default 1)\n"
    "  --jobs J      runs at a time (default: the CPUs online)\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit status: 0 every seed passed, 1 a seed failed, 2 usage error,\n"
    "130 interrupted.\n";

[[noreturn]] void usage_error(const std::string &what) {
  std::fprintf(stderr, "vkref-chaos: %s (try --help)\n", what.c_str());
  std::exit(kUsage);
}

// A decimal number 1 .. 2^64-1, digits only.
bool parse_count(const char *s, std::uint64_t &out) {
  if (*s == '\0') return false;
  std::uint64_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    unsigned d = static_cast<unsigned>(*s - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return v != 0;
}

struct Options {
  std::uint64_t runs = 100;
  std::uint64_t from = 1;
  std::uint64_t jobs = 0;  // 0: the CPUs online
  char **argv = nullptr;   // PROGRAM and its arguments, null-terminated
};

bool takes_value(std::string_view a) {
  return a == "--runs" || a == "--from" || a == "--jobs";
}

Options parse_options(int argc, char **argv) {
  // Help wins, wherever it stands among the options.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--" || a.empty() || a[0] != '-') break;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsageText, stdout);
      std::exit(0);
    }
    if (takes_value(a)) ++i;
  }
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-') break;  // PROGRAM, without the --
    std::uint64_t *slot = nullptr;
    std::string_view name = a.substr(0, a.find('='));
    if (!takes_value(name))
      usage_error("unknown option '" + std::string(a) + "'");
    if (name == "--runs") slot = &o.runs;
    else if (name == "--from") slot = &o.from;
    else slot = &o.jobs;
    const char *value;
    if (name.size() < a.size()) {
      value = argv[i] + name.size() + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage_error(std::string(name) + " needs a number");
    }
    if (!parse_count(value, *slot))
      usage_error(std::string(name) + " wants a number from 1 to "
                  "18446744073709551615, not '" + value + "'");
  }
  if (i >= argc) usage_error("no PROGRAM to run");
  if (o.runs - 1 > UINT64_MAX - o.from)
    usage_error(std::to_string(o.runs) + " seeds from " +
                std::to_string(o.from) + " run past 18446744073709551615");
  if (o.jobs == 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = n > 0 ? static_cast<std::uint64_t>(n) : 1;
  }
  o.argv = argv + i;
  return o;
}

// The signals: SIGCHLD and the ones that stop the runner, all through one
// pipe so that poll() sees them.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_signal = 0;

extern "C" void on_signal(int sig) {
  int saved = errno;
  if (sig != SIGCHLD) stop_signal = sig;
  char c = 0;
  ssize_t unused = write(signal_pipe[1], &c, 1);  // full: a wakeup is due
  (void)unused;
  errno = saved;
}

void install_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("vkref-chaos: pipe");
    std::exit(kUsage);
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a write error
}

// One line out of a stream: the first that `wanted` accepts, cut to
// kLineMax bytes, with anything unprintable shown as '?'.
class LineCatcher {
 public:
  using Filter = bool (*)(const std::string &);
  explicit LineCatcher(Filter wanted) : wanted_(wanted) {}

  void feed(const char *p, std::size_t n) {
    for (; n > 0 && !done_; ++p, --n) {
      if (*p == '\n') {
        end_line();
      } else if (line_.size() < kLineMax) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool shown = (c >= 0x20 && c != 0x7f) || c >= 0x80;
        line_ += shown ? *p : '?';
      }
    }
  }
  // The stream ended: a last line without its newline counts too.
  void finish() {
    if (!done_ && !line_.empty()) end_line();
    if (!done_) line_.clear();
  }
  const std::string &line() const { return line_; }

 private:
  void end_line() {
    drop_cut_character();
    while (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!line_.empty() && wanted_(line_)) done_ = true;
    else line_.clear();
  }
  // A UTF-8 character the cut at kLineMax left incomplete.
  void drop_cut_character() {
    std::size_t i = line_.size(), tail = 0;
    while (i > 0 && (static_cast<unsigned char>(line_[i - 1]) & 0xc0) == 0x80)
      --i, ++tail;
    if (i == 0) return;
    unsigned char lead = static_cast<unsigned char>(line_[i - 1]);
    std::size_t want = lead >= 0xf0   ? 3
                       : lead >= 0xe0 ? 2
                       : lead >= 0xc0 ? 1
                                      : 0;
    if (tail < want) line_.resize(i - 1);
  }
  Filter wanted_;
  std::string line_;
  bool done_ = false;
};

bool not_banner(const std::string &l) { return !l.starts_with(kBanner); }
// GoogleTest writes its assertions to stdout: "file:line: Failure".
bool failure_line(const std::string &l) {
  return l.find("Failure") != std::string::npos;
}

struct Result {
  std::uint64_t seed;
  int status;  // as waitpid gives it
  std::string line;
};

struct Child {
  pid_t pid;
  std::uint64_t seed;
  std::size_t rerun_of;  // index into the failures, or SIZE_MAX
  int out_fd, err_fd;
  LineCatcher out{failure_line};
  LineCatcher err{not_banner};
};

bool failed(int status) {
  return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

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

// "exit 1: BUG: ..." or "signal 11 (SIGSEGV): ...".
std::string how_it_failed(const Result &r) {
  std::string s;
  if (WIFEXITED(r.status)) {
    s = "exit " + std::to_string(WEXITSTATUS(r.status));
    if (WEXITSTATUS(r.status) == 127) s += " (not found or not runnable)";
  } else {
    int sig = WTERMSIG(r.status);
    s = "signal " + std::to_string(sig);
    if (const char *name = signal_name(sig))
      s += std::string(" (") + name + ")";
  }
  if (!r.line.empty()) s += ": " + r.line;
  return s;
}

// s, cut to `columns` characters, with "..." where it was cut.
std::string fit(std::string s, std::size_t columns) {
  std::size_t chars = 0, keep = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    if (++chars == columns - 2) keep = i;  // where "..." would begin
  }
  if (chars > columns) s.replace(keep, std::string::npos, "...");
  return s;
}

// The command as a shell takes it back, each word quoted where it needs it.
std::string shell_words(char **argv) {
  std::string s;
  for (; *argv; ++argv) {
    std::string_view w = *argv;
    if (!s.empty()) s += ' ';
    bool plain = !w.empty() && w.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        "_-./=:,+@%") == std::string_view::npos;
    if (plain) {
      s += w;
      continue;
    }
    s += '\'';
    for (char c : w) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s += '\'';
  }
  return s;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Runner {
 public:
  explicit Runner(const Options &o) : opt_(o), tty_(isatty(STDERR_FILENO)) {
    for (char **e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("VKREF_CHAOS=")) env_.push_back(*e);
  }

  // Runs the jobs, `count` of them: job k is seed_of(k).  Returns when all
  // have ended, or exits the process on a signal.
  template <class SeedOf, class Done>
  void run(std::uint64_t count, SeedOf seed_of, Done done) {
    std::uint64_t started = 0;
    ended_ = failures_ = 0;
    total_ = count;
    drawn_at_ = 0;  // each phase shows itself at once
    while (ended_ < count) {
      while (started < count && children_.size() < opt_.jobs) {
        auto [seed, rerun_of] = seed_of(started);
        if (!spawn(seed, rerun_of)) break;  // again once a run ends
        ++started;
      }
      wait_some(done);
    }
    draw(true);
  }

  void set_phase(std::string phase) { phase_ = std::move(phase); }
  void clear_progress() {
    if (shown_) {
      std::fputs("\r\033[K", stderr);
      shown_ = false;
    }
  }

 private:
  // Out of descriptors or processes, a new run waits for one to end.
  bool short_of(int err) const {
    return !children_.empty() && (err == EMFILE || err == ENFILE ||
                                  err == EAGAIN || err == ENOMEM);
  }

  // Starts a run; false if it must wait for another to end first.
  bool spawn(std::uint64_t seed, std::size_t rerun_of) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      if (short_of(errno)) return false;
      give_up("pipe", errno);
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      close(out[0]);
      close(out[1]);
      if (short_of(e)) return false;
      give_up("pipe", e);
    }
    std::string var = "VKREF_CHAOS=" + std::to_string(seed);
    std::vector<char *> env = env_;
    env.push_back(var.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&all, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                        POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawnp(&pid, opt_.argv[0], &fa, &attr, opt_.argv,
                          env.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      if (short_of(rc)) return false;
      clear_progress();
      std::fprintf(stderr, "vkref-chaos: cannot run '%s': %s\n", opt_.argv[0],
                   std::strerror(rc));
      stop_all();
      std::exit(kUsage);
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    children_.push_back(Child{pid, seed, rerun_of, out[0], err[0]});
    return true;
  }

  // Reads what is there; false at the end of the stream.
  static bool drain(int &fd, LineCatcher &c) {
    char buf[4096];
    while (fd >= 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        c.feed(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      close(fd);
      fd = -1;
      c.finish();
    }
    return false;
  }

  template <class Done>
  void wait_some(Done done) {
    std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
    for (Child &c : children_)
      for (int fd : {c.out_fd, c.err_fd})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    int timeout = tty_ ? 250 : -1;  // the progress line's clock
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      give_up("poll", errno);
    char sink[64];
    while (read(signal_pipe[0], sink, sizeof sink) > 0) {
    }
    if (stop_signal) interrupted();
    for (Child &c : children_) {
      drain(c.out_fd, c.out);
      drain(c.err_fd, c.err);
    }
    // The children that ended.  Their pipes may still be held by a
    // process they left behind: what is in them now is all they wrote.
    for (std::size_t i = 0; i < children_.size();) {
      int status;
      pid_t r = waitpid(children_[i].pid, &status, WNOHANG);
      if (r == 0 || (r < 0 && errno == EINTR)) {
        ++i;
        continue;
      }
      Child &c = children_[i];
      for (auto [fd, catcher] :
           {std::pair{&c.out_fd, &c.out}, {&c.err_fd, &c.err}}) {
        drain(*fd, *catcher);
        if (*fd >= 0) {
          close(*fd);
          *fd = -1;
          catcher->finish();
        }
      }
      Result res{c.seed, r < 0 ? 0 : status,
                 !c.err.line().empty() ? c.err.line() : c.out.line()};
      std::size_t rerun_of = c.rerun_of;
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
      ++ended_;
      if (failed(res.status)) ++failures_;
      done(res, rerun_of);
    }
    draw(false);
  }

  // "vkref-chaos: 37/100 run, 8 running, 2 failed", cut to the terminal.
  void draw(bool final) {
    if (!tty_) return;
    double t = now();
    if (!final && t - drawn_at_ < 0.1) return;
    drawn_at_ = t;
    if (final) {
      clear_progress();
      return;
    }
    std::string s = "vkref-chaos: " + phase_ + std::to_string(ended_) + "/" +
                    std::to_string(total_) + " run, " +
                    std::to_string(children_.size()) + " running, " +
                    std::to_string(failures_) + " failed";
    winsize ws{};
    std::size_t width = 80;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
      width = ws.ws_col;
    // One column short of the edge, where some terminals wrap at once.
    if (s.size() > width - 1) s.resize(width - 1);  // all ASCII
    std::fprintf(stderr, "\r\033[K%s", s.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  void stop_all() {
    for (Child &c : children_) {
      kill(-c.pid, SIGKILL);
      kill(c.pid, SIGKILL);  // in case its group is not made yet
    }
    for (Child &c : children_) {
      while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    children_.clear();
  }

  [[noreturn]] void interrupted() {
    int sig = stop_signal;
    stop_all();
    clear_progress();
    std::fprintf(stderr, "vkref-chaos: interrupted, %llu of %llu run\n",
                 static_cast<unsigned long long>(ended_),
                 static_cast<unsigned long long>(total_));
    std::exit(128 + sig);
  }

  [[noreturn]] void give_up(const char *what, int err) {
    stop_all();
    clear_progress();
    std::fprintf(stderr, "vkref-chaos: %s: %s\n", what, std::strerror(err));
    std::exit(kUsage);
  }

  const Options &opt_;
  const bool tty_;
  std::vector<char *> env_;
  std::vector<Child> children_;
  std::uint64_t ended_ = 0, total_ = 0, failures_ = 0;
  std::string phase_;
  double drawn_at_ = 0;
  bool shown_ = false;
};

// 0 if PROGRAM names a file we may execute, as posix_spawnp would find
// it, else why not.  Looked at before the first run, as a spawn's own
// report of a failed exec is lost where fork stands in for vfork (under
// an emulator): each run would then just exit 127.
int runnable(const char *prog) {
  auto can = [](const std::string &path) {
    return access(path.c_str(), X_OK) == 0 ? 0 : errno;
  };
  if (std::strchr(prog, '/') != nullptr) return can(prog);
  const char *path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  int why = ENOENT;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const int e = can((dir.empty() ? "." : dir) + "/" + prog);
    if (e == 0) return 0;
    if (e != ENOENT) why = e;
    if (colon == std::string_view::npos) return why;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options opt = parse_options(argc, argv);
  if (const int e = runnable(opt.argv[0]); e != 0) {
    std::fprintf(stderr, "vkref-chaos: cannot run '%s': %s\n", opt.argv[0],
                 std::strerror(e));
    return kUsage;
  }
  install_signals();
  Runner runner(opt);

  std::vector<Result> failures;
  runner.run(
      opt.runs,
      [&](std::uint64_t k) { return std::pair{opt.from + k, SIZE_MAX}; },
      [&](const Result &r, std::size_t) {
        if (!failed(r.status)) return;
        failures.push_back(r);
      });
  std::sort(failures.begin(), failures.end(),
            [](const Result &a, const Result &b) { return a.seed < b.seed; });

  std::uint64_t last = opt.from + (opt.runs - 1);
  for (const Result &r : failures) {
    std::string line = "seed " + std::to_string(r.seed) + ": " +
                       how_it_failed(r);
    std::printf("%s\n", fit(line, kColumns).c_str());
  }
  if (failures.empty()) {
    std::printf("%llu of %llu seeds passed (%llu..%llu)\n",
                static_cast<unsigned long long>(opt.runs),
                static_cast<unsigned long long>(opt.runs),
                static_cast<unsigned long long>(opt.from),
                static_cast<unsigned long long>(last));
  } else {
    std::printf("%zu of %llu seeds failed (%llu..%llu)\n", failures.size(),
                static_cast<unsigned long long>(opt.runs),
                static_cast<unsigned long long>(opt.from),
                static_cast<unsigned long long>(last));
    std::fflush(stdout);
    std::size_t n = std::min(failures.size(), kRerunSeeds);
    std::vector<int> again(n, 0);
    runner.set_phase("reruns ");
    runner.run(
        n * kReruns,
        [&](std::uint64_t k) {
          std::size_t f = static_cast<std::size_t>(k / kReruns);
          return std::pair{failures[f].seed, f};
        },
        [&](const Result &r, std::size_t f) {
          if (failed(r.status)) ++again[f];
        });
    for (std::size_t f = 0; f < n; ++f)
      std::printf("seed %llu: failed again in %d of %d reruns\n",
                  static_cast<unsigned long long>(failures[f].seed), again[f],
                  kReruns);
    std::printf("to run one again: VKREF_CHAOS=%llu %s\n",
                static_cast<unsigned long long>(failures[0].seed),
                shell_words(opt.argv).c_str());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vkref-chaos: cannot write the results: %s\n",
                 std::strerror(errno));
    return kUsage;
  }
  return failures.empty() ? 0 : 1;
}
