"""The built Windows program, read back from outside: the icon, manifest and version block that the
edition's winres.json describes are in Ostrel.exe, and its debug information sits in
Ostrel.exe.debug beside it, named by the program's .gnu_debuglink.

Environment: OSTREL_BIN (the built Ostrel.exe), OSTREL_WINRES_JSON (the edition's winres.json)."""

import json
import os
import sys
import unittest
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peres  # noqa: E402

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SMI_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"

# The manifest settings the editions ask for, as Windows reads them.
WINDOWS_7_UP = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def version_tuple(text):
    parts = tuple(int(p) for p in text.split("."))
    return parts + (0,) * (4 - len(parts))


class Setup:
    @classmethod
    def setUpClass(cls):
        cls.exe = os.environ.get("OSTREL_BIN")
        cls.json_path = os.environ.get("OSTREL_WINRES_JSON")
        if not cls.exe or not cls.json_path:
            raise unittest.SkipTest("OSTREL_BIN and OSTREL_WINRES_JSON name the program and JSON")
        with open(cls.json_path, encoding="utf-8") as f:
            cls.resources = json.load(f)
        with open(cls.exe, "rb") as f:
            cls.pe = peres.PE(f.read())
        cls.res = cls.pe.resources()


class Resources(Setup, unittest.TestCase):
    def test_icon_group_holds_the_edition_icon(self):
        for name, langs in self.resources["RT_GROUP_ICON"].items():
            for lang, files in langs.items():
                with self.subTest(name=name, lang=lang):
                    ico = os.path.join(os.path.dirname(self.json_path), files[0])
                    expected = peres.ico_images(ico)
                    self.assertTrue(expected, f"{ico} holds no image")
                    key = (peres.RT_GROUP_ICON, name.upper(), int(lang, 16))
                    self.assertIn(key, self.res, f"icon group {name} missing: {sorted(self.res)}")
                    got = peres.icon_group_images(self.res, name.upper(), int(lang, 16))
                    self.assertEqual(len(got), len(expected))
                    for (head, image), (want_head, want_image) in zip(got, expected):
                        self.assertEqual(head, want_head)
                        self.assertEqual(image, want_image)

    def manifest(self):
        (name, langs), = self.resources["RT_MANIFEST"].items()
        (lang, m), = langs.items()
        key = (peres.RT_MANIFEST, int(name.lstrip("#")), int(lang, 16))
        self.assertIn(key, self.res, f"manifest missing: {sorted(self.res)}")
        return m, ET.fromstring(self.res[key])

    def test_manifest(self):
        m, root = self.manifest()
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        self.assertEqual(root.get("manifestVersion"), "1.0")

        identity = root.find(ASM_V1 + "assemblyIdentity")
        self.assertIsNotNone(identity)
        self.assertEqual(identity.attrib, {
            "type": "win32", "name": m["identity"]["name"],
            "version": ".".join(map(str, version_tuple(m["identity"]["version"]))),
            "processorArchitecture": "amd64"})
        self.assertEqual(root.findtext(ASM_V1 + "description"), m["description"])

        self.assertEqual(m["execution-level"], "as invoker")
        level = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                          f"{ASM_V3}requestedExecutionLevel")
        self.assertIsNotNone(level, "requestedExecutionLevel missing")
        self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})

        self.assertEqual(m["minimum-os"], "win7")
        ids = {e.get("Id") for e in root.findall(f"{COMPAT}compatibility/{COMPAT}application/"
                                                 f"{COMPAT}supportedOS")}
        self.assertEqual(ids, WINDOWS_7_UP)

        # System DPI awareness is <dpiAware>true</dpiAware>, in the 2005 settings namespace.
        self.assertEqual(m["dpi-awareness"], "system")
        settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
        self.assertIsNotNone(settings, "windowsSettings missing")
        self.assertEqual(settings.findtext(SMI_2005 + "dpiAware"), "true")
        # The switches the edition leaves off give no element.
        off = [k for k, v in m.items() if v is False]
        self.assertTrue(off)
        self.assertEqual([e.tag for e in settings], [SMI_2005 + "dpiAware"])
        self.assertIsNone(root.find(ASM_V1 + "dependency"))

    def test_version_block(self):
        (name, langs), = self.resources["RT_VERSION"].items()
        (lang, v), = langs.items()
        key = (peres.RT_VERSION, int(name.lstrip("#")), int(lang, 16))
        self.assertIn(key, self.res, f"version block missing: {sorted(self.res)}")
        got = peres.version_info(self.res[key])
        self.assertEqual(got["file_version"], version_tuple(v["fixed"]["file_version"]))
        self.assertEqual(got["product_version"], version_tuple(v["fixed"]["product_version"]))
        self.assertEqual(got["file_type"], 1, "VFT_APP")
        self.assertEqual(got["strings"], {"040904B0": v["info"]["0409"]})
        self.assertEqual(got["translations"], [(0x409, 1200)])


class DebugSplit(Setup, unittest.TestCase):
    def test_program_is_stripped_and_links_its_debug_file(self):
        self.assertFalse([s for s in self.pe.sections if s.startswith(".debug")],
                         "debug sections left in the program")
        link = peres.debuglink(self.pe)
        self.assertIsNotNone(link, ".gnu_debuglink missing")
        name, crc = link
        self.assertEqual(name, os.path.basename(self.exe) + ".debug")
        debug = os.path.join(os.path.dirname(self.exe), name)
        with open(debug, "rb") as f:
            data = f.read()
        self.assertEqual(zlib.crc32(data), crc, "the link's CRC is not the debug file's")
        self.assertIn(".debug_info", peres.PE(data).sections)


if __name__ == "__main__":
    unittest.main()
