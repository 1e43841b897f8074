#!/usr/bin/env python3
"""Checks a Windows program's import table against the reviewed list of tests/windows/imports.txt.

    check_imports.py <objdump> <program.exe> <imports.txt> [--oldest 7]

Fails (status 1) when the program imports a function the list lacks, or one the list dates after
the oldest Windows the program supports: the loader of such a Windows refuses the whole program,
whatever path would call the function. Prints the lines to review and add for new imports.
"""

import argparse
import subprocess
import sys

# Windows releases in order; a list entry names one of them.
RELEASES = ["2000", "XP", "Vista", "7", "8", "8.1", "10", "10-1607", "10-1703", "11"]


def parse_objdump(text):
    """The (dll, function) pairs of `objdump -p` output's import tables; dll names in lower case.
    A function imported by ordinal only is named "@<ordinal>", as in a .def file."""
    imports = set()
    dll = None
    in_imports = False
    for line in text.splitlines():
        if line.startswith("The Import Tables"):
            in_imports = True
            continue
        if not in_imports:
            continue
        if line and not line[0].isspace():
            # The next section ("The Export Tables", "PE File Base Relocations", ...) ends them.
            in_imports = False
            dll = None
            continue
        if line.startswith(" "):
            dll = None  # a row of the import directory: the next DLL's table follows
            continue
        stripped = line.strip()
        if stripped.startswith("DLL Name:"):
            dll = stripped.split(":", 1)[1].strip().lower()
            continue
        if dll is None or stripped.startswith("vma:") or not stripped:
            continue
        fields = stripped.split()
        # "<vma> <hint> <name>" for a named import, "<vma> <ordinal>" (or "... <ordinal> <ordinal>")
        # for one taken by ordinal.
        try:
            int(fields[0], 16)
        except ValueError:
            continue
        if len(fields) >= 3 and not fields[2].isdigit():
            imports.add((dll, fields[2]))
        elif len(fields) >= 2:
            imports.add((dll, "@" + fields[1]))
    return imports


def parse_list(text):
    """{(dll, function): release} from the reviewed list; raises ValueError on a bad line."""
    entries = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) != 3 or fields[2] not in RELEASES:
            raise ValueError(f"line {number}: want '<dll> <function> <release>' with a release "
                             f"among {', '.join(RELEASES)}: {line!r}")
        entries[(fields[0].lower(), fields[1])] = fields[2]
    return entries


def findings(imports, entries, oldest):
    """The problems, one text each, in a stable order."""
    floor = RELEASES.index(oldest)
    out = []
    for dll, fn in sorted(imports):
        release = entries.get((dll, fn))
        if release is None:
            out.append(f"not reviewed: {dll} {fn} (look it up, then add '{dll} {fn} <release>')")
        elif RELEASES.index(release) > floor:
            out.append(f"too new: {dll} {fn} needs Windows {release}, the program supports "
                       f"Windows {oldest}: look it up at run time instead")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("objdump")
    ap.add_argument("program")
    ap.add_argument("reviewed")
    ap.add_argument("--oldest", default="7", choices=RELEASES)
    args = ap.parse_args()
    dump = subprocess.run([args.objdump, "-p", args.program], check=True, capture_output=True,
                          text=True).stdout
    imports = parse_objdump(dump)
    if not imports:
        print(f"{args.program}: no import table found", file=sys.stderr)
        return 1
    with open(args.reviewed, encoding="utf-8") as f:
        entries = parse_list(f.read())
    problems = findings(imports, entries, args.oldest)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    dlls = sorted({dll for dll, _ in imports})
    print(f"{len(imports)} imports from {len(dlls)} DLLs, all reviewed for Windows {args.oldest}: "
          + " ".join(dlls))
    return 0


if __name__ == "__main__":
    sys.exit(main())
