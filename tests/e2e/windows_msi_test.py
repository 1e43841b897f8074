"""The Windows package (packaging/windows/msi.py) under Wine's msiexec, in a Wine prefix of its
own: a silent install that registers and starts the service as `service install` would, an
upgrade by a newer package that keeps the settings, and a removal that keeps them too.

Where Wine's msiexec does not do what Windows Installer does, the package keeps the Windows way
and the check says what Wine does instead."""

import datetime
import json
import os
import shutil
import subprocess
import sys
import time
import tomllib
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "packaging", "windows"))
from harness import WINE, EventsServer, Wine, api, free_port, wait_until  # noqa: E402
from windows_run_test import set_up_wine_scenario  # noqa: E402
from windows_service_test import (RUNNING, STOPPED, EVENT_SOURCES, SERVICES, check_registration,  # noqa: E402
                                  prefix_processes, reg_query, service_state)
import msi as package  # noqa: E402

MSI_TOOL = os.path.join(ROOT, "packaging", "windows", "msi.py")
EDITION = os.environ.get("OSTREL_EDITION", "belmora")
COM_ENTRY = 22  # COM numbers of this file; other tests of Wine use others
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"


class PackageVersion(unittest.TestCase):
    def test_program_versions_become_package_versions(self):
        # Windows Installer compares three fields: the commit count must be one of them, or two
        # builds of one release would look the same and neither would replace the other.
        for program, expected in [("0.1.0+337.db7628e", "0.1.337"),
                                  ("0.1.0+337.db7628e.dirty", "0.1.337"),
                                  ("0.2.0+5.abc1234", "0.2.5"),
                                  ("v1.2.0+65535.abc1234", "1.2.65535"),
                                  ("0.1.0", "0.1.0"),  # not built from a checkout
                                  ("0.1.4+1a2b3c4", "0.1.4")]:  # a hash alone is no count
            self.assertEqual(package.msi_version(program), expected, program)
        for program in ["0.1.0+65536.abc1234", "256.0.0", "0.256.0", "0.1", "", "0.1.0-5-gabc"]:
            with self.assertRaises(package.Error, msg=program):
                package.msi_version(program)


def vendor_table():
    with open(os.path.join(ROOT, "configs", EDITION, "conf", "app.toml"), "rb") as f:
        settings = tomllib.load(f)
    return settings["vendor"], settings["path"]["windows"]


def msi_table(msi, table):
    """The rows of one table of a package, as lists of texts."""
    r = subprocess.run(["msiinfo", "export", msi, table], capture_output=True, text=True,
                       check=True)
    return [line.split("\t") for line in r.stdout.splitlines()[3:]]


