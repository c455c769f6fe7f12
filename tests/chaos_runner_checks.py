#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""vkref-chaos as a user meets it, over chaos_fake.sh, a program whose end
depends on the seed it is given.

usage: chaos_runner_checks.py CASE FAKE -- RUNNER...
  CASE is results, seeds, limits, usage, not_runnable, terminal or
  interrupt;
  FAKE is chaos_fake.sh; RUNNER runs vkref-chaos (an emulator first, if
  any).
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

MAX = 2**64 - 1


def fail(msg):
    sys.exit(f"chaos_runner_checks: {msg}")


def run(runner, args, env=None):
    p = subprocess.run(runner + args, capture_output=True, text=True,
                       env=env, stdin=subprocess.DEVNULL, timeout=300)
    return p.returncode, p.stdout, p.stderr


def expect(what, got, want):
    if got != want:
        fail(f"{what}:\n got {got!r}\nwant {want!r}")


def runs_left(tmp):
    """{seed: how many runs} from the fake's marks."""
    counts = {}
    for name in os.listdir(tmp):
        if name.startswith("run."):
            seed = int(name.split(".")[1])
            counts[seed] = counts.get(seed, 0) + 1
    return counts


def results(runner, fake, tmp):
    # A seed already in the environment gives way to each run's own.
    env = dict(os.environ, VKREF_CHAOS="999")
    rc, out, err = run(runner, ["--runs", "20", "--jobs", "4", "--",
                                fake, "mixed", tmp], env)
    want = "".join([
        "seed 3: exit 1: BUG: lost 3 of 200 updates\n",
        "seed 5: signal 11 (SIGSEGV)\n",
        "seed 7: exit 1: blockread_test.cpp:12: Failure\n",
        "seed 9: exit 3: BUG: flaky\n",
        # Cut to 80 columns; the kept line, to 200 bytes, and not inside
        # a character.
        "seed 11: exit 1: " + "x" * 60 + "...\n",
        "seed 13: exit 1: x" + "\U0001f600" * 49 + "\n",
        "seed 17: exit 1: BUG: lost 3 of 200 updates\n",
        "7 of 20 seeds failed (1..20)\n",
        "seed 3: failed again in 10 of 10 reruns\n",
        "seed 5: failed again in 10 of 10 reruns\n",
        "seed 7: failed again in 10 of 10 reruns\n",
        # Its odd runs fail: the first, then 5 of the next 10.
        "seed 9: failed again in 5 of 10 reruns\n",
        "seed 11: failed again in 10 of 10 reruns\n",
        f"to run one again: VKREF_CHAOS=3 {fake} mixed {tmp}\n"])
    expect("stdout", out, want)
    expect("stderr", err, "")
    expect("exit status", rc, 1)
    # Each seed once, and the first five failing ten times more.
    want_runs = {s: 1 for s in range(1, 21)}
    for s in (3, 5, 7, 9, 11):
        want_runs[s] = 11
    expect("runs per seed", runs_left(tmp), want_runs)


def seeds(runner, fake, tmp):
    # The range's ends, up to the last seed there is, one run at a time.
    for first, n in ((1, 1), (41, 7), (MAX - 2, 3)):
        sub = tempfile.mkdtemp(dir=tmp)
        rc, out, err = run(runner, ["--from", str(first), "--runs", str(n),
                                    "--jobs=1", "--", fake, "alone", sub])
        last = first + n - 1
        expect("stdout", out, f"{n} of {n} seeds passed ({first}..{last})\n")
        expect("stderr", err, "")
        expect("exit status", rc, 0)
        expect("runs", runs_left(sub), {s: 1 for s in range(first, last + 1)})
    # No options: seeds 1..100.
    sub = tempfile.mkdtemp(dir=tmp)
    rc, out, _ = run(runner, [fake, "pass", sub])
    expect("stdout", out, "100 of 100 seeds passed (1..100)\n")
    expect("runs", runs_left(sub), {s: 1 for s in range(1, 101)})


def limits(runner, fake, tmp):
    # More runs at a time than descriptors allow: the rest wait their turn.
    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))
    p = subprocess.run(runner + ["--runs", "40", "--jobs", "100", "--",
                                 fake, "pass", tmp],
                       capture_output=True, text=True, timeout=300,
                       stdin=subprocess.DEVNULL, preexec_fn=few_files)
    expect("stdout", p.stdout, "40 of 40 seeds passed (1..40)\n")
    expect("stderr", p.stderr, "")
    expect("runs", runs_left(tmp), {s: 1 for s in range(1, 41)})


