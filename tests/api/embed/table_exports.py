#!/usr/bin/env python3
"""Checks the exports of the embedding tables against their lists in the public headers.

Each table of entries is one list of fields in the headers; the exports file is not made from
it, so it is checked here: every table that the headers declare has its line in the exports file,
and the shared object defines it with one pointer of 8 bytes per field of its list.

usage: table_exports.py LIBRARY EXPORTS_FILE HEADER...
"""

import re
import subprocess
import sys


def lists(headers):
    """Each list's fields, by the list's name."""
    found = {}
    for header in headers:
        text = open(header).read()
        for match in re.finditer(r"#define (DIZ_\w+)\(X\)((?:.*\\\n)*.*)", text):
            body = re.sub(r"/\*.*?\*/", "", match.group(2).replace("\\\n", "\n"), flags=re.S)
            rows = re.findall(r"X\(([^()]*)\)", body)
            for row in rows:
                if len([column for column in row.split(",") if column.strip()]) != 3:
                    sys.exit(f"{header}: {match.group(1)}: row ({row}) has not 3 columns")
            found[match.group(1)] = [row.split(",")[1].strip() for row in rows]
    return found


def tables(headers, fields):
    """The number of fields of each table that the headers declare, by the table's name."""
    records, counts = {}, {}
    for header in headers:
        text = open(header).read()
        for match in re.finditer(r"typedef struct (\w+) \{\s*(\w+)\(DIZ_FIELD\)\s*\} \1;", text):
            records[match.group(1)] = fields[match.group(2)]
        for match in re.finditer(r"^extern (\w+) (\w+);", text, flags=re.M):
            if match.group(1) in records:
                counts[match.group(2)] = len(records[match.group(1)])
    return counts


def main(library, exports, *headers):
    counts = tables(headers, lists(headers))
    if len(counts) != 7:
        sys.exit(f"expected the 7 tables, the headers declare {sorted(counts)}")
    listed = {line.strip() for line in open(exports) if line.strip() and not line.startswith("#")}
    output = subprocess.run(["nm", "-D", "-S", "--defined-only", library], check=True,
                            capture_output=True, text=True).stdout
    sizes = {}
    for line in output.splitlines():
        columns = line.split()
        if len(columns) == 4:
            sizes[columns[3].partition("@")[0]] = int(columns[1], 16)
    faults = []
    for name, count in sorted(counts.items()):
        if name not in listed:
            faults.append(f"{name}: not in {exports}")
        if sizes.get(name) != 8 * count:
            faults.append(f"{name}: defined with {sizes.get(name)} bytes, its list has {count} fields")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