class WindowsPackage(unittest.TestCase):
    def setUp(self):
        if WINE is None:
            self.skipTest("OSTREL_WINE_RUN is not set: these runs are for the Windows program")
        self.started = time.monotonic()
        # The site's settings put the local API on a port of its own, so that this test runs
        # beside the other Wine scenarios, which serve the fixed one.
        self.api_port = free_port()
        self.vendor, self.paths = vendor_table()
        self.name = self.vendor["productName"]
        self.prefix = os.environ["OSTREL_MSI_PREFIX"]
        self.wine = Wine(WINE.run, self.prefix, WINE.dosdevice)
        self.fresh_prefix()
        set_up_wine_scenario(self, COM_ENTRY, self.wine, local_api=False)
        drive = os.path.join(self.prefix, "drive_c")
        self.program_dir = os.path.join(drive, "Program Files", self.vendor["vendorMainFolder"],
                                        self.vendor["vendorInstallDir"])
        self.data_dir = os.path.join(drive, "ProgramData", self.vendor["vendorMainFolder"],
                                     self.vendor["vendorInstallDir"])

    def fresh_prefix(self):
        """A new prefix, so nothing installed before counts; its server (and with it the
        services it runs) ends with the test."""
        subprocess.run([WINE.run, self.prefix, "--stop"], check=True)
        shutil.rmtree(self.prefix, ignore_errors=True)
        subprocess.run([WINE.run, self.prefix, "--boot"], check=True, timeout=300)
        self.addCleanup(lambda: os.environ.get("OSTREL_KEEP") or
                        shutil.rmtree(self.prefix, ignore_errors=True))
        self.addCleanup(subprocess.run, [WINE.run, self.prefix, "--stop"])

    def build(self, version, exe=None):
        """A package of the built program (or of exe) under another version; its path."""
        r = subprocess.run([sys.executable, MSI_TOOL, "--exe", exe or os.environ["OSTREL_BIN"],
                            "--version", version, "--edition", EDITION, "--out", self.dir],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        msi = r.stdout.strip()
        self.assertEqual(msi, os.path.join(self.dir, f"{self.name}-{version}.msi"))
        return msi

    def msiexec(self, *args):
        r = self.wine.call("msiexec", *args, "/qn", timeout=180)
        return r.returncode

    def products(self):
        """{product code: name} as the list of installed programs shows them."""
        r = self.wine.call("uninstaller", "--list")
        return dict(line.split("|||", 1) for line in r.stdout.splitlines() if "|||" in line)

    def product_code(self, msi):
        return dict(msi_table(msi, "Property"))["ProductCode"]

    def service_pids(self):
        return prefix_processes("ostrel.exe", self.wine)

    def config_file(self):
        return os.path.join(self.data_dir, "config", "app.toml")

    def service_log(self):
        log = os.path.join(self.data_dir, "log", f"service.{datetime.date.today():%Y-%m-%d}.log")
        if not os.path.exists(log):
            return "(no log)"
        with open(log, encoding="utf-8") as f:
            return f.read()

    def ping(self):
        """The status of a ping to the local API, or None when nothing answers."""
        try:
            return api("GET", "/api/status/ping", base=self.api_base())[0]
        except OSError:
            return None

    def api_base(self):
        return f"http://127.0.0.1:{self.api_port}"

    def api_settings(self):
        return f"[api]\nport = {self.api_port}\n"

    def wait_serving(self):
        self.assertTrue(wait_until(lambda: self.ping() == 200, 60, 0.5),
                        "no answer to ping; the service's log:\n" + self.service_log())

    def test_install_upgrade_remove(self):
        first = self.build("0.1.0+41.first")
        # The upgrade's program differs from the first's, so that its file is seen replaced.
        newer_exe = os.path.join(self.dir, "Ostrel.exe")
        shutil.copyfile(os.environ["OSTREL_BIN"], newer_exe)
        with open(newer_exe, "ab") as f:
            f.write(b"\0the upgrade's copy\0")
        newer = self.build("0.1.0+42.newer", newer_exe)
        rebuilt = self.build("0.1.0+42.rebuilt")  # the same package version, built again
        self.check_folder_lists(first)

        # The site's settings staged before the install, as a fleet's deployment does.
        os.makedirs(os.path.dirname(self.config_file()))
        with open(self.config_file(), "w") as f:
            f.write(self.api_settings())
        self.assertEqual(self.msiexec("/i", self.wine.path(first)), 0)
        # Nothing but the program under Program Files: its debug file stays out of the package.
        self.assertEqual(os.listdir(self.program_dir), ["Ostrel.exe"])
        self.assertTrue(same_file(os.path.join(self.program_dir, "Ostrel.exe"),
                                  os.environ["OSTREL_BIN"]))
        for role in ("config", "sslCert", "sslKey", "log", "data"):
            self.assertTrue(os.path.isdir(self.host_path(self.paths[role])), role)
        image = check_registration(self, self.wine, self.name, self.vendor["productDisplayName"],
                                   self.vendor["productDescription"])
        # Windows Installer quotes the program's path, which has a space; Wine's writes it bare
        # (Wine's service manager still finds the program).
        self.assertEqual(image.replace('"', ""), "C:\\Program Files\\"
                         f"{self.vendor['vendorMainFolder']}\\{self.vendor['vendorInstallDir']}"
                         "\\Ostrel.exe run")
        self.assertEqual(set(self.products()), {self.product_code(first)})
        self.assertTrue(wait_until(lambda: service_state(self.wine, self.name) == RUNNING, 30))

        # The operator's settings in the configuration folder, taken at a restart.
        with open(self.config_file(), "w") as f:
            f.write(self.api_settings() +
                    f"[server]\nip = '127.0.0.1'\nport = {self.sim.port}\n"
                    "[log]\nmode = ['file']\nlevel = 'Info'\n[log.file]\nfile_name = 'service.log'\n"
                    f"[readers]\nports = ['{self.entry.name}']\n"
                    f"entry = {json.dumps(self.entry.identity)}\n")
        self.restart_service()
        self.wait_serving()
        # An address stored through the local API, into the same file.
        other = EventsServer(self.dir, "other", allow=["ALLOWED-1"])
        self.addCleanup(other.stop)
        status, _, body = api("POST", "/api/config/network",
                              json.dumps({"ip": "127.0.0.1", "port": other.port}),
                              base=self.api_base())
        self.assertEqual((status, body), (200, "{}\n"))
        with open(self.config_file()) as f:
            settings = f.read()
        self.assertIn(f"port = {other.port}\n", settings)
        before = self.service_pids()

        self.assertEqual(self.msiexec("/i", self.wine.path(newer)), 0)
        self.assertEqual(set(self.products()), {self.product_code(newer)})
        self.assertEqual(reg_query(self.wine, UNINSTALL + self.product_code(newer))
                         .get("DisplayVersion"), ("REG_SZ", "0.1.42"))
        self.assertTrue(same_file(os.path.join(self.program_dir, "Ostrel.exe"), newer_exe))
        check_registration(self, self.wine, self.name, self.vendor["productDisplayName"],
                           self.vendor["productDescription"])
        # The service runs again, a new process of the new program, with the settings it had.
        self.wait_serving()
        self.assertTrue(self.service_pids())
        self.assertFalse(set(before) & set(self.service_pids()))
        with open(self.config_file()) as f:
            self.assertEqual(f.read(), settings)
        heartbeats = len(other.requests("/api/v1/events/status"))
        self.assertTrue(wait_until(
            lambda: len(other.requests("/api/v1/events/status")) > heartbeats, 30, 0.5),
            "no heartbeat to the stored address; the service's log:\n" + self.service_log())

        # A package of the same version built again replaces it rather than joining it.
        self.assertEqual(self.msiexec("/i", self.wine.path(rebuilt)), 0)
        self.assertEqual(set(self.products()), {self.product_code(rebuilt)})
        self.assertTrue(same_file(os.path.join(self.program_dir, "Ostrel.exe"),
                                  os.environ["OSTREL_BIN"]))
        # An older package refuses to install over a newer one: 1603, a fatal error (of which a
        # Linux exit status keeps the low byte).
        self.assertEqual(self.msiexec("/i", self.wine.path(first)), 1603 & 0xFF)
        self.assertEqual(set(self.products()), {self.product_code(rebuilt)})
        self.wait_serving()

        self.assertEqual(self.msiexec("/x", self.wine.path(rebuilt)), 0)
        self.assertEqual(self.products(), {})
        self.assertIsNone(reg_query(self.wine, SERVICES + self.name))
        self.assertIsNone(reg_query(self.wine, EVENT_SOURCES + self.name))
        # Windows Installer also removes the emptied maker's folder; Wine's leaves it.
        self.assertFalse(os.path.exists(self.program_dir))
        self.assertTrue(wait_until(lambda: not self.service_pids(), 30, 0.5), self.service_pids())
        self.assertTrue(wait_until(lambda: self.ping() is None, 10, 0.5))
        # Settings, keys, logs and data stay for a later install.
        for role in ("config", "sslCert", "sslKey", "log", "data"):
            self.assertTrue(os.path.isdir(self.host_path(self.paths[role])), role)
        with open(self.config_file()) as f:
            self.assertEqual(f.read(), settings)
        print(f"install, upgrade and removal took {time.monotonic() - self.started:.0f} s",
              file=sys.stderr)

    def check_folder_lists(self, msi):
        """The access lists the package sets on the folders it makes: SYSTEM and Administrators
        alone, but for Users' read access to settings and certificates kept apart from keys.
        Wine's msiexec does not apply them (it has no MsiLockPermissionsEx): on Wine the program
        itself has to make its folders safe."""
        directories = {row[0]: row[2] for row in msi_table(msi, "Directory")}
        locks = {directories[row[1]]: row[3] for row in msi_table(msi, "MsiLockPermissionsEx")
                 if row[2] == "CreateFolder"}
        folder = lambda role: self.paths[role].rstrip("/").rsplit("/", 1)[1]
        keys = folder("sslKey")
        readable = {self.vendor["vendorInstallDir"]: True, folder("config"): True,
                    folder("sslCert"): folder("sslCert") != keys, keys: False,
                    folder("log"): False, folder("data"): False}
        self.assertEqual(set(locks), set(readable))
        for name, users in readable.items():
            sddl = locks[name]
            self.assertTrue(sddl.startswith("O:SYG:SYD:PAI"), f"{name}: {sddl}")  # protected
            self.assertIn("(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", sddl, name)
            self.assertEqual("BU" in sddl, users, f"{name}: {sddl}")

    def restart_service(self):
        self.wine.call("sc", "stop", self.name)
        self.assertTrue(wait_until(lambda: service_state(self.wine, self.name) == STOPPED, 30, 0.5),
                        service_state(self.wine, self.name))
        r = self.wine.call("sc", "start", self.name)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def host_path(self, windows):
        """Where a c:/ folder of the prefix is on this machine."""
        self.assertTrue(windows.lower().startswith("c:/"), windows)
        return os.path.join(self.prefix, "drive_c", windows[3:])


def same_file(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


if __name__ == "__main__":
    unittest.main()
