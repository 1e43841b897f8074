"""cmake/windows/winres.py, the generator of the Windows program's .rc and manifest: what it makes
of a fixture winres.json (quotes, backslashes and non-ASCII text included), the manifest settings
it knows, the descriptions it refuses, and (with OSTREL_WINDRES naming MinGW's windres) what
windres compiles from its .rc, read back from the .res."""

import copy
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake", "windows"))
import peres  # noqa: E402
import winres  # noqa: E402

FIXTURE = os.path.join(HERE, "fixture", "scripts", "winres.json")
WINDRES = os.environ.get("OSTREL_WINDRES")

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
VISTA = "{e2011457-1546-43c5-a5fe-008deee3d3f0}"
WIN7 = "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
WIN8 = "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"
WIN81 = "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def make_ico(path, images):
    """An .ico file of (width, height, bit count, image bytes) entries."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for width, height, bits, blob in images:
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, bits, len(blob),
                               offset + len(blobs))
        blobs += blob
    with open(path, "wb") as f:
        f.write(head + entries + blobs)


class Workspace(unittest.TestCase):
    """A copy of the fixture in a temp folder: scripts/winres.json and images/icon.ico."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="winres-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.makedirs(os.path.join(self.dir, "scripts"))
        os.makedirs(os.path.join(self.dir, "images"))
        self.json = os.path.join(self.dir, "scripts", "winres.json")
        self.icon = os.path.join(self.dir, "images", "icon.ico")
        with open(FIXTURE, encoding="utf-8") as f:
            self.resources = json.load(f)
        make_ico(self.icon, [(16, 16, 32, b"first image \x00\xff" * 3),
                             (256, 256, 32, b"\x89PNG second image")])
        self.rc = os.path.join(self.dir, "out", "Ostrel.rc")
        self.manifest = os.path.join(self.dir, "out", "Ostrel.manifest")
        os.makedirs(os.path.dirname(self.rc))

    def write_resources(self, resources):
        with open(self.json, "w", encoding="utf-8") as f:
            json.dump(resources, f, ensure_ascii=False)

    def run_generator(self, resources=None, depfile=None):
        self.write_resources(self.resources if resources is None else resources)
        args = [sys.executable, winres.__file__, self.json, self.rc, self.manifest]
        if depfile:
            args += ["--depfile", depfile]
        return subprocess.run(args, capture_output=True, text=True)

    def manifest_of(self, entry):
        """The manifest root made from one RT_MANIFEST entry of the fixture, changed by `entry`."""
        resources = copy.deepcopy(self.resources)
        resources["RT_MANIFEST"]["#1"]["0409"].update(entry)
        self.write_resources(resources)
        _, manifest, _ = winres.generate(self.json, self.manifest)
        return ET.fromstring(manifest.encode("utf-8"))


class Fixture(Workspace):
    def test_outputs_and_depfile(self):
        dep = os.path.join(self.dir, "out", "Ostrel.d")
        r = self.run_generator(depfile=dep)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.rc, encoding="utf-8") as f:
            rc = f.read()
        # windres reads the script as UTF-8 only when told so.
        self.assertTrue(rc.splitlines()[1] == "#pragma code_page(65001)", rc)
        self.assertIn('VALUE "CompanyName", "Façade ""Q"" Co."', rc)
        self.assertIn('VALUE "ProductName", "Ostrel """" \\\\\\\\ end\\\\"', rc)
        self.assertIn("FILEVERSION 1,2,3,4", rc)
        self.assertIn("PRODUCTVERSION 65535,0,7,0", rc)
        self.assertIn('BLOCK "040904B0"', rc)
        self.assertIn('VALUE "Translation", 0x409, 1200', rc)
        with open(dep, encoding="utf-8") as f:
            target, inputs = f.read().split(": ")
        self.assertEqual(target, os.path.abspath(self.rc))
        self.assertEqual(inputs.split(), [os.path.abspath(self.json), os.path.abspath(self.icon)])

    def test_manifest_escapes_and_identity(self):
        r = self.run_generator()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.manifest, "rb") as f:
            root = ET.fromstring(f.read())
        identity = root.find(ASM_V1 + "assemblyIdentity")
        self.assertEqual(identity.get("name"), 'Façade "Q" & <Co>')
        self.assertEqual(identity.get("version"), "1.2.0.0")
        self.assertEqual(identity.get("type"), "win32")
        self.assertEqual(identity.get("processorArchitecture"), "amd64")
        self.assertEqual(root.findtext(ASM_V1 + "description"),
                         "Contrôleur d'accès — «test» & <more>")


