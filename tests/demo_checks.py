#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""veskuser-demo as a person meets it: on a terminal of 80 or 40 columns or
one that is resized, interrupted, its output closed, given a FIFO, short of
threads, and a build of it that misuses the kernel.

usage: demo_checks.py CASE [--] COMMAND...
  CASE is terminal_80, terminal_40, resize, help, redirected, sighup, sigint,
  sigterm, closed_pipe, fifo, threads or fault; COMMAND runs veskuser-demo
  (an emulator and its options first, if any), for fault the build with
  VESKUSER_DEMO_FAULT.
"""
import fcntl
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

# A run no host finishes while a test watches it (the cap, 800,000,000
# round trips, minutes here): the watching test stops it with ^C once it
# has seen what it checks, however fast the host is.
ENDLESS = ["--iterations", "100000000"]
# Frames enough for what any test watches for: 30 s of them.
MOST_FRAMES = 150
# A run that ends at once, for what every run prints whatever its length.
SHORT = ["--iterations", "2000"]


def fail(msg):
    sys.exit(f"demo_checks: {msg}")


def expect_no_scratch_left(tmp):
    left = os.listdir(tmp)
    if left:
        fail(f"scratch files left behind: {left}")


def set_columns(fd, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))


def run_on_terminal(cmd, cols, env=None, on_output=None):
    """Runs cmd with a pseudo-terminal of cols columns as stdin, stdout and
    stderr; on_output(pid, fd, everything so far) is called as output
    comes.  Returns (exit status, everything it wrote)."""
    pid, fd = pty.fork()
    if pid == 0:
        # Sized before the program starts, which reads the size at once.
        set_columns(0, cols)
        os.execvpe(cmd[0], cmd, env or os.environ)
    out = b""
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 60)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                fail("no output for a minute")
            chunk = os.read(fd, 4096)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        out += chunk
        if on_output:
            on_output(pid, fd, out)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


class Screen:
    """What a terminal of `width` columns keeps of the output: its rows,
    and each line that ran past the last column and wrapped."""

    def __init__(self, width):
        self.width = width
        self.rows = [[]]
        self.row = self.col = 0
        self.wrapped = []

    def feed(self, text):
        i = 0
        while i < len(text):
            if text.startswith("\x1b[K", i):
                del self.rows[self.row][self.col:]
                i += 3
                continue
            ch = text[i]
            i += 1
            if ch == "\x1b":
                fail(f"an escape sequence the bar does not use: "
                     f"{text[i - 1:i + 7]!r}")
            if ch == "\r":
                self.col = 0
            elif ch == "\n":
                self.newline()
            else:
                if self.col == self.width:
                    self.wrapped.append("".join(self.rows[self.row]))
                    self.newline()
                    self.col = 0
                line = self.rows[self.row]
                line.extend(" " * (self.col + 1 - len(line)))
                line[self.col] = ch
                self.col += 1

    def newline(self):
        self.row += 1
        if self.row == len(self.rows):
            self.rows.append([])

    def lines(self):
        return ["".join(r).rstrip() for r in self.rows]


def frames_of(out):
    """The progress bar's frames, in order, without the erase at their end."""
    return [seg.split("\x1b[K")[0] for seg in out.replace("\r\n", "\n")
            .split("\r") if seg.startswith("[")]


def bar_width(frame):
    m = re.match(r"\[([#.]+)\]", frame)
    if not m:
        fail(f"a frame without a bar: {frame!r}")
    return len(m[1])


def seconds(left):
    """'1h02m', '3m05s', '7s' or '>99h' as seconds."""
    if left == ">99h":
        return 100 * 3600
    m = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?", left)
    if not m or not left:
        fail(f"a time left that does not parse: {left!r}")
    h, mi, s = (int(g or 0) for g in m.groups())
    return h * 3600 + mi * 60 + s