def usage(runner, fake, tmp):
    cases = [
        ([], "no PROGRAM"),
        (["--"], "no PROGRAM"),
        (["--runs", "5"], "no PROGRAM"),
        (["--runs"], "--runs needs a number"),
        (["--runs", "0", "--", "true"], "'0'"),
        (["--jobs", "0", "--", "true"], "'0'"),
        (["--from", "0", "--", "true"], "'0'"),
        (["--runs", "-3", "--", "true"], "'-3'"),
        (["--runs", "+3", "--", "true"], "'\\+3'"),
        (["--runs", " 3", "--", "true"], "' 3'"),
        (["--runs", "3x", "--", "true"], "'3x'"),
        (["--runs", "", "--", "true"], "''"),
        (["--from", str(MAX + 1), "--", "true"], str(MAX + 1)),
        (["--from", str(MAX), "--runs", "2", "--", "true"],
         f"2 seeds from {MAX} run past {MAX}"),
        (["--from", "2", "--runs", str(MAX), "--", "true"], "run past"),
        (["--seeds", "3", "--", "true"], "unknown option '--seeds'"),
        (["-j", "3", "--", "true"], "unknown option '-j'"),
    ]
    for args, says in cases:
        rc, out, err = run(runner, args)
        if rc != 2 or out or not re.fullmatch(
                f"vkref-chaos: [^\n]*{says}[^\n]*\\(try --help\\)\n", err):
            fail(f"{args}: want status 2 and one line naming {says!r}, got "
                 f"{rc}\nstdout: {out}\nstderr: {err}")
    rc, out, err = run(runner, ["--runs", "0", "--help"])
    if rc != 0 or not out.startswith("usage: vkref-chaos [--runs N]") or err:
        fail(f"--help: {rc}\n{out}\n{err}")


def not_runnable(runner, fake, tmp):
    missing = os.path.join(tmp, "no-such-program")
    rc, out, err = run(runner, ["--", missing])
    expect("exit status", rc, 2)
    expect("stdout", out, "")
    expect("stderr", err, f"vkref-chaos: cannot run '{missing}': "
                          "No such file or directory\n")
    # A program that says it could not run another.
    rc, out, _ = run(runner, ["--runs", "1", "--", "sh", "-c",
                              "echo 'sh: 1: gone: not found' >&2; exit 127"])
    expect("exit status", rc, 1)
    if not out.startswith("seed 1: exit 127 (not found or not runnable): "
                          "sh: 1: gone: not found\n"):
        fail(f"stdout: {out}")


def on_terminal(cmd, cols):
    """Runs cmd with a terminal of cols columns as its stderr, and its
    stdout too; returns (exit status, everything written)."""
    pid, fd = pty.fork()
    if pid == 0:
        import fcntl, struct, termios
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
        os.execvp(cmd[0], cmd)
    out = b""
    while True:
        try:
            if not select.select([fd], [], [], 300)[0]:
                os.kill(pid, signal.SIGKILL)
                fail("no output for five minutes")
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode()


def terminal(runner, fake, tmp):
    # 30 columns: the frames must be cut to 29, and cleared at the end.
    rc, out = on_terminal(runner + ["--runs", "20", "--", fake, "mixed", tmp],
                          30)
    expect("exit status", rc, 1)
    frames = out.replace("\r\n", "\n").split("\r\x1b[K")
    progress = [f for f in frames if f.startswith("vkref-chaos: ")]
    if not progress or frames[0]:
        fail(f"no progress line first:\n{out!r}")
    for frame in progress:
        if len(frame) > 29 or "\n" in frame:
            fail(f"a frame not fitted to 30 columns: {frame!r}")
    # Results only as whole lines after a cleared one, and no frame after
    # the last.
    results = [f for f in frames if f and f not in progress]
    line = r"(seed [0-9]+: |7 of 20 seeds failed|to run one again)[^\n]*\n"
    if (not results or frames[-1] != results[-1]
            or not all(re.fullmatch(f"({line})+", f) for f in results)
            or "".join(results).count("\n") != 14):
        fail(f"results mixed with the progress line:\n{out!r}")


def interrupt(runner, fake, tmp):
    # Ctrl-C, on the runner alone: its children, and theirs, end too.
    p = subprocess.Popen(runner + ["--runs", "10", "--jobs", "3", "--",
                                   fake, "hang", tmp],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 120
    sleeps = []
    while len(sleeps) < 3:
        if time.monotonic() > deadline:
            p.kill()
            fail("three runs did not start")
        sleeps = [f for f in os.listdir(tmp) if f.startswith("sleep.")]
        time.sleep(0.05)
    pids = []
    for name in sleeps:
        while True:  # written, perhaps not yet whole
            text = open(os.path.join(tmp, name)).read()
            if text.endswith("\n"):
                break
            time.sleep(0.01)
        pids.append(int(text))
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=120)
    expect("exit status", p.returncode, 130)
    expect("stdout", out, "")
    if not err.startswith("vkref-chaos: interrupted"):
        fail(f"stderr: {err}")
    expect("runs", sorted(runs_left(tmp)), [1, 2, 3])
    # Killed, and reaped by whoever their parent is now.
    for pid in pids:
        while True:
            try:
                state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1]
            except FileNotFoundError:
                break
            if state.startswith(" Z"):  # dead, its new parent not told yet
                break
            if time.monotonic() > deadline:
                fail(f"process {pid} outlived the runner: {state}")
            time.sleep(0.05)


CASES = {"results": results, "seeds": seeds, "limits": limits,
         "usage": usage,
         "not_runnable": not_runnable, "terminal": terminal,
         "interrupt": interrupt}


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--" or sys.argv[1] not in CASES:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        CASES[sys.argv[1]](sys.argv[4:], sys.argv[2], tmp)


main()
