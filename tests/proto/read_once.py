#!/usr/bin/env python3
"""Checks that the compiler reads each generated message header once per source file.

A header whose guard is not its first directive is read again, to its end, at every further
include; a source that includes a few of the large ones then outgrows the compiler's column
tracking. This preprocesses a file that includes every header twice and counts the opens.

usage: read_once.py COMPILER GENERATED_DIR [INCLUDE_DIR...]
"""

import collections
import glob
import os
import subprocess
import sys


def main(compiler, generated, include_dirs):
    headers = sorted(glob.glob(os.path.join(generated, "proto", "*.pb.h")))
    if not headers:
        sys.exit(f"{generated}/proto: no generated headers")
    names = [os.path.relpath(header, generated) for header in headers]
    source = "".join(f"#include <{name}>\n" for name in names * 2)
    command = [compiler, "-std=c++20", "-x", "c++", "-E", "-H", "-o", os.devnull,
               "-isystem", generated]
    command += [f"-I{directory}" for directory in include_dirs]
    result = subprocess.run(command + ["-"], input=source, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{result.stderr}")
    opened = collections.Counter()
    for line in result.stderr.splitlines():
        dots, _, path = line.partition(" ")
        if dots and set(dots) == {"."}:
            opened[os.path.realpath(path)] += 1
    failed = False
    for header in headers:
        count = opened[os.path.realpath(header)]
        if count != 1:
            print(f"{header}: read {count} times")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