def expect_fits(out, cols, shown):
    """Every line within cols columns, and no frame of the bar left behind."""
    screen = Screen(cols)
    screen.feed(out)
    if screen.wrapped:
        fail(f"lines wider than {cols} columns: {screen.wrapped}")
    stacked = [line for line in screen.lines()
               if re.search(r"\[[#.]|/s\b|\bleft\b", line)]
    if stacked:
        fail(f"the bar left lines behind: {stacked} {shown}")


def run_until_seen(cmd, cols, seen, on_output=None):
    """An endless run on a terminal of cols columns, stopped with ^C typed
    on it once seen(everything so far) holds, or after MOST_FRAMES frames
    if it never does; on_output as for run_on_terminal.  Returns
    everything it and the terminal wrote."""
    stopped = []

    def watch(pid, fd, out):
        if on_output:
            on_output(pid, fd, out)
        if not stopped and (seen(out) or out.count(b"\r[") >= MOST_FRAMES):
            os.write(fd, b"\x03")  # echoed as ^C where the bar ends
            stopped.append(True)

    rc, out = run_on_terminal(cmd + ENDLESS, cols, on_output=watch)
    if rc != 130 or "interrupted by SIGINT" not in out:
        fail(f"status {rc}, want 130 after SIGINT, at {cols} columns:\n"
             f"{out!r}")
    return out


def case_terminal(cmd, cols):
    # A whole run: the plan and the report fit, and the bar is cleared.
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        rc, out = run_on_terminal(cmd + SHORT, cols, env)
        shown = f"at {cols} columns:\n{out!r}"
        if rc != 0 or "all checks held" not in out:
            fail(f"status {rc} {shown}")
        if tmp in out or "veskuser-demo." in out:
            fail(f"a scratch path is printed, gone once the run ends, {shown}")
    expect_fits(out, cols, shown)

    # The bar, watched until it has shown a time left, stalled, and three
    # frames since.
    paused = []

    def pause(pid, fd, out):
        # A stall, as on a loaded host: the time left must not go back up.
        if not paused and b" left" in out:
            os.kill(pid, signal.SIGSTOP)
            time.sleep(1.5)
            os.kill(pid, signal.SIGCONT)
            paused.append(len(out))

    def seen(out):
        return paused and len([f for f in frames_of(
            out[paused[0]:].decode(errors="replace")) if " left" in f]) >= 3

    out = run_until_seen(cmd, cols, seen, pause)
    shown = f"at {cols} columns:\n{out!r}"
    expect_fits(out, cols, shown)
    frames = frames_of(out)
    widths = {bar_width(f) for f in frames}
    if len(widths) != 1:
        fail(f"the bar changes width, {sorted(widths)}, {shown}")
    # The first frame comes as the threads start: any rate would be noise.
    if "/s" in frames[0]:
        fail(f"a rate on the first frame: {frames[0]!r}")
    lefts = [seconds(m[1]) for f in frames if (m := re.search(r"(\S+) left", f))]
    if not paused or len(lefts) < 4:
        fail(f"no time left shown, or not after a stall {shown}")
    if any(later > sooner for sooner, later in zip(lefts, lefts[1:])) \
            or 0 in lefts:
        fail(f"the time left goes back up, or shows 0 while work is left: "
             f"{lefts}")


def case_resize(cmd):
    """From 80 columns to 40 while it runs: the bar follows at once, at one
    width for each, and then fits 40 columns."""
    resized = []

    def narrow(pid, fd, out):
        if not resized and b"\r[" in out:
            set_columns(fd, 40)
            resized.append(True)

    def seen(out):
        widths = [bar_width(f) for f in frames_of(out.decode(errors="replace"))
                  if re.match(r"\[[#.]+\]", f)]
        return resized and len([w for w in widths if w != widths[0]]) >= 2

    out = run_until_seen(cmd, 80, seen, narrow)
    frames = frames_of(out)
    runs = []
    for f in frames:
        if not runs or runs[-1][0] != bar_width(f):
            runs.append((bar_width(f), []))
        runs[-1][1].append(f)
    if len(runs) != 2 or len(runs[1][1]) < 2:
        fail(f"want one bar width at 80 columns, then one at 40: "
             f"{[(w, len(fs)) for w, fs in runs]}\n{frames}")
    wide = [f for f in runs[1][1] if len(f) > 39]
    if wide:
        fail(f"frames wider than 40 columns after the resize: {wide}")


