#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Instructions per call of each component function, against the same
entry points called directly, and of correct sequences plain, checked and
profiled, counted by callgrind (repeatable on a noisy machine).  Also shows
that veskuser_component_schedule and veskuser_component_errtrans end in a
tail call.

With --vkref, instead: the reference kernel's round trip (an unschedule
and a schedule with one big-lock hold, one CPU) and a take and let go of
the big lock, per pair, from vkref-bench --count; build it as Release
(-DCMAKE_BUILD_TYPE=Release) for the figures docs/benchmarks.md gives.

usage: bench/callgrind_counts.py [path/to/veskuser-bench]
       bench/callgrind_counts.py --vkref [path/to/vkref-bench]
"""
import os
import re
import subprocess
import sys
import tempfile

CALLS = 100_000
OPS = ["unschedule", "schedule", "errtrans", "kthread", "curlwp",
       "switchlwp", "kthread_release"]
# Correct sequences, plain, checked and profiled: (name, calls in one).
BALANCED = [("unschedule_schedule", 2), ("kthread_release", 2),
            ("curlwp", 1), ("switchlwp", 1), ("errtrans", 1)]
TAIL_CALLS = ["veskuser_component_schedule", "veskuser_component_errtrans"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw)


def inclusive_counts(bench):
    """The profiled loops run in a child process, which writes a file of
    its own."""
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        run(["valgrind", "--tool=callgrind",
             f"--callgrind-out-file={tmp}/callgrind.out.%p",
             bench, "--count", str(CALLS)])
        for out in sorted(os.listdir(tmp)):
            text = run(["callgrind_annotate", "--inclusive=yes",
                        "--threshold=100", os.path.join(tmp, out)]).stdout
            for line in text.splitlines():
                m = re.match(r"\s*([\d,]+)\s.*:(count_(?:component|direct|plain|checked|profiled)_\w+)\s",
                             line + " ")
                if m:
                    counts[m.group(2)] = int(m.group(1).replace(",", ""))
    return counts


def library_of(bench):
    for line in run(["ldd", bench]).stdout.splitlines():
        if "libveskuser.so" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None


def last_instruction(lib, func):
    text = run(["objdump", "-d", "--no-show-raw-insn", lib]).stdout
    body = re.search(rf"<{func}>:\n(.*?)\n\n", text, re.S)
    if not body:
        return None
    insns = [l.split("\t", 1)[1].strip() for l in body.group(1).splitlines()
             if "\t" in l]
    insns = [i for i in insns if "nop" not in i and not i.startswith("xchg %ax,%ax")]
    return insns[-1] if insns else None


def vkref_counts(bench):
    """Two runs of different lengths: what a pair costs, start-up aside."""
    per = {}
    for func in ["count_round_trip", "count_lock"]:
        totals = []
        for calls in (CALLS, 2 * CALLS):
            with tempfile.TemporaryDirectory() as tmp:
                err = run(["valgrind", "--tool=callgrind",
                           f"--callgrind-out-file={tmp}/out",
                           f"--toggle-collect={func}", bench, "--count",
                           str(calls)]).stderr
            m = re.search(r"Collected : (\d+)", err)
            if not m:
                sys.exit(f"callgrind_counts: no count for {func}")
            totals.append(int(m.group(1)))
        per[func] = (totals[1] - totals[0]) / CALLS
    print("reference kernel, instructions per pair, one CPU (callgrind)")
    print(f"{'round trip, one big-lock hold':36} {per['count_round_trip']:7.1f}")
    print(f"{'vkref_lock + vkref_unlock':36} {per['count_lock']:7.1f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--vkref":
        bench = sys.argv[2] if len(sys.argv) > 2 else "build/default/bench/vkref-bench"
        if not os.access(bench, os.X_OK):
            sys.exit(f"callgrind_counts: no benchmark driver at {bench}; build it first")
        vkref_counts(bench)
        return
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/default/bench/veskuser-bench"
    if not os.access(bench, os.X_OK):
        sys.exit(f"callgrind_counts: no benchmark driver at {bench}; build it first")
    counts = inclusive_counts(bench)

    print(f"instructions per call, no-op kernel, {CALLS} calls each (callgrind)")
    print(f"{'function':36} {'component':>9} {'direct':>7} {'extra':>6}")
    for op in OPS:
        c = counts.get(f"count_component_{op}")
        d = counts.get(f"count_direct_{op}")
        if c is None or d is None:
            sys.exit(f"callgrind_counts: no count for {op}")
        print(f"{'veskuser_component_' + op:36} {c / CALLS:9.1f} {d / CALLS:7.1f} "
              f"{(c - d) / CALLS:6.1f}")

    print()
    print("checked and profiled, instructions per call (callgrind)")
    print(f"{'sequence':28} {'plain':>7} {'checked':>7} {'extra':>7} "
          f"{'profiled':>8} {'extra':>7}")
    for name, calls in BALANCED:
        p = counts.get(f"count_plain_{name}")
        c = counts.get(f"count_checked_{name}")
        f = counts.get(f"count_profiled_{name}")
        if p is None or c is None or f is None:
            sys.exit(f"callgrind_counts: no count for {name}")
        per = CALLS * calls
        print(f"{name:28} {p / per:7.1f} {c / per:7.1f} {(c - p) / per:7.1f} "
              f"{f / per:8.1f} {(f - p) / per:7.1f}")
    p = counts["count_plain_unschedule_schedule"]
    f = counts["count_profiled_unschedule_schedule"]
    print(f"a profiled stretch costs {(f - p) / CALLS:.0f} instructions more "
          f"than a plain one")

    lib = library_of(bench)
    if lib:
        print()
        for func in TAIL_CALLS:
            insn = last_instruction(lib, func)
            verdict = "tail call" if insn and insn.startswith("jmp") else "NOT a tail call"
            print(f"{func} ends in: {insn}  ({verdict})")


if __name__ == "__main__":
    main()
