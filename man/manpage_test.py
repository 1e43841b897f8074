#!/usr/bin/env python3
"""Checks of the manual page: groff reads it without a warning, it names every settings key the
program knows, and the generator's conversion of README text survives groff as written.

OSTREL_MANPAGE is the page the build made; OSTREL_PROGRAM_KEYS a program that prints the keys
the program knows, one a line."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import manpage  # noqa: E402


def render(path):
    """The page as plain text, with groff's warnings (all of them: -ww) on stderr."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    done = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-P", "-cbou", str(path)],
                          capture_output=True, text=True, env=env, check=False)
    return done.returncode, done.stdout, done.stderr


def section(text, name):
    """The lines of one section of a rendered page (headings start in the first column)."""
    m = re.search(r"^%s\n(.*?)(?=^\S|\Z)" % re.escape(name), text, re.S | re.M)
    return m.group(1) if m else ""


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = Path(os.environ["OSTREL_MANPAGE"])
        code, cls.text, cls.warnings = render(cls.page)
        if code != 0:
            raise AssertionError("groff failed: " + cls.warnings)

    def test_groff_gives_no_warning(self):
        self.assertEqual(self.warnings, "")

    def test_man_gives_no_warning(self):
        # What lintian runs: man's own preprocessing (preconv, tbl) with its warnings on.
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(self.page)],
                              capture_output=True, text=True, env=env, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")

    def test_every_known_key_is_described(self):
        keys = subprocess.run([os.environ["OSTREL_PROGRAM_KEYS"]], capture_output=True,
                              text=True, check=True).stdout.split()
        self.assertGreater(len(keys), 30, "the program listed too few keys to be its own")
        config = section(self.text, "CONFIGURATION")
        self.assertTrue(config, "no CONFIGURATION section")
        # A tag of the key list: the key at the start of a line, several separated by commas.
        described = set()
        for line in config.splitlines():
            m = re.match(r"^ {7}(\S.*)$", line)
            if m and re.fullmatch(r"[\w.*]+(, [\w.*]+)*", m.group(1)):
                described.update(k.lower() for k in m.group(1).split(", "))
        wildcards = [k[:-1] for k in described if k.endswith(".*")]
        missing = [k for k in keys
                   if k not in described and not any(k.startswith(w) for w in wildcards)]
        self.assertEqual(missing, [], "keys the program knows but the page does not describe")

    def test_sections(self):
        for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "CONFIGURATION",
                     "FILES", "ENVIRONMENT", "EXIT STATUS", "SEE ALSO"):
            with self.subTest(name):
                self.assertTrue(section(self.text, name).strip(), "section %s empty or missing" % name)

    def test_exit_statuses(self):
        statuses = re.findall(r"^ {7}(\d+) ", section(self.text, "EXIT STATUS"), re.M)
        self.assertEqual(statuses, ["0", "1", "2", "78", "255"])


class Conversion(unittest.TestCase):
    """README text through the generator and groff comes out as a reader of the README sees it."""

    CASES = [
        # (name, Markdown, text groff shows)
        ("code", "`log.mode` or `x`", "log.mode or x"),
        ("backslash", r"ends with `\r\n` or `C:\dir`", r"ends with \r\n or C:\dir"),
        ("leading dot", ".TIMEOUT and .SH", ".TIMEOUT and .SH"),
        ("leading quote", "'x' is quoted", "'x' is quoted"),
        ("leading dot in code", "`.nh` stays", ".nh stays"),
        ("hyphens", "`by-path` and --flag", "by-path and --flag"),
        ("local link", "see [Offline grants](#offline-grants)", "see Offline grants"),
        ("web link", "[site](https://example.com/a)", "site <https://example.com/a>"),
        ("beyond ASCII", "`TRC` … `PNC` — 1–2", "TRC … PNC — 1–2"),
        ("strong", "**not** used", "not used"),
        ("font escape in text", r"a \fB b", r"a \fB b"),
    ]

    def test_cells_render_as_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, markdown, shown in self.CASES:
                with self.subTest(name):
                    path = Path(tmp) / "case.8"
                    body = manpage.markdown_to_roff(markdown)
                    lines = [manpage.R('.TH T 8'), manpage.R(".nh"), body]
                    path.write_text(
                        "\n".join(l if isinstance(l, manpage.R) else manpage.safe_line(l)
                                  for l in lines) + "\n", encoding="ascii")
                    code, text, warnings = render(path)
                    self.assertEqual((code, warnings), (0, ""))
                    # Between the page's header and footer lines.
                    lines = [l for l in text.splitlines() if l.strip()][1:-1]
                    self.assertEqual(" ".join(" ".join(lines).split()), shown)


class KeyTable(unittest.TestCase):
    def test_rows(self):
        readme = "\n".join([
            "Keys and their defaults:",
            "",
            "| Key | Default | Meaning |",
            "| --- | --- | --- |",
            "| `a.b` | `1` | one |",
            "| `c.d.E`, `.F` | `\"x\"`, `\"y\"` | two, the second relative |",
            "| `g.h` | `\"a|b\"` | a bar inside code \\| and an escaped one |",
            "",
            "| Other | table |",
        ])
        self.assertEqual(manpage.key_rows(readme), [
            (["a.b"], "`1`", "one"),
            (["c.d.E", "c.d.F"], "`\"x\"`, `\"y\"`", "two, the second relative"),
            (["g.h"], "`\"a|b\"`", "a bar inside code | and an escaped one"),
        ])

    def test_broken_tables_are_refused(self):
        cases = [
            ("no table", "text\n"),
            ("no heading", "Keys and their defaults:\n\n| A | B | C |\n| - | - | - |\n| `x` | 1 | y |\n"),
            ("two cells", "Keys and their defaults:\n\n| Key | Default | Meaning |\n| - | - | - |\n"
                          "| `x` | 1 |\n"),
            ("no key", "Keys and their defaults:\n\n| Key | Default | Meaning |\n| - | - | - |\n"
                       "| x | 1 | y |\n"),
        ]
        for name, readme in cases:
            with self.subTest(name), self.assertRaises(SystemExit):
                manpage.key_rows(readme)


if __name__ == "__main__":
    unittest.main()
