#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Chaos mode's figures, for docs/benchmarks.md: how often a seed replays
its run, idle and while other processes load the same CPUs, and what chaos
mode costs against the plain run.  One process a run, all pinned to the
CPUs given.

  replay   vkref-chaos-bench updates and wakeup: for each of SEEDS seeds, a
           run and REPLAYS more with the same seed; how many of the seeds'
           first runs differ from each other, the share of replays with the
           first run's outcome and with its interleaving, and the seed
           replayed least
  cost     the race programs of tests/races/, racy and mended, 100 runs
           plain and 100 in chaos mode (seeds 1..100): how many fail, how
           often the first 5 failing seeds fail again in 10 reruns, and
           the time; and vkref-chaos-bench sleeplock at 1, 10, 30 and 99
           writers, 1 and 5 rounds (the median of 5 runs each way): chaos
           mode's time over the plain one

usage: bench/chaos_figures.py [--build build/default] [--cpus 7,8]
           [--seeds 10] [--replays 50] [--load N] [replay] [cost]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

RACES = ["lost_update", "lost_wakeup", "unpublished_work", "if_sleep"]


def run(cmd, cpus, seed=None):
    env = dict(os.environ)
    env.pop("VKREF_CHAOS", None)
    env.pop("VKREF_STALL", None)
    if seed is not None:
        env["VKREF_CHAOS"] = str(seed)
    return subprocess.run(["taskset", "-c", cpus] + cmd, env=env, text=True,
                          capture_output=True, timeout=120)


class load:
    """N processes that spin on the same CPUs, while the block runs."""

    def __init__(self, n, cpus):
        self.n, self.cpus, self.procs = n, cpus, []

    def __enter__(self):
        for _ in range(self.n):
            self.procs.append(subprocess.Popen(
                ["taskset", "-c", self.cpus, sys.executable, "-c",
                 "while True: pass"]))
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def replay(bench, args):
    print(f"replays: {args.seeds} seeds, a run and {args.replays} replays "
          f"each, on CPUs {args.cpus}; load: {args.load} spinning processes")
    print(f"{'program':10} {'host':6} {'seeds apart':>11} {'same outcome':>13} "
          f"{'same interleaving':>18} {'worst seed':>11}")
    for mode in ["updates", "wakeup"]:
        for loaded in [False, True]:
            with load(args.load if loaded else 0, args.cpus):
                outcome = inter = total = 0
                worst = (args.replays + 1, 0)
                firsts = set()
                for seed in range(1, args.seeds + 1):
                    first = run([bench, mode], args.cpus, seed).stdout.split()
                    firsts.add(tuple(first))
                    same = 0
                    for _ in range(args.replays):
                        got = run([bench, mode], args.cpus, seed).stdout.split()
                        outcome += got[1:2] == first[1:2]
                        same += got == first
                        total += 1
                    inter += same
                    worst = min(worst, (same, seed))
            worst_seed = (f"{worst[0]:>4}/{args.replays} ({worst[1]})"
                          if worst[0] < args.replays else "none")
            print(f"{mode:10} {'loaded' if loaded else 'idle':6} "
                  f"{len(firsts):>11} {100 * outcome / total:12.1f}% "
                  f"{100 * inter / total:17.1f}% {worst_seed:>11}")


def timed(cmd, cpus, seed):
    """(failed, seconds) of one run."""
    start = time.perf_counter()
    failed = run(cmd, cpus, seed).returncode != 0
    return failed, time.perf_counter() - start


def runs(cmd, cpus, seeds):
    """Failing runs (their seeds) and the seconds of all, over `seeds`
    (None: plain runs)."""
    failing, seconds = [], 0.0
    for i, seed in enumerate(seeds):
        failed, took = timed(cmd, cpus, seed)
        seconds += took
        if failed:
            failing.append(seed if seed is not None else i)
    return failing, seconds


def cost(build, bench, args):
    print(f"race programs on CPUs {args.cpus}: 100 runs a form plain, 100 in "
          f"chaos mode (seeds 1..100), the whole processes; the first 5 "
          f"failing seeds rerun 10 times each")
    print(f"{'program':18} {'plain':>6} {'chaos':>6} {'replay':>8} "
          f"{'plain s':>8} {'chaos s':>8} {'ratio':>6} {'mended':>7} "
          f"{'plain s':>8} {'chaos s':>8} {'ratio':>6}")
    plain_seeds, chaos_seeds = [None] * 100, list(range(1, 101))
    for race in RACES:
        prog = os.path.join(build, "tests", "races", f"race_{race}")
        plain, plain_s = runs([prog, "racy"], args.cpus, plain_seeds)
        chaos, chaos_s = runs([prog, "racy"], args.cpus, chaos_seeds)
        again = sum(len(runs([prog, "racy"], args.cpus, [seed] * 10)[0])
                    for seed in chaos[:5])
        m_plain, m_plain_s = runs([prog, "mended"], args.cpus, plain_seeds)
        m_chaos, m_chaos_s = runs([prog, "mended"], args.cpus, chaos_seeds)
        print(f"{race:18} {len(plain):6} {len(chaos):6} "
              f"{again:>3} of {10 * len(chaos[:5]):<2} {plain_s:8.2f} "
              f"{chaos_s:8.2f} {chaos_s / plain_s:6.2f} {len(m_chaos):7} "
              f"{m_plain_s:8.2f} {m_chaos_s:8.2f} {m_chaos_s / m_plain_s:6.2f}")
    print("sleeplock, 100 threads on 2 CPUs, ms from start to stop "
          "(median of 5)")
    print(f"{'writers, rounds':18} {'plain ms':>8} {'chaos ms':>8} {'ratio':>6}")
    for rounds in [1, 5]:
        for writers in [1, 10, 30, 99]:
            cmd = [bench, "sleeplock", str(writers), str(rounds)]
            plain = statistics.median(
                float(run(cmd, args.cpus).stdout) for _ in range(5))
            chaos = statistics.median(
                float(run(cmd, args.cpus, s).stdout) for s in range(1, 6))
            print(f"{f'{writers}, {rounds}':18} {plain:8.1f} {chaos:8.1f} "
                  f"{chaos / plain:6.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--cpus", default="7,8")
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--replays", type=int, default=50)
    ap.add_argument("--load", type=int, default=4)
    ap.add_argument("what", nargs="*", default=["replay", "cost"])
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench", "vkref-chaos-bench")
    if not os.access(bench, os.X_OK):
        sys.exit(f"chaos_figures: no {bench}; build it first")
    if "replay" in args.what:
        replay(bench, args)
    if "cost" in args.what:
        cost(args.build, bench, args)


if __name__ == "__main__":
    main()
