#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""A bpftrace for profile_demo.py that writes its first two lines in one
write, as the real one may: a reader that takes lines through a buffer
after select() waits for ever on the second.  It counts nothing, and says
so at SIGINT; a trivial program just exits.

usage: bpftrace_fake.py -e PROGRAM
"""
import os
import sys
import time

if sys.argv[1:] == ["-e", "BEGIN { exit(); }"]:
    sys.exit(0)
os.write(1, b"Attaching 2 probes...\nattached\n")
try:
    time.sleep(300)
except KeyboardInterrupt:
    os.write(1, b"\n\n@unschedule: 0\n")
