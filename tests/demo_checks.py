#!/usr/bin/env python3
"""veskuser-demo as a person meets it: on a terminal, interrupted, given a
FIFO, short of threads.

usage: demo_checks.py CASE [--] COMMAND...
  CASE is terminal, redirected, sigint, sigterm, fifo or threads; COMMAND
  runs veskuser-demo (an emulator and its options first, if any).
"""
import os
import pty
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import time


def fail(msg):
    sys.exit(f"demo_checks: {msg}")


def run_on_terminal(cmd, env=None):
    """Runs cmd with a pseudo-terminal as stdin, stdout and stderr; returns
    (exit status, everything it wrote)."""
    pid, fd = pty.fork()
    if pid == 0:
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
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


def case_terminal(cmd):
    rc, out = run_on_terminal(cmd + ["--iterations", "20000"])
    if rc != 0 or "all checks held" not in out:
        fail(f"status {rc} on a terminal:\n{out}")
    if "\r[" not in out or "/s" not in out or "/160000" not in out:
        fail(f"no progress bar on a terminal:\n{out!r}")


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


def case_signal(cmd, sig, status, name):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        # At the caps: the plan's total must not overflow, on any target.
        p = subprocess.Popen(cmd + ["--threads", "256", "--iterations",
                                    "100000000"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
        plan = p.stdout.readline()
        if "51200000000 in all" not in plan:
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
        lines = err.splitlines()
        if len(lines) != 1 or f"interrupted by {name}" not in lines[0]:
            fail(f"want one line about {name} on stderr, got: {err!r}")
        left = os.listdir(tmp)
        if left:
            fail(f"scratch files left behind: {left}")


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
        m = re.search(r"could not start thread (\d+) of 512 .*stopped the "
                      r"(\d+) that started", p.stderr)
        if p.returncode != 1 or not m or int(m[1]) != int(m[2]) + 1 \
                or p.stderr.count("\n") != 1:
            fail(f"status {p.returncode}: {p.stderr!r}")
        left = os.listdir(tmp)
        if left:
            fail(f"scratch files left behind: {left}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    case, cmd = sys.argv[1], sys.argv[2:]
    if cmd[0] == "--":
        cmd = cmd[1:]
    cases = {
        "terminal": lambda: case_terminal(cmd),
        "redirected": lambda: case_redirected(cmd),
        "sigint": lambda: case_signal(cmd, signal.SIGINT, 130, "SIGINT"),
        "sigterm": lambda: case_signal(cmd, signal.SIGTERM, 143, "SIGTERM"),
        "fifo": lambda: case_fifo(cmd),
        "threads": lambda: case_threads(cmd),
    }
    if case not in cases:
        sys.exit(__doc__)
    cases[case]()
    print(f"demo_checks: {case}: as expected")


if __name__ == "__main__":
    main()