class ManifestSettings(Workspace):
    def test_minimum_os(self):
        cases = [
            ("vista", [VISTA, WIN7, WIN8, WIN81, WIN10]),
            ("win7", [WIN7, WIN8, WIN81, WIN10]),
            ("win8.1", [WIN81, WIN10]),
            ("win10", [WIN10]),
            ("", []),
        ]
        for minimum, ids in cases:
            with self.subTest(minimum=minimum):
                root = self.manifest_of({"minimum-os": minimum})
                got = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
                self.assertEqual(got, ids)

    def test_execution_level(self):
        cases = [("as invoker", False, "asInvoker", "false"),
                 ("highest", False, "highestAvailable", "false"),
                 ("administrator", True, "requireAdministrator", "true")]
        for level, ui_access, want_level, want_ui in cases:
            with self.subTest(level=level, ui_access=ui_access):
                root = self.manifest_of({"execution-level": level, "ui-access": ui_access})
                e = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                              f"{ASM_V3}requestedExecutionLevel")
                self.assertEqual(e.attrib, {"level": want_level, "uiAccess": want_ui})

    def test_windows_settings(self):
        smi = "{http://schemas.microsoft.com/SMI/%d/WindowsSettings}"
        cases = [
            ({"dpi-awareness": "system"}, [(smi % 2005 + "dpiAware", "true")]),
            ({"dpi-awareness": "unaware"}, []),
            ({"dpi-awareness": "per monitor v2"},
             [(smi % 2005 + "dpiAware", "true/pm"),
              (smi % 2016 + "dpiAwareness", "PerMonitorV2, PerMonitor")]),
            ({"dpi-awareness": "", "long-path-aware": True},
             [(smi % 2016 + "longPathAware", "true")]),
            ({"dpi-awareness": "", "segment-heap": True},
             [(smi % 2020 + "heapType", "SegmentHeap")]),
        ]
        for entry, want in cases:
            with self.subTest(entry=entry):
                root = self.manifest_of(entry)
                settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
                got = [] if settings is None else [(e.tag, e.text) for e in settings]
                self.assertEqual(got, want)

    def test_common_controls_dependency(self):
        for on in (False, True):
            with self.subTest(on=on):
                root = self.manifest_of({"use-common-controls-v6": on})
                names = [e.get("name") for e in root.iter(ASM_V1 + "assemblyIdentity")]
                self.assertEqual("Microsoft.Windows.Common-Controls" in names, on)


class Refused(Workspace):
    """Descriptions the generator refuses: the build stops with where the fault is, and writes
    nothing."""

    def test_cases(self):
        def edit(path, value):
            def apply(resources):
                node = resources
                for key in path[:-1]:
                    node = node[key]
                node[path[-1]] = value
            return apply

        m = ["RT_MANIFEST", "#1", "0409"]
        v = ["RT_VERSION", "#1", "0000"]
        cases = [
            ("unknown manifest key", edit(m + ["dpi-awarness"], "system"),
             "unknown keys dpi-awarness"),
            ("flag not a bool", edit(m + ["long-path-aware"], "yes"),
             "long-path-aware: 'yes' is not true or false"),
            ("unknown execution level", edit(m + ["execution-level"], "admin"), "execution-level"),
            ("unknown dpi awareness", edit(m + ["dpi-awareness"], "sys"), "dpi-awareness"),
            ("unknown minimum os", edit(m + ["minimum-os"], "winxp"), "minimum-os"),
            ("no identity name", edit(m + ["identity", "name"], ""), "identity.name"),
            ("version not numbers", edit(v + ["fixed", "file_version"], "1.2.x"), "file_version"),
            ("version of five parts", edit(v + ["fixed", "product_version"], "1.2.3.4.5"),
             "product_version"),
            ("version part above 16 bits", edit(v + ["fixed", "file_version"], "1.65536"),
             "65535"),
            ("language not four hex digits", edit(["RT_VERSION", "#1", "00"], {}), "language '00'"),
            ("control character", edit(v + ["info", "0409", "CompanyName"], "a\nb"), "control"),
            ("string not text", edit(v + ["info", "0409", "CompanyName"], 5),
             "CompanyName: 5 is not a string"),
            ("icon missing", edit(["RT_GROUP_ICON", "APP", "0000"], ["../images/none.ico"]),
             "none.ico does not exist"),
            ("two icon files", edit(["RT_GROUP_ICON", "APP", "0000"], ["a.ico", "b.ico"]),
             "one .ico"),
            ("resource name with a space",
             edit(["RT_GROUP_ICON", "MY APP"], {"0000": ["../images/icon.ico"]}),
             "'MY APP' is neither"),
            ("unknown resource type", edit(["RT_BITMAP"], {}), "RT_BITMAP"),
        ]
        for label, change, message in cases:
            with self.subTest(label):
                resources = copy.deepcopy(self.resources)
                change(resources)
                for out in (self.rc, self.manifest):
                    if os.path.exists(out):
                        os.remove(out)
                r = self.run_generator(resources)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.rc) or os.path.exists(self.manifest))

    def test_not_json(self):
        with open(self.json, "w") as f:
            f.write('{"RT_VERSION": ')
        r = subprocess.run([sys.executable, winres.__file__, self.json, self.rc, self.manifest],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn(self.json, r.stderr)


@unittest.skipUnless(WINDRES, "OSTREL_WINDRES does not name MinGW's windres")
class CompiledByWindres(Workspace):
    """The .rc as windres compiles it: the strings come out as the JSON has them, in UTF-16."""

    def test_resources_read_back(self):
        r = self.run_generator()
        self.assertEqual(r.returncode, 0, r.stderr)
        res_path = os.path.join(self.dir, "out", "Ostrel.res")
        subprocess.run([WINDRES, "-O", "res", self.rc, res_path], check=True)
        res = peres.res_resources(res_path)

        info = peres.version_info(res[(peres.RT_VERSION, 1, 0)])
        self.assertEqual(info["strings"],
                         {"040904B0": self.resources["RT_VERSION"]["#1"]["0000"]["info"]["0409"]})
        self.assertEqual(info["file_version"], (1, 2, 3, 4))
        self.assertEqual(info["product_version"], (65535, 0, 7, 0))
        self.assertEqual(info["translations"], [(0x409, 1200)])

        with open(self.manifest, "rb") as f:
            self.assertEqual(res[(peres.RT_MANIFEST, 1, 0x409)], f.read())

        self.assertEqual(peres.icon_group_images(res, "APP", 0), peres.ico_images(self.icon))


if __name__ == "__main__":
    unittest.main()
