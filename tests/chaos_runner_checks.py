#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""vkref-chaos as a user meets it, over chaos_fake.sh, a program whose end
depends on the seed it is given, and chaos_env_probe, which reads a run's
environment as a C program does.

usage: chaos_runner_checks.py CASE FAKE PROBE -- RUNNER...
  CASE is one of CASES below; FAKE is chaos_fake.sh, PROBE
  chaos_env_probe; RUNNER runs vkref-chaos (an emulator first, if any,
  which runs PROBE too).
"""
import os
import pty
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MAX = 2**64 - 1
NEVER = ("never started the reference kernel in chaos mode (is it linked "
         "with libveskuser-refkernel, and does it start the kernel?)")


def fail(msg):
    sys.exit(f"chaos_runner_checks: {msg}")


def run(runner, args, env=None, timeout=120, **kw):
    p = subprocess.run(runner + args, capture_output=True, text=True,
                       env=env, stdin=subprocess.DEVNULL, timeout=timeout,
                       **kw)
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


def split_results(out):
    """(the failing seeds' lines, as printed, each with its indented second
    line; the lines after them)."""
    lines = out.splitlines(keepends=True)
    i = 0
    while i < len(lines) and (lines[i].startswith("seed ")
                              or lines[i].startswith("    ")):
        i += 1
    return lines[:i], "".join(lines[i:])


def sleepers(tmp):
    """The pids of the processes the fake's runs left behind."""
    pids = []
    for name in os.listdir(tmp):
        if name.startswith("sleep.") and not name.endswith(".tmp"):
            pids.append(int(open(os.path.join(tmp, name)).read()))
    return pids


def all_gone(pids, within=30):
    """Killed, and reaped by whoever their parent is now."""
    deadline = time.monotonic() + within
    for pid in pids:
        while True:
            try:
                state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1]
            except FileNotFoundError:
                break
            if state.startswith(" Z"):  # dead, its new parent not told yet
                break
            if time.monotonic() > deadline:
                fail(f"process {pid} outlived its run: {state}")
            time.sleep(0.02)


def results(runner, fake, probe, tmp):
    # A seed already in the environment gives way to each run's own.
    env = dict(os.environ, VKREF_CHAOS="999")
    rc, out, err = run(runner, ["--runs", "20", "--jobs", "4", "--",
                                fake, "mixed", tmp], env)
    seeds, rest = split_results(out)
    # As each run ends: in any order.
    expect("the failing seeds' lines", sorted(seeds), sorted([
        "seed 3: exit 1: BUG: lost 3 of 200 updates\n",
        "seed 5: signal 11 (SIGSEGV)\n",
        "seed 7: exit 1: blockread_test.cpp:12: Failure\n",
        "seed 9: exit 3: BUG: flaky\n",
        # Cut to 80 columns, and not inside a character.
        "seed 11: exit 1: " + "x" * 60 + "...\n",
        "seed 13: exit 1: x" + "\U0001f600" * 60 + "\n",
        "seed 17: exit 1: BUG: lost 3 of 200 updates\n"]))
    expect("the summary", rest, "".join([
        "7 of 20 seeds failed (1..20): 3, 5, 7, 9, 11, 13, 17\n",
        "seed 3: failed again in 10 of 10 reruns\n",
        "seed 5: failed again in 10 of 10 reruns\n",
        "seed 7: failed again in 10 of 10 reruns\n",
        # Its odd runs fail: the first, then 5 of the next 10.
        "seed 9: failed again in 5 of 10 reruns\n",
        "seed 11: failed again in 10 of 10 reruns\n",
        f"to run one again: VKREF_CHAOS=3 {fake} mixed {tmp}\n"]))
    expect("stderr", err, "")
    expect("exit status", rc, 1)
    # Each seed once, and the first five failing ten times more.
    want_runs = {s: 1 for s in range(1, 21)}
    for s in (3, 5, 7, 9, 11):
        want_runs[s] = 11
    expect("runs per seed", runs_left(tmp), want_runs)


