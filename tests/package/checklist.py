#!/usr/bin/env python3
"""Prints the shell commands of the README's "First install on a door" checklist, in order, one
block per step separated by NUL bytes, with the values a site would type put in for the test's
simulated events server and readers.

    checklist.py <README.md> <deb> <server port> <entry identity> <exit identity>

Fails when the section, a step's block or a value to put in is missing: the test must follow the
list as an operator reads it, so a README change that breaks the list breaks the test.
"""

import re
import sys


def steps(readme):
    """The ```sh blocks of the checklist section, in order."""
    m = re.search(r"^## First install on a door\n(.*?)^## ", readme, re.S | re.M)
    if not m:
        raise SystemExit("checklist.py: no 'First install on a door' section")
    blocks = re.findall(r"^ *```sh\n(.*?)^ *```", m.group(1), re.S | re.M)
    # The list is indented under its numbers; the here-documents must end at column 0.
    return ["\n".join(line[3:] if line.startswith("   ") else line
                      for line in b.splitlines()) + "\n" for b in blocks]


def main():
    readme, deb, port, entry, exit_ = sys.argv[1:6]
    with open(readme, encoding="utf-8") as f:
        blocks = steps(f.read())
    if len(blocks) != 7:
        raise SystemExit(f"checklist.py: {len(blocks)} command blocks, the test knows 7")
    put = [("./ostrel_<version>_amd64.deb", deb), ('"10.0.0.5"', '"127.0.0.1"'),
           ("port = 8080", f"port = {port}"), ("<identity of the entry reader>", entry),
           ("<identity of the exit reader>", exit_),
           # Watching must end for the test: the last lines instead of following the journal.
           ("journalctl -u tilo -f", "journalctl -u tilo --no-pager -n 50")]
    text = "\0".join(blocks)
    for old, new in put:
        if old not in text:
            raise SystemExit(f"checklist.py: the list no longer has {old!r}")
        text = text.replace(old, new)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
