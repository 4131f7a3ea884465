#!/usr/bin/env python3
"""Checks every `#include "…"` of src/ against the include rule of
docs/architecture.md: the table under "The include rule" (a folder may
include itself and the folders on its row) and the list of present
exceptions (one file, one include). The document is the only copy of the
rule; this reads it. Prints each include the rule does not allow, and each
folder a row allows that neither an include of that row's folder uses nor
its DEPS column names, and exits 1.

Usage: check_includes.py <source root> [<document>]
"""
import os
import re
import sys

TICKED = re.compile(r"`([^`]+)`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def table_rows(lines, header):
    """The cells of each body row of the first table whose header row starts
    with `header`."""
    rows, inside = [], False
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not inside:
            inside = line.startswith("|") and cells[0] == header
            continue
        if not line.startswith("|"):
            break
        if set(line.strip()) <= set("|-: "):
            continue
        rows.append(cells)
    return rows


def read_rule(doc):
    with open(doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    allowed = {}  # folder -> (folders, generated entries, DEPS targets)
    for cells in table_rows(lines, "Folder"):
        folder = TICKED.findall(cells[0])
        if len(folder) != 1:
            sys.exit(f"{doc}: a row of the include table names no single folder: {cells[0]}")
        folders, generated = set(), set()
        # "generated `x`" entries name headers made in the build tree.
        for part in cells[1].split(","):
            names = TICKED.findall(part)
            (generated if part.strip().startswith("generated") else folders).update(names)
        deps = set(" ".join(TICKED.findall(cells[2])).split()) if len(cells) > 2 else set()
        allowed[folder[0]] = (folders, generated, deps)
    if not allowed:
        sys.exit(f"{doc}: no include table (a table whose first column is 'Folder')")
    exceptions = set()
    for cells in table_rows(lines, "File"):
        for f in TICKED.findall(cells[0]):
            for inc in TICKED.findall(cells[1]):
                exceptions.add((f, inc))
    return allowed, exceptions


def folder_of(path):
    """`ops/<sub>` for paths under ops/, else the first path element; None
    for a path with no folder."""
    parts = path.split("/")
    if len(parts) < 2:
        return None
    return "/".join(parts[:2]) if parts[0] == "ops" and len(parts) > 2 else parts[0]


def check(src, doc):
    allowed, exceptions = read_rule(doc)
    faults, used, reached = [], set(), set()  # exceptions used; (folder, folder) pairs included
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            folder = folder_of(rel)
            if folder is None:
                continue
            if folder not in allowed:
                faults.append(f"src/{rel}: folder '{folder}' has no row in the include table of {doc}")
                continue
            folders, generated, _ = allowed[folder]
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    if (rel, inc) in exceptions:
                        used.add((rel, inc))
                        continue
                    if inc.endswith(".pb.h") or "/" not in inc:
                        if any(inc == g or (g.endswith("/") and inc.startswith(g)) for g in generated):
                            continue
                        faults.append(f"src/{rel}:{number}: includes \"{inc}\", a generated header "
                                      f"that '{folder}' may not include")
                        continue
                    target = folder_of(inc)
                    if target == folder or target in folders:
                        reached.add((folder, target))
                        continue
                    faults.append(f"src/{rel}:{number}: includes \"{inc}\": '{folder}' may not include '{target}'")
    # A row allows only what its folder uses: an include, or a library its
    # DEPS names (castrel_<last element of the folder>), not yet included.
    for folder, (folders, _, deps) in sorted(allowed.items()):
        for other in sorted(folders):
            if (folder, other) not in reached and f"castrel_{other.split('/')[-1]}" not in deps:
                faults.append(f"{doc}: the row of '{folder}' allows '{other}', which no include of '{folder}' "
                              f"uses and its DEPS do not name; remove it")
    # An exception the code no longer needs is dropped from the list, so the
    # list only shrinks.
    for f, inc in sorted(exceptions - used):
        faults.append(f"{doc}: the present exception src/{f} → \"{inc}\" is no longer in the code; remove it")
    return faults


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    src = sys.argv[1]
    doc = sys.argv[2] if len(sys.argv) == 3 else os.path.join(src, "..", "docs", "architecture.md")
    faults = check(src, doc)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the rule of {doc}")
        return 1
    print("every include follows the rule")
    return 0


if __name__ == "__main__":
    sys.exit(main())
