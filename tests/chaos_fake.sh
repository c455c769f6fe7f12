#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# A program for vkref-chaos to run: how it ends depends on $VKREF_CHAOS.
#   chaos_fake.sh MODE DIR: MODE is mixed (seeds 3 and 17 lose updates,
#   5 crashes, 7 fails as a GoogleTest assertion does, 9 fails every
#   other time, 11 and 13 write long lines), pass, alone (fails if another run
#   is in at the same time) or hang (until killed).  Each run leaves
#   DIR/run.SEED.N, N counting that seed's runs.
seed=$VKREF_CHAOS dir=$2
echo "vkref: chaos mode, seed $seed (VKREF_CHAOS=$seed runs this schedule again)" >&2
echo "[ RUN      ] plenty on stdout"
n=1
until mkdir "$dir/run.$seed.$n" 2>/dev/null; do n=$((n + 1)); done
case $1 in
pass) exit 0 ;;
alone)
  mkdir "$dir/in" 2>/dev/null || { echo "BUG: two runs at once" >&2; exit 1; }
  rmdir "$dir/in"
  exit 0 ;;
hang)
  sleep 1000 &
  echo $! >"$dir/sleep.$seed"
  wait
  exit 0 ;;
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
