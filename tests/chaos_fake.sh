#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# A program for vkref-chaos to run: how it ends depends on $VKREF_CHAOS.
#   chaos_fake.sh MODE DIR: MODE is
#     mixed     seeds 3 and 17 lose updates, 5 crashes, 7 fails as a
#               GoogleTest assertion does, 9 fails every other time, 11 and
#               13 write long lines;
#     pass;
#     alone     fails if another run is in at the same time;
#     hang      until killed, and failhang the same but for seeds 1 and 2,
#               which fail at once;
#     stuck     seed 2 hangs in its first two runs;
#     linger    leaves a process behind, and passes;
#     order     seed 2 fails at once, seed 1 once seed 2 has ended (in
#               its first run; at once in the others);
#     say       writes DIR/out.SEED to stdout and DIR/err.SEED to stderr,
#               then exits 1 (DIR/rc.SEED: with that status);
#   the kernel's chaos start line first, but in say mode for a seed with a
#   DIR/quiet.SEED.  Each run leaves DIR/run.SEED.N, N counting that
#   seed's runs, and each process it leaves behind DIR/sleep.SEED.N with
#   its pid.
seed=$VKREF_CHAOS dir=$2
[ -e "$dir/quiet.$seed" ] ||
  echo "vkref: chaos mode, seed $seed (VKREF_CHAOS=$seed runs this schedule again)" >&2
echo "[ RUN      ] plenty on stdout"
n=1
until mkdir "$dir/run.$seed.$n" 2>/dev/null; do n=$((n + 1)); done
# A process of this run's that sleeps until killed.
sleeper() {
  sleep 1000 &
  echo $! >"$dir/sleep.$seed.$n.tmp"
  mv "$dir/sleep.$seed.$n.tmp" "$dir/sleep.$seed.$n"
}
case $1 in
pass) exit 0 ;;
alone)
  mkdir "$dir/in" 2>/dev/null || { echo "BUG: two runs at once" >&2; exit 1; }
  rmdir "$dir/in"
  exit 0 ;;
failhang | hang)
  if [ "$1" = failhang ] && [ "$seed" -le 2 ]; then
    echo "BUG: seed $seed" >&2
    exit 1
  fi
  sleeper
  wait
  exit 0 ;;
stuck)
  [ "$seed" = 2 ] && [ "$n" -le 2 ] && { sleeper; wait; }
  exit 0 ;;
linger) sleeper; exit 0 ;;
order)
  case $seed in
  1) if [ "$n" = 1 ]; then
       until [ -e "$dir/ended.2" ]; do sleep 0.01; done
       sleep 0.3
     fi ;;
  2) : >"$dir/ended.2" ;;
  *) exit 0 ;;
  esac
  echo "BUG: seed $seed" >&2
  exit 1 ;;
say)
  [ -e "$dir/out.$seed" ] && cat "$dir/out.$seed"
  [ -e "$dir/err.$seed" ] && cat "$dir/err.$seed" >&2
  [ -e "$dir/rc.$seed" ] && exit "$(cat "$dir/rc.$seed")"
  exit 1 ;;
esac
case $seed in
3 | 17) echo "BUG: lost 3 of 200 updates" >&2; exit 1 ;;
5) kill -SEGV $$ ;;
7) echo "blockread_test.cpp:12: Failure"; exit 1 ;;
9) [ $((n % 2)) = 0 ] || { echo "BUG: flaky" >&2; exit 3; } ;;
11) printf 'x%.0s' $(seq 300) >&2; exit 1 ;;
13) { printf x; printf '\360\237\230\200%.0s' $(seq 60); } >&2; exit 1 ;;
esac
exit 0
