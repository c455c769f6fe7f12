#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Profile mode as veskuser-demo's user meets it: the report at exit, and
the USDT probes under bpftrace.  Both compare with the demo's own counts.

usage: profile_demo.py report [--] COMMAND...
       profile_demo.py bpftrace BPFTRACE OBJECT PROBES [--] COMMAND...
  report    VESKUSER_PROFILE=1 COMMAND: the report's stretches and lwps are
            the demo's hand-offs and lwps.
  bpftrace  counts veskuser:unschedule in OBJECT (the file that holds the
            probes) for the demo's process only; PROBES is 1 when the build
            has them.  Exits 77, saying why, where it cannot run.
COMMAND runs veskuser-demo (an emulator and its options first, if any).
"""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile

SKIP = 77
ITERATIONS = "2000"


def fail(msg):
    sys.exit(f"profile_demo: {msg}")


def skip(why):
    print(f"profile_demo: skipped: {why}")
    sys.exit(SKIP)


def demo_count(out, label):
    """The count that starts the demo's row, as 1,234,567."""
    m = re.search(rf"^  {label} +(\d{{1,3}}(?:,\d{{3}})*) ", out, re.M)
    if not m:
        fail(f"the demo printed no '{label}' line:\n{out}")
    return int(m.group(1).replace(",", ""))


def case_report(cmd):
    env = dict(os.environ, VESKUSER_PROFILE="1")
    p = subprocess.run(cmd + ["--iterations", ITERATIONS], env=env,
                       capture_output=True, text=True, timeout=300)
    if p.returncode != 0 or "all checks held" not in p.stdout:
        fail(f"status {p.returncode}:\n{p.stdout}{p.stderr}")
    report = p.stderr[p.stderr.find("veskuser profile:"):]
    if not report.startswith("veskuser profile: on,"):
        fail(f"no report on standard error:\n{p.stderr}")
    handoffs = demo_count(p.stdout, "hand-offs")
    lwps = demo_count(p.stdout, "lwps")
    m = re.search(r"^total: (\d+) stretches, ", report, re.M)
    if not m:
        fail(f"no totals line:\n{report}")
    lwp_table = report.split("\nlwps:", 1)[1].split("\n\n", 1)[0]
    rows = lwp_table.splitlines()[2:]
    if not rows or not rows[-1].startswith("all sites"):
        fail(f"the lwps table ends in no 'all sites' row:\n{report}")
    created = sum(int(row.split()[-3]) for row in rows[:-1])
    if int(rows[-1].split()[-3]) != created:
        fail(f"the 'all sites' row is not the sum of the sites:\n{report}")
    got = (int(m.group(1)), created, int(rows[-1].split()[-1]))
    if got != (handoffs, lwps, 0):
        fail(f"report says {got[0]} stretches, {got[1]} lwps created, "
             f"{got[2]} held; the demo made {handoffs} hand-offs and {lwps} "
             f"lwps, releasing all:\n{report}")
    print(f"report matches the demo: {handoffs} stretches, {lwps} lwps")


def case_bpftrace(bpftrace, obj, probes, cmd):
    if probes == "emulated":
        skip("the demo runs under an emulator, where uprobes cannot reach it")
    if probes != "1":
        skip("this build has no USDT probes (no <sys/sdt.h> for its target)")
    if not bpftrace or bpftrace.endswith("NOTFOUND"):
        skip("bpftrace is not installed")
    if os.geteuid() != 0:
        skip("bpftrace needs root, and this test does not run as root")
    try:
        t = subprocess.run([bpftrace, "-e", "BEGIN { exit(); }"],
                           capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        skip("bpftrace does not start a trivial program within 120 s")
    if t.returncode != 0:
        skip(f"bpftrace cannot attach here: {t.stderr.strip()}")

    # The demo waits on a pipe until the probe is attached, filtered to its
    # pid, so that other programs using the same library do not count.
    go_r, go_w = os.pipe()
    out = tempfile.TemporaryFile()
    child = os.fork()
    if child == 0:
        os.close(go_w)
        os.read(go_r, 1)
        os.dup2(out.fileno(), 1)
        env = dict(os.environ, VESKUSER_PROFILE="1")
        os.execvpe(cmd[0], cmd + ["--iterations", ITERATIONS], env)
    os.close(go_r)
    program = (f'BEGIN {{ printf("attached\\n"); }} '
               f'usdt:{obj}:veskuser:unschedule /pid == {child}/ '
               f'{{ @unschedule = count(); }}')
    bt = subprocess.Popen([bpftrace, "-e", program], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    # Read from the descriptor itself: a buffered reader may hold the line
    # that says "attached" while select() waits on an empty pipe.
    seen = b""
    while b"attached\n" not in seen:
        ready, _, _ = select.select([bt.stdout], [], [], 120)
        chunk = os.read(bt.stdout.fileno(), 4096) if ready else b""
        if not chunk:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            bt.kill()
            fail(f"bpftrace did not attach to {obj}:\n"
                 f"{seen.decode(errors='replace')}{bt.stderr.read()}")
        seen += chunk
    os.write(go_w, b"x")
    os.close(go_w)
    _, status = os.waitpid(child, 0)
    bt.send_signal(signal.SIGINT)
    rest, err = bt.communicate(timeout=300)
    out.seek(0)
    demo = out.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        fail(f"the demo failed under bpftrace:\n{demo}")
    handoffs = demo_count(demo, "hand-offs")
    m = re.search(r"^@unschedule: (\d+)$", rest, re.M)
    hits = int(m.group(1)) if m else 0
    if hits != handoffs:
        fail(f"bpftrace counted {hits} veskuser:unschedule, the demo made "
             f"{handoffs} hand-offs:\n{rest}{err}")
    print(f"bpftrace counted {hits} veskuser:unschedule, as many as the "
          f"demo's hand-offs")


def main():
    args = sys.argv[1:]
    if not args:
        fail(__doc__)
    case, args = args[0], args[1:]
    fixed = {"report": 0, "bpftrace": 3}.get(case)
    if fixed is None:
        fail(f"unknown case {case!r}\n{__doc__}")
    head, cmd = args[:fixed], args[fixed:]
    if cmd[:1] == ["--"]:
        cmd = cmd[1:]
    if not cmd:
        fail(__doc__)
    if case == "report":
        case_report(cmd)
    else:
        case_bpftrace(*head, cmd)


if __name__ == "__main__":
    main()