def order(runner, fake, probe, tmp):
    # Seed 2's failure is known first; the lowest is still "the first".
    rc, out, err = run(runner, ["--runs", "3", "--jobs", "2", "--",
                                fake, "order", tmp])
    seeds, rest = split_results(out)
    expect("the failing seeds' lines", sorted(seeds),
           ["seed 1: exit 1: BUG: seed 1\n", "seed 2: exit 1: BUG: seed 2\n"])
    expect("the summary", rest, "".join([
        "2 of 3 seeds failed (1..3): 1..2\n",
        "seed 1: failed again in 10 of 10 reruns\n",
        "seed 2: failed again in 10 of 10 reruns\n",
        f"to run one again: VKREF_CHAOS=1 {fake} order {tmp}\n"]))
    expect("exit status", rc, 1)


def timeout(runner, fake, probe, tmp):
    # One run at a time: seed 3 runs once seed 2 has timed out; seed 2's
    # reruns have the same limit, and the first of them times out too.
    # The limit is far above what a passing run takes on a loaded host.
    rc, out, err = run(runner, ["--runs", "3", "--jobs", "1", "--timeout",
                                "1.50", "--", fake, "stuck", tmp])
    expect("stdout", out, "".join([
        "seed 2: timeout after 1.50 s\n",
        "1 of 3 seeds failed (1..3): 2 (timed out)\n",
        "seed 2: failed again in 1 of 10 reruns (1 timed out)\n",
        f"to run one again: VKREF_CHAOS=2 {fake} stuck {tmp}\n"]))
    expect("stderr", err, "")
    expect("exit status", rc, 1)
    expect("runs per seed", runs_left(tmp), {1: 1, 2: 11, 3: 1})
    pids = sleepers(tmp)
    expect("processes left by the runs that timed out", len(pids), 2)
    all_gone(pids)


def groups(runner, fake, probe, tmp):
    # What a run leaves behind ends with it.
    rc, out, _ = run(runner, ["--runs", "6", "--jobs", "2", "--",
                              fake, "linger", tmp])
    expect("stdout", out, "6 of 6 seeds passed (1..6)\n")
    pids = sleepers(tmp)
    expect("processes left by the runs", len(pids), 6)
    all_gone(pids)


def read_until(fd, done, within=60):
    """What fd gives until done(text) holds; fails after `within` s."""
    text, deadline = b"", time.monotonic() + within
    while not done(text.decode()):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            fail(f"waited {within} s, got {text!r}")
        chunk = os.read(fd, 4096)
        if not chunk:
            fail(f"ended early: {text!r}")
        text += chunk
    return text


def read_all(fd):
    text = b""
    while chunk := os.read(fd, 4096):
        text += chunk
    return text


def interrupt(runner, fake, probe, tmp):
    # Seeds 1 and 2 fail, seeds 3 and on hang: the failures are on stdout
    # before any signal, and once one comes, the summary and the seed to
    # run again; nothing a run started outlives the runner.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        sub = tempfile.mkdtemp(dir=tmp)
        p = subprocess.Popen(runner + ["--runs", "10", "--jobs", "4", "--",
                                       fake, "failhang", sub],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, bufsize=0)
        try:
            out = read_until(p.stdout.fileno(),
                             lambda t: "seed 1:" in t and "seed 2:" in t)
            deadline = time.monotonic() + 60
            while len(sleepers(sub)) < 4:
                if time.monotonic() > deadline:
                    fail("four runs did not start")
                time.sleep(0.02)
            p.send_signal(sig)
            out = (out + read_all(p.stdout.fileno())).decode()
            err = read_all(p.stderr.fileno()).decode()
            p.wait(timeout=60)
        finally:
            p.kill()
            p.wait()
        seeds, rest = split_results(out)
        expect("the failing seeds' lines", sorted(seeds),
               ["seed 1: exit 1: BUG: seed 1\n",
                "seed 2: exit 1: BUG: seed 2\n"])
        expect("the summary", rest, "".join([
            "2 of 2 seeds failed (1..10, 8 not run): 1..2\n",
            f"to run one again: VKREF_CHAOS=1 {fake} failhang {sub}\n"]))
        expect("stderr", err,
               f"vkref-chaos: interrupted by {sig.name}, 2 of 10 run\n")
        expect("exit status", p.returncode, 128 + sig)
        expect("runs", sorted(runs_left(sub)), [1, 2, 3, 4, 5, 6])
        all_gone(sleepers(sub))


