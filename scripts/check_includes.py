#!/usr/bin/env python3
"""Fails if a file includes from a folder that comes after its own in src/layers.txt."""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ORDER = ["vekt", "proto", *(ROOT / "src/layers.txt").read_text().split()]
OUTSIDE = {"minicluster", "tests", "bench", "examples", "src", ".."}
INCLUDE = re.compile(r'\s*#\s*include\s*["<]([^/">]+)/')


def faults():
    for top in (ROOT / "include", ROOT / "src"):
        for path in sorted(p for p in top.rglob("*") if p.suffix in (".h", ".cc", ".inc")):
            folder, name = path.relative_to(top).parts[0], path.relative_to(ROOT)
            if folder not in ORDER:
                yield f"{name}: {folder}/ is not in src/layers.txt"
                continue
            forbidden = OUTSIDE.union(ORDER[ORDER.index(folder) + 1 :])
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match[1] in forbidden:
                    yield f"{name}:{number}: {folder}/ may not include from {match[1]}/"


sys.exit("\n".join(faults()) or 0)
