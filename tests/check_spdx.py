#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Every tracked source and build file names its licence on its first line,
or on its second below a shebang: SPDX-License-Identifier: BSD-2-Clause.

  check_spdx.py SOURCE_DIR        lists the files without it; status 1 if any
  check_spdx.py --add SOURCE_DIR  gives each of them the line, as a comment of
                                  its own language, and updates any copy of
                                  the file shown whole in README.md

Status 77 (skipped) outside a git checkout, where nothing says what is
tracked.
"""
import os
import re
import subprocess
import sys

TAG = "SPDX-License-Identifier: BSD-2-Clause"

# How each kind of file writes a one-line comment, by the end of its name.
COMMENTS = [
    (re.compile(r"\.(c|h|map)$"), "/* {} */"),
    (re.compile(r"\.(cpp|hpp|cc)$"), "// {}"),
    (re.compile(r"(CMakeLists\.txt|\.cmake|\.cmake\.in|\.pc\.in|\.py|\.sh)$"), "# {}"),
    (re.compile(r"(^|/)man/[^/]+\.[1-9](\.in)?$"), '.\\" {}'),
]
# Scripts without a suffix are known by their shebang.
SHEBANG = re.compile(rb"#!\S*(/|env )(ba|da)?(sh|python3?|make)\b")


def comment_form(path, head):
    for pattern, form in COMMENTS:
        if pattern.search(path):
            return form
    if "." not in os.path.basename(path) and SHEBANG.match(head):
        return "# {}"
    return None


def lacking(root, files):
    """(path, comment form, lines) of each source file without the tag."""
    found = []
    for path in files:
        full = os.path.join(root, path)
        if os.path.islink(full) or not os.path.isfile(full):
            continue
        with open(full, "rb") as f:
            data = f.read()
        form = comment_form(path, data[:64])
        if form is None:
            continue
        lines = data.decode("utf-8").splitlines(keepends=True)
        head = lines[:2] if lines and lines[0].startswith("#!") else lines[:1]
        if not any(TAG in line for line in head):
            found.append((path, form, lines))
    return found


def add(root, found):
    readme_path = os.path.join(root, "README.md")
    readme = open(readme_path, encoding="utf-8").read()
    for path, form, lines in found:
        at = 1 if lines and lines[0].startswith("#!") else 0
        old = "".join(lines)
        new = "".join(lines[:at] + [form.format(TAG) + "\n"] + lines[at:])
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(new)
        readme = readme.replace(old, new)
    with open(readme_path, "w", encoding="utf-8") as f:
        f.write(readme)


def main(argv):
    fix = argv[1:2] == ["--add"]
    args = argv[2:] if fix else argv[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    root = args[0]
    try:
        files = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                               capture_output=True).stdout.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        print(f"check_spdx: {root} is not a git checkout; skipped")
        return 77
    found = lacking(root, [f for f in files if f])
    if fix:
        add(root, found)
        print(f"check_spdx: added the line to {len(found)} files")
        return 0
    for path, _, _ in found:
        print(f"{path}: no '{TAG}' on its first line")
    if found:
        print(f"check_spdx: {len(found)} files lack the licence line")
        return 1
    print("check_spdx: every source file names its licence")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