def never_started(runner, fake, probe, tmp):
    # No claim either way for a program that never starts the kernel.
    for prog in ("true", "false"):
        rc, out, err = run(runner, ["--runs", "3", prog])
        expect(f"{prog}: exit status", rc, 2)
        expect(f"{prog}: stdout", out, "")
        expect(f"{prog}: stderr", err, f"vkref-chaos: {prog} {NEVER}\n")
    # A seed that failed before it started the kernel counts once another
    # run has started it; so does the start line on stdout (ctest -V's).
    open(os.path.join(tmp, "quiet.1"), "w").close()
    open(os.path.join(tmp, "err.1"), "w").write("BUG: early\n")
    open(os.path.join(tmp, "quiet.2"), "w").close()
    open(os.path.join(tmp, "out.2"), "w").write(
        "2: vkref: chaos mode, seed 2 (VKREF_CHAOS=2 runs this schedule "
        "again)\n")
    open(os.path.join(tmp, "rc.2"), "w").write("0")
    rc, out, err = run(runner, ["--runs", "2", "--jobs", "1", fake, "say",
                                tmp])
    expect("stdout", out, "".join([
        "seed 1: exit 1: BUG: early\n",
        "1 of 2 seeds failed (1..2): 1\n",
        "seed 1: failed again in 10 of 10 reruns\n",
        f"to run one again: VKREF_CHAOS=1 {fake} say {tmp}\n"]))
    expect("exit status", rc, 1)


# What a failing run wrote (stdout, stderr), and the lines kept of it.
REPORT = ("veskuser: veskuser_component_schedule: no cookie to hand back: "
          "the thread is not stepped out")
SITE = "misuse_read_twice_back+0x37 (libmisuse.so+0x239e)"
STALL = ("vkref: vkref_sleep: stall: 2 thread(s) asleep for 0.2 s with no "
         "deadline, none inside, coming in or stepped out: ")
SLEEPERS = ("thread 4121 on 0x7ffd5a3c at take_both+0x2c (libqueue.so+0x11ac);"
            " thread 4122 on 0x7ffd5a40 at take_both+0x2c "
            "(libqueue.so+0x11ac)")
DEEP = "/home/someone/src/a-project-with-a-long-name/tests/unit/queue/"
KEPT = [
    # A checked-mode report: its site and thread, whatever its length.
    ("", f"{REPORT} (at {SITE}, thread 4242)\n",
     [f"exit 1: {REPORT[:61]}...", f"    at {SITE}, thread 4242"]),
    ("", f"{REPORT[:30]} (at f+0x1 (m+0x2), thread 7)\n",
     [f"exit 1: {REPORT[:30]} (at f+0x1 (m+0x2), thread 7)"]),
    # A stall: each sleeper's thread, wchan and site.
    ("", f"{STALL}{SLEEPERS} [chaos seed 3]\n",
     [f"exit 1: {STALL[:61]}...", f"    {SLEEPERS}"]),
    # GoogleTest: FAIL() << x gives x; a failed comparison, its values.
    ("[ RUN      ] Queue.Drain\n/src/t.cpp:2: Failure\nFailed\n"
     "the queue lost 3 of 200 items\n[  FAILED  ] Queue.Drain (0 ms)\n", "",
     ["exit 1: /src/t.cpp:2: Failure", "    the queue lost 3 of 200 items"]),
    ("t.cpp:3: Failure\nExpected equality of these values:\n  a\n"
     "    Which is: 1\n  b\n    Which is: 2\nt.cpp:4: Failure\nFailed\n", "",
     ["exit 1: t.cpp:3: Failure",
      "    Expected equality of these values: a Which is: 1 b Which is: 2"]),
    (f"{DEEP}queue_test.cpp:36: Failure\nValue of: q.empty()\n"
     "  Actual: false\nExpected: true\nwith 3 left\n", "",
     ["exit 1: queue_test.cpp:36: Failure",
      "    Value of: q.empty() Actual: false Expected: true with 3 left"]),
    # ctest -V's "N: " in front of each line.
    ("4: /src/t.cpp:9: Failure\n4: Failed\n4: gone\n5: other\n", "",
     ["exit 1: /src/t.cpp:9: Failure", "    gone"]),
    # Stderr's first line wins over a failure on stdout.
    ("t.cpp:5: Failure\nFailed\nnot this\n", "BUG: this one\nnor this\n",
     ["exit 1: BUG: this one"]),
    # Control characters, C1 ones too, and bytes that are not UTF-8.
    ("", b"BUG: \x1b[31mred\xc2\x9b31m\tand\x80 \xff\xc3\xa9\n",
     ["exit 1: BUG: ?[31mred?31m?and? ?\u00e9"]),
]


