"""The command line, configuration layers and logging set-up, seen from outside the program."""

import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ["OSTREL_BIN"]


class Program(unittest.TestCase):
    """Each test runs in its own temporary working folder; its --config moves every folder there."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel_e2e_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def write(self, rel, text):
        with open(self.path(rel), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(rel)

    def config(self, extra="", name="custom.toml", log_table="[log]\nmode = ['file']\nlevel = 'Error'\n"):
        """A --config file with every folder inside the test folder, then the given tables."""
        text = (
            "[path.linux]\n"
            f"config = '{self.path('etc')}'\n"
            f"sslCert = '{self.path('ssl/certs')}'\n"
            f"sslKey = '{self.path('ssl/private')}'\n"
            f"log = '{self.path('log')}'\n"
            f"data = '{self.path('data')}'\n"
            "[log.file]\nfile_name = 'error.log'\n"
            + log_table
            + extra
        )
        return self.write(name, text)

    def run_bin(self, *args):
        return subprocess.run(
            [BIN, *args], cwd=self.dir, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL
        )

    def log_entries(self, name="error.log"):
        stem, dot, ext = name.rpartition(".")
        file = f"{stem}.{datetime.date.today():%Y-%m-%d}.{ext}" if dot else f"{name}.{datetime.date.today():%Y-%m-%d}"
        p = self.path(os.path.join("log", file))
        if not os.path.exists(p):
            return []
        with open(p, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def folders_made(self):
        return [d for d in ("etc", "ssl/certs", "ssl/private", "log", "data") if os.path.isdir(self.path(d))]


class HelpAndParsing(Program):
    def test_root_help(self):
        r = self.run_bin()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Controller for access control", r.stdout)
        for name in ("completion", "help", "run", "service", "version", "--version"):
            self.assertIn(name, r.stdout)
        self.assertEqual(r.stderr, "")
        self.assertEqual(os.listdir(self.dir), [])

    def test_version(self):
        want = re.compile(r"Ostrel (\S+)( \(([0-9a-zA-Z.~+-]+)\))? (\S+) (\S+)\n")
        checkout = os.path.exists(os.path.join(os.environ["OSTREL_SOURCE_DIR"], ".git"))
        # Neither needs the settings: a broken --config is no obstacle and no folder is made.
        bad = self.write("bad.toml", "[path.linux\n")
        for args in (["version"], ["--version"], ["-t", "--version"], ["version", "-c", bad]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                m = want.fullmatch(r.stdout)
                self.assertIsNotNone(m, r.stdout)
                self.assertEqual(m.group(1), os.environ["OSTREL_EXPECT_VERSION"])
                self.assertEqual(m.group(2) is not None, checkout, r.stdout)
                self.assertEqual(m.group(4), os.environ["OSTREL_EXPECT_EDITION"])
                self.assertEqual(m.group(5), os.environ["OSTREL_EXPECT_BUILD_TYPE"])
                self.assertEqual(self.folders_made(), [])

    def test_help_flag_skips_the_hook(self):
        cfg = self.config()
        for args in (["run", "-h", "--config", cfg], ["--help", "service", "install", "-c", cfg]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Usage: Controller " + " ".join(a for a in args if a.isalpha()), r.stdout)
                self.assertEqual(self.folders_made(), [])

    def test_commands_with_an_action_run_the_hook(self):
        cases = [
            (["service"], "Service Command allows you to install and control the service in this executable.\n"
             "You may need to run this command with administravive privileges."),
            (["s", "-t", "-l", "Info"], "Service Command allows you"),
            (["svc", "-t=false"], "Service Command allows you"),
            (["service", "run"], "Service Command allows you"),  # a positional, not the top-level run
            (["help", "run"], "Run the program from command line."),
            (["help"], "Controller for access control"),
            (["completion", "bash"], "complete -o default -F"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.path("etc"), ignore_errors=True)
                r = self.run_bin(*args, "--config", self.config())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(out, r.stdout)
                self.assertIn("etc", self.folders_made())

    def test_every_folder_is_created(self):
        r = self.run_bin("service", "-t", "-l", "Info", "--config", self.config())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(self.folders_made()), sorted(["etc", "ssl/certs", "ssl/private", "log", "data"]))

    def test_unknown_command(self):
        r = self.run_bin("bogus")
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[0], 'Error: unknown command "bogus" for "Controller"')
        self.assertEqual(lines[1], "Run 'Controller --help' for usage.")
        self.assertIn('error="unknown command \\"bogus\\" for \\"Controller\\""', r.stderr)
        self.assertEqual(r.stdout, "")

    def test_unknown_command_is_quoted_with_escapes(self):
        for word, quoted in [('a"b', '"a\\"b"'), ("x\ty", '"x\\ty"'), ("caf\u00e9", '"caf\u00e9"')]:
            r = self.run_bin(word)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.splitlines()[0],
                             'Error: unknown command %s for "Controller"' % quoted)

    def test_unknown_command_with_a_suggestion(self):
        r = self.run_bin("serivce")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith('Error: unknown command "serivce" for "Controller"\n\n'
                                            "Did you mean this?\n\tservice\n\nRun 'Controller --help' for usage.\n"),
                        r.stderr)

    def test_flag_errors(self):
        cases = [
            (["run", "--bogus"], "unknown flag: --bogus", "run"),
            (["service", "stop", "--bogus=1"], "unknown flag: --bogus", "service stop"),
            (["run", "-x"], "unknown shorthand flag: 'x' in -x", "run"),
            (["run", "-tx"], "unknown shorthand flag: 'x' in -tx", "run"),
            (["run", "-c"], "flag needs an argument: 'c' in -c", "run"),
            (["run", "--level"], "flag needs an argument: --level", "run"),
            (["run", "-t=maybe"], 'invalid argument "maybe" for "-t, --terminal" flag: '
             'strconv.ParseBool: parsing "maybe": invalid syntax', "run"),
            (["--terminal=yes", "service"], 'invalid argument "yes" for "-t, --terminal" flag: '
             'strconv.ParseBool: parsing "yes": invalid syntax', "service"),
        ]
        for args, text, command in cases:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 1)
                lines = r.stderr.splitlines()
                self.assertEqual(lines[0], "Error: " + text)
                # The usage follows at once: no description of the command in between.
                self.assertTrue(lines[1].startswith("Usage: Controller " + command), r.stderr)
                self.assertEqual(self.folders_made(), [])

    def test_missing_config_is_fatal(self):
        missing = self.path("missing.toml")
        r = self.run_bin("run", "--config", missing)
        self.assertEqual(r.returncode, 255)
        self.assertIn(" FTL ", r.stderr)
        want = ("initConfig.NewContext error: loadConfig error: cannot load config: open "
                + missing + ": no such file or directory")
        self.assertIn('error="' + want + '"', r.stderr)
        self.assertNotIn("not available", r.stderr)

    def test_bad_config_files(self):
        os.mkdir(self.path("folder"))
        cases = [
            (self.path("folder"), "cannot load config: read " + self.path("folder") + ": is a directory"),
            (self.write("bad.yaml", "[log\n"), "cannot load config: While parsing config: "),
            (self.write("shape.toml", "[path.linux]\ndata = ['x']\n"),
             "cannot config custom paths: cannot unmarshal: 'path.linux.data' expected a text, got list"),
        ]
        for cfg, text in cases:
            with self.subTest(cfg=cfg):
                r = self.run_bin("service", "--config", cfg)
                self.assertEqual(r.returncode, 255)
                self.assertIn('error="initConfig.NewContext error: loadConfig error: ' + text, r.stderr)

    def test_yaml_named_config_is_toml(self):
        cfg = self.config(name="custom.yaml")
        r = self.run_bin("service", "--config", cfg)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("etc", self.folders_made())


# A vendor table of the wrong shape fails after the logging set-up, so the fatal entry shows where
# the configured outputs write.
BROKEN_VENDOR = "[vendor]\nproductName = [1]\n"
VENDOR_ERROR = ("initConfig.NewContext error: cannot unmarshal vendor: "
                "'vendor.productname' expected a text, got list")


class Logging(Program):
    def test_layer_precedence_and_key_case(self):
        cases = [
            ("embedded defaults", None, "", "error.log"),
            ("working folder over defaults", "[log.file]\nfile_name = 'cwd.log'\n", "", "cwd.log"),
            ("--config over working folder", "[log.file]\nfile_name = 'cwd.log'\n",
             "[log.file]\nfile_name = 'cli.log'\n", "cli.log"),
            ("keys in any case", None, "[LOG.File]\nFILE_NAME = 'upper.log'\n", "upper.log"),
            ("file name without a dot", None, "[Log.file]\nFile_Name = 'trace'\n", "trace"),
        ]
        for name, cwd_file, extra, log_name in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("log"), ignore_errors=True)
                if cwd_file is not None:
                    self.write("app.toml", BROKEN_VENDOR + cwd_file)
                elif os.path.exists(self.path("app.toml")):
                    os.remove(self.path("app.toml"))
                # The working-folder file cannot override what --config sets, so the log table of
                # --config leaves file_name alone here.
                cfg = self.write("custom.toml", (
                    "[path.linux]\n"
                    f"config = '{self.path('etc')}'\nsslCert = '{self.path('s')}'\nsslKey = '{self.path('s')}'\n"
                    f"log = '{self.path('log')}'\ndata = '{self.path('data')}'\n"
                    "[log]\nmode = ['file']\nlevel = 'Error'\n" + BROKEN_VENDOR + extra))
                r = self.run_bin("service", "--config", cfg)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, "")
                entries = self.log_entries(log_name)
                self.assertEqual(len(entries), 1, os.listdir(self.path("log")))
                self.assertEqual(entries[0]["level"], "fatal")
                self.assertEqual(entries[0]["error"], VENDOR_ERROR)

    def test_terminal_and_level_flags(self):
        cases = [
            ("file only", [], ["file"], 1, 0),
            ("-t -l Info: file and console", ["-t", "-l", "Info"], ["file"], 1, 1),
            ("file and console with -t: console twice", ["-t"], ["file", "console"], 1, 2),
            ("-t=false", ["-t=false"], ["file"], 1, 0),
            ("Warning is warn", ["-l", "Warning"], ["file"], 1, 0),
        ]
        for name, flags, mode, in_file, on_console in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("log"), ignore_errors=True)
                cfg = self.config(BROKEN_VENDOR, log_table=f"[log]\nmode = {json.dumps(mode)}\nlevel = 'Error'\n")
                r = self.run_bin("service", *flags, "--config", cfg)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(len(self.log_entries()), in_file)
                ftl = [l for l in r.stderr.splitlines() if " FTL " in l]
                self.assertEqual(len(ftl), on_console, r.stderr)
                for line in ftl:
                    self.assertIn('error="' + VENDOR_ERROR + '"', line)

    def test_empty_mode_keeps_the_startup_logger(self):
        cfg = self.config(BROKEN_VENDOR, log_table="[log]\nmode = []\nlevel = 'Trace'\n")
        r = self.run_bin("service", "-l", "Debug", "--config", cfg)
        self.assertEqual(r.returncode, 255)
        self.assertIn('error="' + VENDOR_ERROR + '"', r.stderr)
        self.assertEqual(self.log_entries(), [])

    def test_unknown_mode(self):
        cfg = self.config(log_table="[log]\nmode = ['file', 'syslog']\nlevel = 'Error'\n")
        r = self.run_bin("service", "--config", cfg)
        self.assertEqual(r.returncode, 255)
        self.assertIn('error="initConfig.NewContext error: setLogger error: log mode syslog, does not exist"',
                      r.stderr)
        self.assertEqual(r.stdout, "")

    def test_unknown_level_word_silences_the_outputs(self):
        # The configuration is sound, so the action runs; nothing may reach the outputs, and the
        # file output, never written, makes no file.
        cfg = self.config(log_table="[log]\nmode = ['file', 'console']\nlevel = 'Error'\n")
        r = self.run_bin("service", "-t", "-l", "Warnings", "--config", cfg)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Service Command allows you", r.stdout)
        self.assertEqual(r.stderr, "")
        self.assertEqual(os.listdir(self.path("log")), [])


class WithoutRootRights(Program):
    """A user who may not write /etc runs the program once a --config file moves every folder."""

    def test_moved_folders_need_no_rights_on_the_system_ones(self):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("setpriv"):
            self.skipTest("needs root, unshare and setpriv to stage a user without rights")
        os.chmod(self.dir, 0o777)
        cfg = self.config()
        os.chmod(cfg, 0o644)
        # An /etc of its own, empty and closed to others, so that no earlier run's folders help.
        script = (
            "mount -t tmpfs -o mode=755 none /etc || exit 77\n"
            'as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }\n'
            'as_nobody "$0" help -c "$1" >/dev/null; echo "moved=$?"\n'
            'as_nobody "$0" help 2>&1 >/dev/null | grep -o "cannot config internal paths: .*denied"\n'
            'as_nobody "$0" help >/dev/null 2>&1; echo "default=$?"\n'
        )
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, BIN, cfg], cwd=self.dir,
                           capture_output=True, text=True, timeout=60)
        if r.returncode == 77:
            self.skipTest("no mount namespace here: " + r.stderr)
        self.assertEqual(
            r.stdout.splitlines(),
            ["moved=0",
             "cannot config internal paths: can't create path: mkdir /etc/Fenwa: permission denied",
             "default=255"],
            r.stderr,
        )
        self.assertEqual(self.folders_made(), ["etc", "ssl/certs", "ssl/private", "log", "data"])


if __name__ == "__main__":
    unittest.main()