def case_help(cmd):
    """--help on a terminal of 80 columns and of 40: it fits each, and says
    the same words in both."""
    said = {}
    for cols in (80, 40):
        rc, out = run_on_terminal(cmd + ["--help"], cols)
        if rc != 0 or "Exit status:" not in out:
            fail(f"status {rc} at {cols} columns:\n{out}")
        screen = Screen(cols)
        screen.feed(out)
        if screen.wrapped:
            fail(f"help lines wider than {cols} columns: {screen.wrapped}")
        said[cols] = out.split()
    if said[80] != said[40]:
        fail(f"the help says other words at 40 columns than at 80:\n"
             f"{said[80]}\n{said[40]}")


def case_redirected(cmd):
    for extra, want_bar in (([], False), (["--progress"], True)):
        # Bytes, not text: text mode would turn the bar's \r into \n.
        p = subprocess.run(cmd + ["--iterations", "2000"] + extra,
                           capture_output=True, timeout=300)
        if p.returncode != 0 or b"all checks held" not in p.stdout:
            fail(f"status {p.returncode}:\n{p.stdout}\n{p.stderr}")
        has_bar = b"\r[" in p.stderr
        if has_bar != want_bar:
            fail(f"{extra}: bar {'missing' if want_bar else 'shown'} with "
                 f"stderr redirected: {p.stderr!r}")


def messages(err):
    """Stderr's messages, each with its wrapped lines joined."""
    found = []
    for line in err.splitlines():
        if line.startswith("  ") and found:
            found[-1] += " " + line.strip()
        else:
            found.append(line)
    return found


def read_plan(p):
    plan = ""
    while "checked mode" not in plan:
        line = p.stdout.readline()
        if not line:
            break
        plan += line
    return plan


