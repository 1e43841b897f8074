"""The service commands against a scratch unit folder and a systemctl stand-in that records its calls."""

import os
import shlex
import shutil
import subprocess
import tempfile
import tomllib
import unittest

from cli_test import Program

# Exits with the status named for its first argument in FAIL_<word> (default 0), after recording the
# call; "is-active" answers "inactive" so that a stop is seen through at once.
SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
word=$(echo "$1" | tr '-' '_')
eval "code=\\${FAIL_$word:-0}"
if [ "$code" != 0 ]; then
  echo "Failed to $1 $2: Unit $2 not loaded." >&2
  exit "$code"
fi
if [ "$1" = is-active ]; then echo inactive; exit 3; fi
exit 0
"""

NAME = "tilo"
UNIT = NAME + ".service"


class Service(Program):
    def setUp(self):
        super().setUp()
        os.makedirs(self.path("units"))
        os.makedirs(self.path("runtime"))
        self.systemctl = self.write("systemctl", SYSTEMCTL)
        os.chmod(self.systemctl, 0o755)
        self.cfg = self.config(log_table="[log]\nmode = ['file']\nlevel = 'Info'\n")
        self.env = {
            k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "NOTIFY_SOCKET")
        }
        self.env.update(
            OSTREL_SYSTEMD_UNIT_DIR=self.path("units"),
            OSTREL_SYSTEMCTL=self.systemctl,
            OSTREL_SYSTEMD_RUNTIME=self.path("runtime"),
            SYSTEMCTL_LOG=self.path("systemctl.log"),
        )

    def svc(self, *args, **env):
        e = dict(self.env, **env)
        return subprocess.run(
            [os.environ["OSTREL_BIN"], "service", *args],
            cwd=self.dir, env=e, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
        )

    def calls(self):
        if not os.path.exists(self.path("systemctl.log")):
            return []
        with open(self.path("systemctl.log")) as f:
            return [line.rstrip("\n") for line in f]

    def messages(self):
        return [e.get("message", "") for e in self.log_entries()]

    def fatal_errors(self):
        return [e["error"] for e in self.log_entries() if e.get("level") == "fatal"]

    def unit(self):
        with open(self.path("units/" + UNIT)) as f:
            return f.read()

    def exec_start(self):
        line = next(l for l in self.unit().splitlines() if l.startswith("ExecStart="))
        return shlex.split(line[len("ExecStart="):])

    def test_install_writes_the_unit_with_the_flags_given(self):
        cases = [
            (["-l", "Info", "-t", "-c", "custom.toml"],
             ["run", "--config=custom.toml", "--level=Info", "--terminal=true"]),
            (["a", "b", "-c", "custom.toml", "-l", "Info"],
             ["run", "a", "b", "--config=custom.toml", "--level=Info"]),
            (["--terminal=false", "-c", "custom.toml", "-l", "Info", "x y"],
             ["run", "x y", "--config=custom.toml", "--level=Info", "--terminal=false"]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.path("units"))
                os.makedirs(self.path("units"))
                open(self.path("systemctl.log"), "w").close()
                r = self.svc("install", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                argv = self.exec_start()
                self.assertEqual(os.path.realpath(argv[0]), os.path.realpath(os.environ["OSTREL_BIN"]))
                self.assertEqual(argv[1:], want)
                self.assertIn("WorkingDirectory=" + self.dir + "\n", self.unit())
                self.assertIn("WantedBy=multi-user.target", self.unit())
                self.assertIn("Restart=on-failure", self.unit())
                # The folders of the loaded settings, and no account that this system lacks.
                self.assertIn('ReadWritePaths="%s" "%s" "%s"\n'
                              % (self.path("etc"), self.path("log"), self.path("data")), self.unit())
                self.assertNotIn("User=", self.unit())
                self.assertEqual(self.calls(), ["daemon-reload", "enable " + UNIT])
                self.assertIn("service 'tilo' successfully installed", self.messages())

    def test_install_gives_relative_folders_in_full(self):
        # The unit's working folder is the install's: the relative folders lie below it.
        cfg = self.write("relative.toml", "[path.linux]\nconfig = 'etc'\nsslCert = 'ssl/certs'\n"
                         "sslKey = 'ssl/private'\nlog = './log/'\ndata = 'data'\n"
                         "[log]\nmode = ['file']\nlevel = 'Info'\n")
        r = self.svc("install", "-c", cfg)
        self.assertEqual(r.returncode, 0, r.stderr)
        line = next(l for l in self.unit().splitlines() if l.startswith("ReadWritePaths="))
        self.assertEqual(shlex.split(line[len("ReadWritePaths="):]),
                         [self.path("etc"), self.path("log") + "/", self.path("data")])

    def test_install_lets_in_the_gpio_chips_for_the_gpiod_driver(self):
        # Only the gpiod driver opens GPIO chips; the unit keeps them closed otherwise.
        cases = [("", False), ("[pins]\ndriver = 'log'\n", False),
                 ("[pins]\ndriver = 'modbus'\n", False), ("[pins]\ndriver = 'gpiod'\n", True)]
        for table, allowed in cases:
            with self.subTest(table=table):
                shutil.rmtree(self.path("units"))
                os.makedirs(self.path("units"))
                cfg = self.config(table, name="pins.toml",
                                  log_table="[log]\nmode = ['file']\nlevel = 'Info'\n")
                r = self.svc("install", "-c", cfg)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual("DeviceAllow=char-gpiochip rw" in self.unit().splitlines(),
                                 allowed)

    def test_install_twice_fails(self):
        self.assertEqual(self.svc("install", "-c", "custom.toml").returncode, 0)
        r = self.svc("install", "-c", "custom.toml")
        self.assertEqual(r.returncode, 255)
        self.assertEqual(self.fatal_errors(), ["service tilo already exists"])

    def test_install_without_rights_on_the_unit_folder(self):
        os.chmod(self.path("units"), 0o555)
        prefix = []
        if os.geteuid() == 0:
            # Root ignores folder permissions: install as nobody, who may write the logs only.
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is needed to drop root rights")
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
            for root, dirs, files in os.walk(self.dir):
                for name in dirs + files:
                    if os.path.join(root, name) != self.path("units"):
                        os.chmod(os.path.join(root, name), 0o777)
            os.chmod(self.dir, 0o777)
        r = subprocess.run(
            prefix + [os.environ["OSTREL_BIN"], "service", "install", "-c", "custom.toml"],
            cwd=self.dir, env=self.env, capture_output=True, text=True, timeout=60,
            stdin=subprocess.DEVNULL,
        )
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(
            self.fatal_errors(), ["open " + self.path("units/" + UNIT) + ": Permission denied"]
        )
        self.assertEqual(self.calls(), [])

    def test_generated_unit_passes_systemd_verification(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # The settings come from ./app.toml, so that the command line is the one an installer types.
        os.rename(self.cfg, self.path("app.toml"))
        r = self.svc("install", "-l", "Info", "-t")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.exec_start()[1:], ["run", "--level=Info", "--terminal=true"])
        v = subprocess.run(
            ["systemd-analyze", "verify", "--man=no", self.path("units/" + UNIT)],
            capture_output=True, text=True, timeout=60,
        )
        # Only complaints about this unit count; the host may lack other units.
        own = [l for l in v.stderr.splitlines() if UNIT in l]
        self.assertEqual(own, [], v.stderr)

    def test_remove(self):
        self.assertEqual(self.svc("install", "-c", "custom.toml").returncode, 0)
        open(self.path("systemctl.log"), "w").close()
        # Not running: the stop fails and is not looked at.
        r = self.svc("remove", "-c", "custom.toml", FAIL_stop="5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.path("units/" + UNIT)))
        self.assertEqual(self.calls(), ["stop " + UNIT, "disable " + UNIT, "daemon-reload"])
        self.assertIn("service successfully removed", self.messages())

        r = self.svc("remove", "-c", "custom.toml")
        self.assertEqual(r.returncode, 255)
        self.assertEqual(self.fatal_errors(), ["service tilo is not installed"])

    def test_start_stop_restart(self):
        cases = [
            # (command, failing systemctl word, status, systemctl calls, messages or fatal error)
            ("start", None, 0, ["start " + UNIT], ["start signal sent to service"]),
            ("start", "start", 255, ["start " + UNIT],
             ("start service error: ", "start " + UNIT)),
            ("stop", None, 0, ["stop " + UNIT, "is-active " + UNIT], ["stop signal sent to service"]),
            ("restart", None, 0, ["stop " + UNIT, "is-active " + UNIT, "start " + UNIT],
             ["stopping service...", "service stopped", "starting service...", "service started"]),
            ("restart", "stop", 255, ["stop " + UNIT], ("stop service error: ", "stop " + UNIT)),
            ("restart", "start", 255, ["stop " + UNIT, "is-active " + UNIT, "start " + UNIT],
             ("start service error: ", "start " + UNIT)),
        ]
        for command, failing, status, calls, want in cases:
            with self.subTest(command=command, failing=failing):
                for f in ("systemctl.log",):
                    open(self.path(f), "w").close()
                for f in os.listdir(self.path("log")) if os.path.isdir(self.path("log")) else []:
                    os.remove(self.path("log/" + f))
                env = {"FAIL_" + failing: "4"} if failing else {}
                r = self.svc(command, "-c", "custom.toml", **env)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(self.calls(), calls)
                if status == 0:
                    self.assertEqual([m for m in self.messages() if m in want], want)
                else:
                    errors = self.fatal_errors()
                    self.assertEqual(len(errors), 1, self.log_entries())
                    prefix, call = want
                    self.assertTrue(errors[0].startswith(prefix + self.systemctl + " " + call), errors[0])
                    self.assertIn("Unit tilo.service not loaded.", errors[0])

    def test_stop_under_the_service_manager_does_nothing(self):
        r = self.svc("stop", "-c", "custom.toml", INVOCATION_ID="0123")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.calls(), [])
        self.assertNotIn("stop signal sent to service", self.messages())

    def test_without_a_service_system(self):
        for command in ("install", "remove", "start", "stop", "restart"):
            with self.subTest(command=command):
                for f in os.listdir(self.path("log")) if os.path.isdir(self.path("log")) else []:
                    os.remove(self.path("log/" + f))
                r = self.svc(command, "-c", "custom.toml", OSTREL_SYSTEMD_RUNTIME=self.path("none"))
                self.assertEqual(r.returncode, 255)
                self.assertEqual(self.fatal_errors(), ["getService New err: No service system detected. "])
                self.assertEqual(self.calls(), [])


class PackagedUnit(unittest.TestCase):
    """The unit the package carries, as the build tool prints it."""

    def gen(self, *args):
        return subprocess.run([os.environ["OSTREL_UNIT_GEN"], *args], capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)

    def test_unit_for_the_package(self):
        r = self.gen("--executable", os.environ["OSTREL_BIN"], "--user", "ostrel")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        with open(os.environ["OSTREL_EDITION_CONFIG"], "rb") as f:
            edition = tomllib.load(f)
        folders = edition["path"]["linux"]
        self.assertIn("ReadWritePaths=" + " ".join(
            '"%s"' % folders[k] for k in ("config", "log", "data")), lines)
        for want in ("Type=notify", "Restart=on-failure", "WatchdogSec=30s", "User=ostrel",
                     "Group=ostrel", "SupplementaryGroups=dialout", "WantedBy=multi-user.target"):
            self.assertIn(want, lines)
        # The GPIO chips only for the gpiod driver, which the package cannot know of.
        self.assertNotIn("DeviceAllow=char-gpiochip rw", lines)
        self.assertEqual(next(l for l in lines if l.startswith("ExecStart=")),
                         'ExecStart="%s" "run"' % os.environ["OSTREL_BIN"])
        self.assertNotIn("WorkingDirectory", r.stdout)
        if not shutil.which("systemd-analyze"):
            return
        d = tempfile.mkdtemp(prefix="ostrel_unit_")
        self.addCleanup(shutil.rmtree, d, True)
        unit = os.path.join(d, edition["vendor"]["productName"] + ".service")
        with open(unit, "w") as f:
            f.write(r.stdout)
        v = subprocess.run(["systemd-analyze", "verify", "--man=no", unit],
                           capture_output=True, text=True, timeout=60)
        own = [l for l in v.stderr.splitlines() if os.path.basename(unit) in l]
        self.assertEqual(own, [], v.stderr)

    def test_without_user_runs_as_root(self):
        r = self.gen("--executable", "/usr/bin/Ostrel")
        self.assertEqual(r.returncode, 0, r.stderr)
        for absent in ("User=", "Group=", "SupplementaryGroups="):
            self.assertNotIn(absent, r.stdout)

    def test_usage_errors(self):
        for args in ([], ["--user", "ostrel"], ["--executable"], ["--executable", "Ostrel"],
                     ["--executable", "/usr/bin/Ostrel", "--group", "x"]):
            with self.subTest(args=args):
                r = self.gen(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertIn("usage: unit_gen", r.stderr)


if __name__ == "__main__":
    unittest.main()