def kept(runner, fake, probe, tmp):
    for i, (out_text, err_text, _) in enumerate(KEPT, 1):
        for name, text in (("out", out_text), ("err", err_text)):
            data = text if isinstance(text, bytes) else text.encode()
            open(os.path.join(tmp, f"{name}.{i}"), "wb").write(data)
    rc, out, err = run(runner, ["--runs", str(len(KEPT)), "--", fake, "say",
                                tmp])
    got, last = {}, None
    for line in split_results(out)[0]:
        if line.startswith("seed "):
            seed, rest = line.split(": ", 1)
            last = int(seed[5:])
            got[last] = [rest.rstrip("\n")]
        else:
            got[last].append(line.rstrip("\n"))
    for i, (_, _, want) in enumerate(KEPT, 1):
        expect(f"the lines of seed {i}", got.get(i), want)
        if len(want[0]) + len(f"seed {i}: ") > 80:
            fail(f"seed {i}'s first line is over 80 columns")


def peak_memory(cmd, out_path):
    """Runs cmd with stdout to out_path: (exit status, its peak RSS in KiB)."""
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(fd, 1)
            os.dup2(os.open(os.devnull, os.O_RDWR), 0)
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss


def huge(runner, fake, probe, tmp):
    # A report far longer than what is kept of a line keeps where it was
    # made.
    where = " (at big+0x1 (libbig.so+0x10), thread 77)\n"
    sub = tempfile.mkdtemp(dir=tmp)
    open(os.path.join(sub, "err.1"), "w").write("x" * 2**16 + where)
    rc, out, _ = run(runner, ["--runs", "1", fake, "say", sub])
    expect("stdout", out.splitlines()[:2],
           ["seed 1: exit 1: " + "x" * 61 + "...",
            "    at big+0x1 (libbig.so+0x10), thread 77"])
    # The runner's memory does not grow with a line's length (a passing
    # run, as only memory is looked at).  Its peak is at least the test's
    # own, which every child starts as; not measured under an emulator,
    # whose memory is the guest's too.
    if len(runner) > 1:
        return
    size, peaks = 2**23, []
    for n in (0, size):
        sub = tempfile.mkdtemp(dir=tmp)
        with open(os.path.join(sub, "err.1"), "w") as f:
            for _ in range(n // 2**16):
                f.write("x" * 2**16)
            f.write(where)
        open(os.path.join(sub, "rc.1"), "w").write("0")
        rc, peak = peak_memory(runner + ["--runs", "1", fake, "say", sub],
                               os.path.join(sub, "stdout"))
        expect("exit status", rc, 0)
        peaks.append(peak)
    if peaks[1] - peaks[0] > size // 1024 // 4:
        fail(f"peak memory {peaks[0]} KiB, with a line of {size} bytes "
             f"{peaks[1]} KiB")


def env(runner, fake, probe, tmp):
    # Each run's own VKREF_CHAOS, whatever the runner inherited; VKREF_STALL
    # below the time limit unless the user set it, and none without one.
    base = {k: v for k, v in os.environ.items() if k != "VKREF_STALL"}
    cases = [
        ({}, "9.3", "4.65"),
        ({}, "100", "10"),
        ({}, "0", "-"),
        ({"VKREF_STALL": "3"}, "9.3", "3"),
    ]
    for extra, limit, stall in cases:
        sub = tempfile.mkdtemp(dir=tmp)
        e = dict(base, VKREF_CHAOS="999", **extra)
        rc, out, err = run(runner, ["--runs", "3", "--timeout", limit, "--"]
                           + runner[:-1] + [probe, sub, stall], e)
        expect(f"--timeout {limit} {extra}: stdout", out,
               "3 of 3 seeds passed (1..3)\n")
        expect(f"--timeout {limit} {extra}: seeds seen",
               sorted(os.listdir(sub)), ["seen.1", "seen.2", "seen.3"])


def seeds(runner, fake, probe, tmp):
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
    # Every odd seed fails: the summary lists the lowest 100 and counts
    # the rest, in lines that fit 80 columns.
    rc, out, _ = run(runner, ["--runs", "203", "--jobs", "4", "--", "sh", "-c",
                              'echo "vkref: chaos mode, seed $VKREF_CHAOS" '
                              '>&2; exit $((VKREF_CHAOS % 2))'])
    _, rest = split_results(out)
    summary = rest[:rest.index("seed 1: failed again")]
    if any(len(l) > 80 for l in summary.splitlines()):
        fail(f"a summary line over 80 columns:\n{summary}")
    expect("the summary", summary.replace("\n  ", " "),
           "102 of 203 seeds failed (1..203): "
           + ", ".join(str(s) for s in range(1, 200, 2)) + ", and 2 more\n")
    # No options: seeds 1..100.
    sub = tempfile.mkdtemp(dir=tmp)
    rc, out, _ = run(runner, [fake, "pass", sub])
    expect("stdout", out, "100 of 100 seeds passed (1..100)\n")
    expect("runs", runs_left(sub), {s: 1 for s in range(1, 101)})


def limits(runner, fake, probe, tmp):
    def files(n):
        return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    # More runs at a time than descriptors allow: the rest wait their turn.
    rc, out, err = run(runner, ["--runs", "40", "--jobs", "100", "--",
                                fake, "pass", tmp], preexec_fn=files(24),
                       timeout=60)
    expect("stdout", out, "40 of 40 seeds passed (1..40)\n")
    expect("stderr", err, "")
    expect("runs", runs_left(tmp), {s: 1 for s in range(1, 41)})
    # Too few for a single run: said, not waited on for ever.  (An
    # emulator needs descriptors of its own, and so does a leak check at
    # exit.)
    if len(runner) == 1:
        no_leak_check = dict(os.environ, ASAN_OPTIONS=os.environ.get(
            "ASAN_OPTIONS", "") + ":detect_leaks=0")
        rc, out, err = run(runner, ["--runs", "3", "--", fake, "pass", tmp],
                           no_leak_check, preexec_fn=files(5), timeout=30)
        expect("stderr", err,
               "vkref-chaos: cannot start a run: Too many open files\n")
        expect("stdout", out, "")
        expect("exit status", rc, 2)


def unwritable(runner, fake, probe, tmp):
    # Results nobody can read are no pass: a full device, a closed stdout.
    for mode, sink, why in (("mixed", "/dev/full", "No space left on device"),
                            ("pass", "/dev/full", "No space left on device"),
                            ("pass", None, "Bad file descriptor")):
        sub = tempfile.mkdtemp(dir=tmp)
        with open(sink or os.devnull, "w") as f:
            p = subprocess.run(
                runner + ["--runs", "20", "--", fake, mode, sub],
                stdout=f if sink else None, stderr=subprocess.PIPE,
                stdin=subprocess.DEVNULL, text=True, timeout=120,
                preexec_fn=None if sink else lambda: os.close(1))
        expect(f"{mode} > {sink}: stderr", p.stderr,
               f"vkref-chaos: cannot write the results: {why}\n")
        expect(f"{mode} > {sink}: exit status", p.returncode, 2)


def usage(runner, fake, probe, tmp):
    cases = [
        ([], "no PROGRAM"),
        (["--"], "no PROGRAM"),
        (["--runs", "5"], "no PROGRAM"),
        (["--runs"], "--runs needs a number"),
        (["--timeout"], "--timeout needs a time in seconds"),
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
        (["--timeout", "-1", "--", "true"], "--timeout wants seconds.*'-1'"),
        (["--timeout=1.", "--", "true"], "'1\\.'"),
        (["--timeout", ".5", "--", "true"], "'\\.5'"),
        (["--timeout", "1e3", "--", "true"], "'1e3'"),
        (["--timeout", "1,5", "--", "true"], "'1,5'"),
        (["--timeout", "1000000000.1", "--", "true"], "1000000000\\.1"),
        (["--timeout", "", "--", "true"], "''"),
        (["--runs", "\x1b[2J", "--", "true"], "'\\?\\[2J'"),
    ]
    for args, says in cases:
        rc, out, err = run(runner, args)
        if rc != 2 or out or not re.fullmatch(
                f"vkref-chaos: [^\n]*{says}[^\n]*\\(try --help\\)\n", err):
            fail(f"{args}: want status 2 and one line naming {says!r}, got "
                 f"{rc}\nstdout: {out}\nstderr: {err}")
    rc, out, err = run(runner, ["--runs", "0", "--help"])
    if (rc != 0 or err or not out.startswith("usage: vkref-chaos [--runs N]")
            or not all(w in out for w in ("--timeout", "VKREF_STALL", "143"))):
        fail(f"--help: {rc}\n{out}\n{err}")


def not_runnable(runner, fake, probe, tmp):
    missing = os.path.join(tmp, "no-such-program")
    # On PATH, but not to be run: a file without x, a directory.
    for d, make in (("plain", lambda p: open(p, "w").close()),
                    ("dir", os.mkdir)):
        os.mkdir(os.path.join(tmp, d))
        make(os.path.join(tmp, d, "prog"))
    path = ":".join(os.path.join(tmp, d) for d in ("plain", "dir"))
    cases = [
        ([missing], {}, f"'{missing}': No such file or directory"),
        (["prog"], {"PATH": path}, "'prog': Permission denied"),
        ([os.path.join(tmp, "dir", "prog")], {},
         f"'{tmp}/dir/prog': Permission denied"),
    ]
    for args, extra, says in cases:
        rc, out, err = run(runner, ["--"] + args, dict(os.environ, **extra))
        expect(f"{args}: exit status", rc, 2)
        expect(f"{args}: stdout", out, "")
        expect(f"{args}: stderr", err, f"vkref-chaos: cannot run {says}\n")
    # A program that says it could not run another.
    rc, out, _ = run(runner, ["--runs", "1", "--", "sh", "-c",
                              "echo 'vkref: chaos mode, seed 1' >&2; "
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
            if not select.select([fd], [], [], 120)[0]:
                os.kill(pid, signal.SIGKILL)
                fail("no output for two minutes")
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode()


def terminal(runner, fake, probe, tmp):
    # 30 columns: the frames must be cut to 29, and cleared before every
    # line of results.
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


CASES = {f.__name__: f for f in (
    results, order, timeout, groups, interrupt, never_started, kept, huge,
    env, seeds, limits, unwritable, usage, not_runnable, terminal)}


def main():
    if len(sys.argv) < 6 or sys.argv[4] != "--" or sys.argv[1] not in CASES:
        sys.exit(__doc__)
    runner = sys.argv[5:]
    # Found here, so that a case may give the runner a PATH of its own.
    runner[0] = shutil.which(runner[0]) or runner[0]
    with tempfile.TemporaryDirectory() as tmp:
        CASES[sys.argv[1]](runner, sys.argv[2], sys.argv[3], tmp)


main()
