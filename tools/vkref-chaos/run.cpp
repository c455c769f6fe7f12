// SPDX-License-Identifier: BSD-2-Clause
// run.cpp - the run loop: PROGRAM once per job, so many at a time.
//
// Each run is a process group of its own, with the job's VKREF_CHAOS in
// place of any the runner inherited, stdin from /dev/null, and stdout
// and stderr into pipes drained into its Output.  When a run ends, its
// group is killed before its leader is reaped: while the leader is a
// zombie no new process can take its group's id, so the kill reaches
// only what that run started.  A run past its time limit is killed whole
// the same way, and so is every run when the runner stops.  Signals reach
// the loop through one pipe, which poll() watches beside the runs' pipes.
#include "chaos.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace chaos {
namespace {

int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t stopped_by = 0;
Runner *live = nullptr;  // the one whose runs die() kills

extern "C" void on_signal(int sig) {
  const int saved = errno;
  if (sig != SIGCHLD) stopped_by = sig;
  const char c = 0;
  const ssize_t unused = write(signal_pipe[1], &c, 1);  // full: one is due
  (void)unused;
  errno = saved;
}

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// VKREF_STALL for a run under a time limit: half of it, at most 10 s, in
// milliseconds at least one, as a decimal.
std::string stall_below(std::uint64_t timeout_ns) {
  const std::uint64_t ms =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(
                                     timeout_ns / 2 / 1'000'000, 10'000));
  std::string s = std::to_string(ms / 1000);
  if (const std::uint64_t frac = ms % 1000; frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s;
}

// Reads what is there; at the end of the stream, closes it.
void drain(int &fd, Output &o, void (Output::*feed)(const char *, std::size_t),
           void (Output::*ended)()) {
  char buf[4096];
  while (fd >= 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (o.*feed)(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    close(fd);
    fd = -1;
    (o.*ended)();
  }
}

}  // namespace

struct Runner::Child {
  pid_t pid;
  std::uint64_t id;
  int out_fd, err_fd;
  std::int64_t deadline;  // 0: none
  bool timed_out;
  Output output;

  void drain_all() {
    drain(out_fd, output, &Output::out, &Output::out_ended);
    drain(err_fd, output, &Output::err, &Output::err_ended);
  }
  // The run has ended: what is in its pipes now is all it wrote, though
  // a process it left may hold them still.
  void close_all() {
    drain_all();
    for (int *fd : {&out_fd, &err_fd})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    output.out_ended();
    output.err_ended();
  }
};

void install_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    die(std::string("cannot make a pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a write error
}

int stop_signal() { return stopped_by; }

Runner::Runner(const Options &o, Progress &progress)
    : opt_(o), progress_(progress) {
  for (char **e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("VKREF_CHAOS=")) env_.push_back(*e);
  // A deadlock is to show as the kernel's stall report, before the limit.
  if (o.timeout_ns != 0 && std::getenv("VKREF_STALL") == nullptr) {
    stall_ = "VKREF_STALL=" + stall_below(o.timeout_ns);
    env_.push_back(stall_.data());
  }
  live = this;
}

Runner::~Runner() {
  kill_all();
  if (live == this) live = nullptr;
}

bool Runner::run(std::uint64_t total, const Next &next, const Done &done) {
  ended_ = failures_ = 0;
  total_ = total;
  draw(true);
  for (;;) {
    if (stopped_by != 0) {
      kill_all();
      pending_.reset();
      progress_.clear();
      return false;
    }
    bool none = false;
    while (children_.size() < opt_.jobs) {
      if (!pending_ && !(pending_ = next())) {
        none = true;
        break;
      }
      if (!spawn(*pending_)) break;  // again once a run ends
      pending_.reset();
    }
    if (none && children_.empty()) break;
    wait_some(done);
  }
  progress_.clear();
  return true;
}

bool Runner::spawn(const Job &job) {
  // Out of descriptors or processes, a new run waits for one to end.
  auto short_of = [this](int err) {
    return !children_.empty() && (err == EMFILE || err == ENFILE ||
                                  err == EAGAIN || err == ENOMEM);
  };
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (short_of(errno)) return false;
    die(std::string("cannot start a run: ") + std::strerror(errno));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out[0]);
    close(out[1]);
    if (short_of(e)) return false;
    die(std::string("cannot start a run: ") + std::strerror(e));
  }
  std::string var = "VKREF_CHAOS=" + job.chaos;
  std::vector<char *> env = env_;
  env.push_back(var.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY,
                                   0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, ours;
  sigemptyset(&none);
  sigemptyset(&ours);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&ours, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &ours);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc =
      posix_spawnp(&pid, opt_.argv[0], &fa, &attr, opt_.argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (short_of(rc)) return false;
    die("cannot run '" + shown(opt_.argv[0]) + "': " + std::strerror(rc));
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  const std::int64_t deadline =
      opt_.timeout_ns == 0
          ? 0
          : now_ns() + static_cast<std::int64_t>(opt_.timeout_ns);
  children_.push_back(Child{pid, job.id, out[0], err[0], deadline, false, {}});
  return true;
}

void Runner::wait_some(const Done &done) {
  std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
  for (const Child &c : children_)
    for (int fd : {c.out_fd, c.err_fd})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  int timeout = progress_.on() ? 250 : -1;  // the progress line's clock
  const std::int64_t t = now_ns();
  for (const Child &c : children_) {
    if (c.deadline == 0 || c.timed_out) continue;
    const std::int64_t ms =
        std::clamp<std::int64_t>((c.deadline - t + 999'999) / 1'000'000, 0,
                                 INT_MAX);
    if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
  }
  if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
    die(std::string("poll: ") + std::strerror(errno));
  char sink[64];
  while (read(signal_pipe[0], sink, sizeof sink) > 0) {
  }
  if (stopped_by != 0) return;
  for (Child &c : children_) c.drain_all();
  for (std::size_t i = 0; i < children_.size();) {
    Child &c = children_[i];
    siginfo_t si{};
    const int w = waitid(P_PID, static_cast<id_t>(c.pid), &si,
                         WEXITED | WNOHANG | WNOWAIT);
    if ((w == 0 && si.si_pid == 0) || (w < 0 && errno == EINTR)) {
      ++i;
      continue;
    }
    kill(-c.pid, SIGKILL);  // whatever the run left behind
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.close_all();
    Result r{c.id, status, c.timed_out, c.output.started(), c.output.kept()};
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
    ++ended_;
    if (failed(r)) ++failures_;
    done(std::move(r));
  }
  // Past its limit and not ended: killed, and reaped once it has died.
  const std::int64_t t2 = now_ns();
  for (Child &c : children_)
    if (c.deadline != 0 && !c.timed_out && t2 >= c.deadline) {
      kill(-c.pid, SIGKILL);
      kill(c.pid, SIGKILL);  // should its group not be made yet
      c.timed_out = true;
    }
  draw(false);
}

// "vkref-chaos: 37/100 run, 8 running, 2 failed".
void Runner::draw(bool at_once) {
  if (!progress_.on()) return;
  std::string s = std::string(kProg) + ": " + phase_ + std::to_string(ended_);
  if (total_ != 0) s += "/" + std::to_string(total_);
  s += " run, " + std::to_string(children_.size()) + " running, " +
       std::to_string(failures_) + " failed";
  progress_.show(s, at_once);
}

void Runner::kill_all() {
  for (const Child &c : children_) {
    kill(-c.pid, SIGKILL);
    kill(c.pid, SIGKILL);  // should its group not be made yet
  }
  for (Child &c : children_) {
    while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {c.out_fd, c.err_fd})
      if (fd >= 0) close(fd);
  }
  children_.clear();
}

void end_runs() {
  if (live == nullptr) return;
  live->kill_all();
  live->progress_.clear();
}

void die(const std::string &why) {
  end_runs();
  std::fprintf(stderr, "%s: %s\n", kProg, why.c_str());
  std::exit(kUsage);
}

int runnable(const char *prog) {
  auto can = [](const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;  // as exec says of a directory
    return access(path.c_str(), X_OK) == 0 ? 0 : errno;
  };
  if (std::strchr(prog, '/') != nullptr) return can(prog);
  // As posix_spawnp searches: a file that is there but cannot be run is
  // passed over, and said if nothing later can be run.
  const char *path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  int why = ENOENT;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const int e = can((dir.empty() ? "." : dir) + "/" + prog);
    if (e == 0) return 0;
    if (e != ENOENT && e != ENOTDIR) why = e;
    if (colon == std::string_view::npos) return why;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace chaos
