#!/usr/bin/env python3
"""Compares the dynamic symbols that a shared object defines with its version script.

Every defined symbol must be listed, by name or by a pattern, and carry the script's one version
node; every name listed outright must be defined, so that a list cannot go stale unnoticed. A
pattern may match nothing: those for a class also cover members that are inline today.

usage: exported_symbols.py LIBRARY VERSION_SCRIPT
"""

import fnmatch
import re
import subprocess
import sys


def listed(script):
    """The node's name and the entries of its global part."""
    text = re.sub(r"/\*.*?\*/", "", open(script).read(), flags=re.S)
    match = re.search(r"(\w+)\s*\{\s*global:(.*?)local:", text, flags=re.S)
    if not match:
        sys.exit(f"{script}: no version node with a global part")
    entries = [entry.strip() for entry in match.group(2).split(";")]
    return match.group(1), [entry for entry in entries if entry]


def defined(library):
    """Each defined dynamic symbol with its version."""
    output = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                            capture_output=True, text=True).stdout
    symbols = {}
    for line in output.splitlines():
        fields = line.split()
        name, _, version = fields[-1].partition("@")
        symbols[name] = version.lstrip("@")
    return symbols


def declared(header):
    """The names of the functions that a public header exports."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", "", open(header).read(), flags=re.S)
    return re.findall(r"\bVEKT_EXPORT\s+[^;{}()]*?\b(\w+)\s*\(", text)


def main(library, script, headers):
    node, entries = listed(script)
    symbols = defined(library)
    symbols.pop(node, None)  # The node itself is an absolute symbol.
    patterns = [entry for entry in entries if any(c in entry for c in "*?[")]
    names = set(entries) - set(patterns)

    faults = []
    for name, version in sorted(symbols.items()):
        if name not in names and not any(fnmatch.fnmatchcase(name, p) for p in patterns):
            faults.append(f"exported but not listed: {name}")
        elif version != node:
            faults.append(f"exported under {version or 'no version'} rather than {node}: {name}")
    for name in sorted(names - symbols.keys()):
        faults.append(f"listed but not exported: {name}")
    # A function declared inside a namespace is exported under its mangled name.
    mangled = " ".join(symbol for symbol in symbols if symbol.startswith("_ZN"))
    for header in headers:
        for name in declared(header):
            if name not in symbols and f"{len(name)}{name}E" not in mangled:
                faults.append(f"declared in {header} but not exported: {name}")

    for fault in faults:
        print(fault)
    print(f"{len(symbols)} symbols exported, {len(entries)} entries listed, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