def case_signal(cmd, sig, status, name):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        # At the caps: the plan's total must not overflow, on any target.
        p = subprocess.Popen(cmd + ["--threads", "256", "--iterations",
                                    "100000000"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
        plan = read_plan(p)
        if "51,200,000,000 in all" not in plan:
            p.kill()
            fail(f"the plan is wrong or missing: {plan!r}")
        time.sleep(0.5)
        if not os.listdir(tmp):
            p.kill()
            fail("no scratch directory while running")
        p.send_signal(sig)
        try:
            out, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            fail(f"still running two minutes after {name}")
        if p.returncode != status:
            fail(f"status {p.returncode} after {name}, want {status}:\n{err}")
        said = messages(err)
        if len(said) != 1 or f"interrupted by {name}" not in said[0]:
            fail(f"want one message about {name} on stderr, got: {err!r}")
        expect_no_scratch_left(tmp)


def case_closed_pipe(cmd):
    """Its reader goes away before the report: the run finishes, and it
    stops as on SIGPIPE, says that all ran, and removes its scratch files."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        # Longer runs while a host is quick enough to write the report
        # before its reader goes.
        for iterations in ("500000", "5000000", "50000000"):
            p = subprocess.Popen(cmd + ["--iterations", iterations],
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
            out = p.stdout.fileno()
            plan = b""
            while not re.search(rb"checked mode o\w+\n", plan):
                chunk = os.read(out, 4096)
                if not chunk:
                    break
                plan += chunk
            # Held still while its reader goes: anything past the plan
            # is the report, written before the reader went.
            os.kill(p.pid, signal.SIGSTOP)
            os.waitpid(p.pid, os.WUNTRACED)
            os.set_blocking(out, False)
            try:
                late = os.read(out, 4096)
            except BlockingIOError:
                late = b""
            early = plan[plan.find(b"checked mode"):].split(b"\n", 1)[1] + late
            p.stdout.close()
            os.kill(p.pid, signal.SIGCONT)
            try:
                err = p.communicate(timeout=300)[1].decode()
            except subprocess.TimeoutExpired:
                p.kill()
                fail("still running five minutes after its output closed")
            if early:
                continue
            # Every iteration ran: it says so, and no interruption.
            said = messages(err)
            done = f"finished all {8 * int(iterations):,} iterations, but " \
                "lost its reader (SIGPIPE) before the report was out"
            if p.returncode != 128 + signal.SIGPIPE or len(said) != 1 \
                    or done not in said[0]:
                fail(f"status {p.returncode} after the plan {plan!r}: {err!r}")
            expect_no_scratch_left(tmp)
            return
        fail("the report came before its reader could go, on every run")


def case_fifo(cmd):
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        try:
            p = subprocess.run(cmd + [fifo], capture_output=True, text=True,
                               timeout=60)
        except subprocess.TimeoutExpired:
            fail("hangs on a FIFO")
        if p.returncode != 2 or "is not a regular file" not in p.stderr \
                or p.stderr.count("\n") != 1:
            fail(f"status {p.returncode} for a FIFO: {p.stderr!r}")


def case_threads(cmd):
    """With too little address space for 512 thread stacks, the run stops
    with status 1, says how many threads started, and cleans up."""
    limit = 64 << 20

    def small():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        p = subprocess.run(cmd + ["--threads", "256"], capture_output=True,
                           text=True, timeout=300, env=env,
                           preexec_fn=small)
        said = messages(p.stderr)
        m = re.search(r"could not start thread (\d+) of 512 .*stopped the "
                      r"(\d+) that started", said[0] if said else "")
        if p.returncode != 1 or not m or int(m[1]) != int(m[2]) + 1 \
                or len(said) != 1:
            fail(f"status {p.returncode}: {p.stderr!r}")
        expect_no_scratch_left(tmp)


def case_fault(cmd):
    """One misuse that the kernel reports and refuses, and that nothing
    else notices: the verdict fails on the report alone."""
    p = subprocess.run(cmd + ["--iterations", "2000"], capture_output=True,
                       text=True, timeout=300)
    failed = [line for line in p.stdout.splitlines()
              if line.startswith("FAILED")]
    if p.returncode != 1 or failed != ["FAILED: the kernel reported faults"] \
            or "kernel fault: vkref_unlock" not in p.stderr:
        fail(f"status {p.returncode}:\n{p.stdout}{p.stderr}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    case, cmd = sys.argv[1], sys.argv[2:]
    if cmd[0] == "--":
        cmd = cmd[1:]
    cases = {
        "terminal_80": lambda: case_terminal(cmd, 80),
        "terminal_40": lambda: case_terminal(cmd, 40),
        "resize": lambda: case_resize(cmd),
        "help": lambda: case_help(cmd),
        "redirected": lambda: case_redirected(cmd),
        "sighup": lambda: case_signal(cmd, signal.SIGHUP, 129, "SIGHUP"),
        "sigint": lambda: case_signal(cmd, signal.SIGINT, 130, "SIGINT"),
        "sigterm": lambda: case_signal(cmd, signal.SIGTERM, 143, "SIGTERM"),
        "closed_pipe": lambda: case_closed_pipe(cmd),
        "fifo": lambda: case_fifo(cmd),
        "threads": lambda: case_threads(cmd),
        "fault": lambda: case_fault(cmd),
    }
    if case not in cases:
        sys.exit(__doc__)
    cases[case]()
    print(f"demo_checks: {case}: as expected")


if __name__ == "__main__":
    main()
