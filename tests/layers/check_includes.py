#!/usr/bin/env python3
"""Checks every include of src/ against the include rule of
docs/architecture.md: the table under "The include rule" (a folder may
include itself and the folders on its row) and the list of present
exceptions (one file, one include). The document is the only copy of the
rule; this reads it. Prints each include the rule does not allow, each
folder a row allows that neither an include of that row's folder uses nor
its DEPS column names, each DEPS entry naming a library of a folder the row
does not allow, and each difference between a row's DEPS column and the
project targets its folder's `castrel_library(... DEPS ...)` links; then
exits 1.

An include counts as the compiler sees it: `"…"` or `<…>`, however spaced,
comments after it ignored. An angle-bracket include is a project include
when it names a file under src/ (every library exposes src/, so it
compiles) or a generated header the table lists; else it is outside the
project.

Usage: check_includes.py <source root> [<document>]
"""
import os
import re
import sys

TICKED = re.compile(r"`([^`]+)`")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_ENDINGS = (".h", ".hh", ".hpp", ".inl", ".ipp", ".cc", ".cpp", ".cxx")
LIBRARY = re.compile(r"\bcastrel_library\s*\(([^)]*)\)")
CMAKE_KEYWORDS = {"SOURCES", "DEPS"}
# The table's DEPS column names project targets only; the packages' targets
# (fmt::fmt, PkgConfig::…) a library also links are outside it.
PROJECT_TARGET = "castrel_"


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


def read_library(path, cmake):
    """(name, project targets of its DEPS) of the one castrel_library call
    of the file at `path`, or a fault text naming it `cmake`."""
    if not os.path.isfile(path):
        return f"{cmake}: missing; the folder's library is declared there"
    with open(path, encoding="utf-8") as f:
        text = "\n".join(line.split("#")[0] for line in f.read().splitlines())
    calls = LIBRARY.findall(text)
    if len(calls) != 1:
        return f"{cmake}: {len(calls)} castrel_library calls, not one"
    words = calls[0].split()
    deps, section = set(), None
    for word in words[1:]:
        if word in CMAKE_KEYWORDS:
            section = word
        elif section == "DEPS" and word.startswith(PROJECT_TARGET):
            deps.add(word)
    return words[0], deps


# Folders of src/ whose sub-folders are the units of the rule, one library
# each: a file below ops/http/ is in folder `ops/http`.
PARENT_FOLDERS = ("ops", "recognition")


def folder_of(path):
    """`<parent>/<sub>` for paths under a folder of PARENT_FOLDERS, else the
    first path element; None for a path with no folder."""
    parts = path.split("/")
    if len(parts) < 2:
        return None
    return "/".join(parts[:2]) if parts[0] in PARENT_FOLDERS and len(parts) > 2 else parts[0]


def is_generated(inc, entries):
    return any(inc == g or (g.endswith("/") and inc.startswith(g)) for g in entries)


def project_include(src, line, all_generated):
    """(project header, its spelling) an include line names, or None (no
    include, or one from outside the project)."""
    m = INCLUDE.match(line)
    if not m:
        return None
    quoted, angled = m.groups()
    if quoted:
        return quoted, f'"{quoted}"'
    if os.path.isfile(os.path.join(src, angled)) or is_generated(angled, all_generated):
        return angled, f"<{angled}>"
    return None


def source_files(src):
    """(path relative to src, path) of every source-like file below src."""
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src).replace(os.sep, "/"), path


def check_includes(src, doc, allowed, exceptions):
    """Faults of the include lines; also the exceptions used and the
    (folder, folder) pairs included."""
    all_generated = set().union(*(generated for _, generated, _ in allowed.values()))
    faults, used, reached = [], set(), set()
    for rel, path in source_files(src):
        folder = folder_of(rel)
        if folder is None:
            continue
        if folder not in allowed:
            faults.append(f"src/{rel}: folder '{folder}' has no row in the include table of {doc}")
            continue
        folders, generated, _ = allowed[folder]
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                found = project_include(src, line, all_generated)
                if found is None:
                    continue
                inc, spelled = found
                if (rel, inc) in exceptions:
                    used.add((rel, inc))
                    continue
                if inc.endswith(".pb.h") or "/" not in inc:
                    if is_generated(inc, generated):
                        continue
                    faults.append(f"src/{rel}:{number}: includes {spelled}, a generated header "
                                  f"that '{folder}' may not include")
                    continue
                target = folder_of(inc)
                if target == folder or target in folders:
                    reached.add((folder, target))
                    continue
                faults.append(f"src/{rel}:{number}: includes {spelled}: '{folder}' may not include '{target}'")
    return faults, used, reached


def check_deps(src, doc, allowed, reached):
    """Faults of the DEPS column against the row and against CMake."""
    faults, library_of, linked = [], {}, {}  # folder -> its library; folder -> project targets linked
    for folder in sorted(allowed):
        cmake = f"src/{folder}/CMakeLists.txt"
        library = read_library(os.path.join(src, folder, "CMakeLists.txt"), cmake)
        if isinstance(library, str):
            faults.append(library)
        else:
            library_of[folder], linked[folder] = library
    folder_of_library = {name: folder for folder, name in library_of.items()}
    for folder, (folders, _, deps) in sorted(allowed.items()):
        # A row allows only what its folder uses: an include, or a library
        # its DEPS names, not yet included.
        for other in sorted(folders):
            if (folder, other) not in reached and library_of.get(other) not in deps:
                faults.append(f"{doc}: the row of '{folder}' allows '{other}', which no include of '{folder}' "
                              f"uses and its DEPS do not name; remove it")
        # Linking a folder's library is depending on it as much as including it.
        for dep in sorted(deps):
            other = folder_of_library.get(dep, folder)
            if other != folder and other not in folders:
                faults.append(f"{doc}: the DEPS of '{folder}' name {dep}, the library of '{other}', "
                              f"which its row does not allow")
        cmake = f"src/{folder}/CMakeLists.txt"
        for dep in sorted(linked.get(folder, deps) - deps):
            faults.append(f"{cmake}: links {dep}, which the DEPS of '{folder}' in {doc} do not name")
        for dep in sorted(deps - linked.get(folder, deps)):
            faults.append(f"{doc}: the DEPS of '{folder}' name {dep}, which {cmake} does not link")
    return faults


def check(src, doc):
    allowed, exceptions = read_rule(doc)
    faults, used, reached = check_includes(src, doc, allowed, exceptions)
    faults += check_deps(src, doc, allowed, reached)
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
