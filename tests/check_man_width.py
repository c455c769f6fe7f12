#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Every manual page in the MAN_DIRs fits 80 columns as man shows it at
MANWIDTH=80, on a UTF-8 terminal and under LC_ALL=C (where a character
beyond ASCII may take several columns, as <micro> does): no line of it is
wider in either.

usage: check_man_width.py MAN MAN_DIR...
"""
import glob
import os
import re
import subprocess
import sys
import unicodedata

WIDTH = 80
LOCALES = ("C.UTF-8", "C")


def columns(line):
    """The columns a line takes on a terminal."""
    line = re.sub(".\b", "", line)  # overstrikes, where man leaves them
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in line)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    man, man_dirs = sys.argv[1], sys.argv[2:]
    pages = [p for d in man_dirs
             for p in sorted(glob.glob(os.path.join(os.path.abspath(d),
                                                    "*.[0-9]")))
             if not os.path.islink(p)]
    if not pages:
        sys.exit(f"check_man_width: no pages in {' '.join(man_dirs)}")
    wide = []
    for locale in LOCALES:
        env = dict(os.environ, MANWIDTH=str(WIDTH), LC_ALL=locale)
        env.pop("MAN_KEEP_FORMATTING", None)
        for page in pages:
            p = subprocess.run([man, "-l", page], env=env,
                               capture_output=True, cwd="/", timeout=60)
            if p.returncode != 0 or not p.stdout:
                sys.exit(f"check_man_width: {page} (LC_ALL={locale}): "
                         f"status {p.returncode}\n"
                         f"{p.stderr.decode(errors='replace')}")
            text = p.stdout.decode(errors="replace")
            for n, line in enumerate(text.splitlines(), 1):
                if columns(line) > WIDTH:
                    wide.append(f"{os.path.basename(page)}:{n} "
                                f"(LC_ALL={locale}): {columns(line)} "
                                f"columns: {line.strip()}")
    if wide:
        sys.exit(f"check_man_width: lines wider than {WIDTH} columns:\n"
                 + "\n".join(wide))
    print(f"check_man_width: {len(pages)} pages fit {WIDTH} columns "
          f"under LC_ALL={' and '.join(LOCALES)}")


if __name__ == "__main__":
    main()
