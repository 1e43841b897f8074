"""The import check reads objdump's tables as they are printed and flags what the loader of the
oldest supported Windows would refuse."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_imports import findings, parse_list, parse_objdump  # noqa: E402

# objdump -p as MinGW's binutils prints it, cut to two DLLs, an ordinal import and the section that
# follows the import tables.
DUMP = """\
The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 00643000\t006430b8 00000000 00000000 006463b4 00643d60

\tDLL Name: KERNEL32.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t644a08\t  612  GetTickCount64
\t644a20\t 1102  SetThreadDescription

\tDLL Name: WS2_32.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t644b08\t   23  23

The Export Tables (interpreted .edata section contents)
\t644c00\t  1  NotAnImport
"""


class CheckImports(unittest.TestCase):
    def test_reads_named_and_ordinal_imports_of_each_dll(self):
        self.assertEqual(parse_objdump(DUMP), {("kernel32.dll", "GetTickCount64"),
                                              ("kernel32.dll", "SetThreadDescription"),
                                              ("ws2_32.dll", "@23")})

    def test_findings(self):
        imports = parse_objdump(DUMP)
        cases = [
            # (reviewed list, oldest supported, expected finding prefixes)
            ("kernel32.dll GetTickCount64 Vista\nkernel32.dll SetThreadDescription 10-1607\n"
             "ws2_32.dll @23 XP\n", "7", ["too new: kernel32.dll SetThreadDescription"]),
            ("kernel32.dll GetTickCount64 Vista\nkernel32.dll SetThreadDescription 10-1607\n"
             "ws2_32.dll @23 XP\n", "10-1607", []),
            ("KERNEL32.DLL GetTickCount64 Vista  # case of the DLL name does not matter\n",
             "7", ["not reviewed: kernel32.dll SetThreadDescription", "not reviewed: ws2_32.dll @23"]),
            ("kernel32.dll GetTickCount64 Vista\nkernel32.dll SetThreadDescription 10-1607\n"
             "ws2_32.dll @23 XP\n", "XP", ["too new: kernel32.dll GetTickCount64",
                                           "too new: kernel32.dll SetThreadDescription"]),
        ]
        for reviewed, oldest, want in cases:
            with self.subTest(reviewed=reviewed, oldest=oldest):
                got = findings(imports, parse_list(reviewed), oldest)
                self.assertEqual(len(got), len(want), got)
                for line, prefix in zip(got, want):
                    self.assertTrue(line.startswith(prefix), (line, prefix))

    def test_a_line_without_a_known_release_is_refused(self):
        for bad in ["kernel32.dll Sleep", "kernel32.dll Sleep Win7", "kernel32.dll Sleep 7 extra"]:
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                parse_list(bad)


if __name__ == "__main__":
    unittest.main()
