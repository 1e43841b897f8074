"""The configuration check and the merged settings, through the built program with real files."""

import os
import re
import tomllib
import unittest

from cli_test import Program

FOLDERS = ("etc", "ssl/certs", "ssl/private", "log", "data")


class ConfigCheck(Program):
    def line_of(self, path, needle):
        """The last line that holds needle: the case's own tables come after the helper's."""
        with open(path, encoding="utf-8") as f:
            found = [n for n, text in enumerate(f, 1) if needle in text]
        self.assertTrue(found, f"{needle!r} not in {path}")
        return found[-1]

    def test_layers_and_findings(self):
        """Each case writes the three custom files (None: absent) and checks the lines and status."""
        cases = [
            # name, config-folder file, working-folder file, --config extra, status, lines wanted; status 1:
            # run would not start, 2: it starts but passes over or replaces something
            ("clean set-up", None, None, "[server]\nip = '10.0.0.7'\nport = 8080\n", 0,
             ["layer config folder: missing {etc}/app.toml", "layer working folder: missing {dir}/app.toml",
              "layer --config: read {cfg}", "start: ok", "settings server: ip=10.0.0.7 port=8080"]),
            ("clean, keys in any case and loose types", "[LOG]\nLevel = 'Info'\n", "[Server]\nPORT = '81'\n", "", 0,
             ["layer config folder: read {etc}/app.toml", "layer working folder: read {dir}/app.toml",
              "start: ok", "settings log: mode=file level=Error"]),
            ("unknown key in the config folder", "# stored address\n[log]\nlevle = 'Debug'\n", None, "", 2,
             ['unknown key "log.levle" in {etc}/app.toml:3 (did you mean "log.level"?)', "start: ok"]),
            ("unknown key in the working folder", None, "[sever]\nip = '1.2.3.4'\n", "", 2,
             ['unknown key "sever" in {dir}/app.toml:1 (did you mean "server"?)', "start: ok"]),
            ("unknown key in the --config file", None, None, "[readers]\nentyr = 'x'\n", 2,
             ['unknown key "readers.entyr" in {cfg}:{cfgline:entyr} (did you mean "readers.entry"?)',
              "start: ok"]),
            ("stored address no request could reach", "[server]\nip = 'http://x/'\nport = 70000\n", None, "", 2,
             ['unusable value for "server.ip" in {etc}/app.toml:2: "http://x/" is neither an IPv4 address nor a '
              'host name', 'unusable value for "server.port" in {etc}/app.toml:3: 70000 is not a port (1 to 65535)',
              "start: ok"]),
            ("broken config-folder file", "[server]\nip = '1.2.3.4'\nport = = 1\n", None, "", 2,
             ["layer config folder: broken {etc}/app.toml:3:", "start: ok"]),
            ("broken --config file", None, None, "[server\n", 1,
             ["layer --config: broken {cfg}:{cfgline:[server}:", "start: fails: loadConfig error: cannot load config: "
              "While parsing config: "]),
            ("wrong type stops the start", None, None, "[server]\nport = 'eighty'\n", 1,
             ['wrong type for "server.port" in {cfg}:{cfgline:port =}: expected unsigned 32-bit integer',
              "start: fails: getServer error: cannot unmarshal server: "]),
            ("unknown log mode stops the start", None, None, "[log]\nmode = 'file,sms'\n", 1,
             ["start: fails: setLogger error: log mode sms, does not exist"]),
        ]
        for name, folder_file, work_file, extra, status, wants in cases:
            with self.subTest(name):
                os.makedirs(self.path("etc"), exist_ok=True)
                for rel, text in (("etc/app.toml", folder_file), ("app.toml", work_file)):
                    if text is None:
                        if os.path.exists(self.path(rel)):
                            os.remove(self.path(rel))
                    else:
                        self.write(rel, text)
                # A [log] table takes the place of the helper's own.
                cfg = self.config(log_table=extra) if extra.startswith("[log]") else self.config(extra)
                r = self.run_bin("config", "check", "-c", cfg)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                lines = r.stdout.splitlines()
                subst = {"etc": self.path("etc"), "dir": self.dir, "cfg": cfg}
                for want in wants:
                    want = re.sub(r"\{cfgline:([^}]*)\}", lambda m: str(self.line_of(cfg, m.group(1))), want)
                    want = want.format(**subst)
                    self.assertTrue(any(line.startswith(want) for line in lines),
                                    f"{want!r} not among:\n{r.stdout}")
                # Findings only where the case has them; one finding a line.
                findings = [ln for ln in lines if ln.startswith(("unknown key", "wrong type", "unusable value"))]
                self.assertEqual(len(findings), sum(w.startswith(("unknown", "wrong", "unusable")) for w in wants),
                                 r.stdout)
                self.assertEqual(lines[0], "layer defaults: read embedded:default/conf/app.toml")
                self.assertTrue(lines[1].startswith("layer edition: read embedded:"), lines[1])

    def test_settings_in_force(self):
        self.write("app.toml", "[readers]\nports = ['/dev/ttyS1', '/dev/ttyS2']\nexit = 'x-id'\n")
        cfg = self.config(log_table="[log]\nmode = ['file', 'console']\n")
        r = self.run_bin("config", "check", "-c", cfg, "-l", "Debug")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        p = self.path
        self.assertIn(f"settings folders: config={p('etc')} sslCert={p('ssl/certs')} sslKey={p('ssl/private')} "
                      f"log={p('log')} data={p('data')}", lines)
        self.assertIn(f"settings log: mode=file,console level=Debug file={p('log')}/error.log "
                      "max_size=10485760 max_backups=365", lines)
        self.assertIn("settings server: not set", lines)
        self.assertIn("settings readers: ports=/dev/ttyS1,/dev/ttyS2 "
                      "entry=9a58e45b-620b-52d6-a3c9-927e7b08fe8f exit=x-id", lines)
        # A check sets nothing up: no log file, whatever the settings say.
        self.assertEqual(os.listdir(p("log")), [])

    def test_missing_config_file(self):
        missing = self.path("missing.toml")
        r = self.run_bin("config", "check", "-c", missing)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"layer --config: missing {missing}", r.stdout.splitlines())
        self.assertIn("start: fails: loadConfig error: cannot load config: open " + missing, r.stdout)

    def test_unusable_files(self):
        """Files too deep to use, and files that are no regular file: a custom file in the folders is
        passed over, a --config file stops the start; neither hangs nor crashes the check."""
        deep = [
            ("dotted key of 10000 parts", ".".join(["k"] * 10000) + " = 1\n"),
            ("lists 10000 deep", "a = " + "[" * 10000 + "]" * 10000 + "\n"),
            ("inline tables 10000 deep", "a = " + "{b=" * 10000 + "1" + "}" * 10000 + "\n"),
        ]
        cases = [(name, text, "broken", "values nested more than 64 levels deep") for name, text in deep]
        cases.append(("FIFO", None, "unreadable", "not a regular file"))
        for name, text, state, why in cases:
            for place in ("etc/app.toml", "app.toml", "--config"):
                with self.subTest(name, place=place):
                    os.makedirs(self.path("etc"), exist_ok=True)
                    rel = "deep.toml" if place == "--config" else place
                    if os.path.lexists(self.path(rel)):
                        os.remove(self.path(rel))
                    if text is None:
                        os.mkfifo(self.path(rel))
                    else:
                        self.write(rel, text)
                    args = ["-c", self.path(rel)] if place == "--config" else ["-c", self.config()]
                    r = self.run_bin("config", "check", *args)
                    os.remove(self.path(rel))
                    # A custom file passed over lets run start, without it: the second status.
                    self.assertEqual(r.returncode, 1 if place == "--config" else 2, r.stdout + r.stderr)
                    layer = [ln for ln in r.stdout.splitlines() if self.path(rel) in ln and ln.startswith("layer")]
                    self.assertEqual(len(layer), 1, r.stdout)
                    self.assertIn(f": {state} {self.path(rel)}", layer[0])
                    self.assertIn(why, layer[0])
                    start = [ln for ln in r.stdout.splitlines() if ln.startswith("start: ")]
                    if place == "--config":
                        self.assertTrue(start[0].startswith("start: fails: loadConfig error: cannot load config: "),
                                        start)
                        self.assertIn(why, start[0])
                    else:
                        self.assertEqual(start, ["start: ok"], r.stdout)

    def test_statuses_and_quiet(self):
        """0: nothing found (or warnings alone); 1: run would not start; 2: run starts but replaces a
        value or logs nothing. --quiet prints nothing and keeps the status."""
        ptys = [os.openpty() for _ in range(2)]
        for fds in ptys:
            self.addCleanup(os.close, fds[0])
            self.addCleanup(os.close, fds[1])
        entry, exit_ = (os.ttyname(fds[1]) for fds in ptys)
        # Both readers present, a serial number of the site's own.
        sound = (f"[readers]\nports = ['{entry}', '{exit_}']\nentry = '{entry}'\nexit = '{exit_}'\n"
                 "[terminal]\nserial_number = 'GATE-7'\n")
        level_info = "[log]\nmode = ['file']\nlevel = 'Information'\n"
        cases = [
            # name, --config extra, log table (None: the helper's), status, finding lines wanted
            ("nothing found", sound, None, 0, []),
            ("warnings alone: the shipped serial number, readers not plugged in", "", None, 0,
             ['finding warning embedded:default/conf/app.toml:', 'finding warning (built-in): readers.entry = ',
              'finding warning (built-in): readers.exit = ']),
            ("a level word that silences the log", sound, level_info, 2,
             ['finding error {cfg}:{cfgline:Information}: log.level = "Information": not a level']),
            ("grant_ttl in words", sound + "[offline]\ngrant_ttl = '10 minutes'\n", None, 2,
             ['finding error {cfg}:{cfgline:10 minutes}: offline.grant_ttl = "10 minutes": ']),
            ("observe.listen without a port", sound + "[observe]\nlisten = '9464'\n", None, 2,
             ['finding error {cfg}:{cfgline:9464}: observe.listen = "9464": ']),
            ("an unknown naming", sound.replace("[readers]\n", "[readers]\nnaming = 'by-serial'\n"), None, 2,
             ['finding error {cfg}:{cfgline:by-serial}: readers.naming = "by-serial": ']),
            ("report_details not a boolean", sound + "report_details = 'yes'\n", None, 2,
             ['finding error {cfg}:{cfgline:report_details}: terminal.report_details = "yes": ']),
            ("an empty serial number", sound.replace("'GATE-7'", "''"), None, 2,
             ['finding error {cfg}:{cfgline:serial_number}: terminal.serial_number = "": ']),
            ("a value run refuses to start on, and one it replaces",
             sound + "[offline]\nmax_codes = 0\n[server]\nport = 'eighty'\n", None, 1,
             ['finding error {cfg}:{cfgline:max_codes}: offline.max_codes = 0: ']),
        ]
        for name, extra, log_table, status, wants in cases:
            with self.subTest(name):
                cfg = self.config(extra) if log_table is None else self.config(extra, log_table=log_table)
                r = self.run_bin("config", "check", "-c", cfg)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                found = [ln for ln in r.stdout.splitlines() if ln.startswith("finding ")]
                self.assertEqual(len(found), len(wants), r.stdout)
                for want in wants:
                    want = re.sub(r"\{cfgline:([^}]*)\}", lambda m: str(self.line_of(cfg, m.group(1))), want)
                    want = want.format(cfg=cfg)
                    self.assertTrue(any(ln.startswith(want) for ln in found), f"{want!r} not among:\n{r.stdout}")
                self.assertIn("start: fails: " if status == 1 else "start: ok", r.stdout)
                for flag in ("--quiet", "-q"):
                    q = self.run_bin("config", "check", flag, "-c", cfg)
                    self.assertEqual((q.returncode, q.stdout, q.stderr), (status, "", ""))

    def test_quiet_is_the_checks_alone(self):
        r = self.run_bin("config", "show", "--quiet", "-c", self.config())
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("unknown flag: --quiet", r.stderr)


class ConfigShow(Program):
    def test_round_trip(self):
        os.makedirs(self.path("etc"))
        self.write("etc/app.toml", "[server]\nip = '10.1.2.3'\nport = 9000\n")
        cfg = self.config("[Log.File]\nMax_Backups = 7\n[readers]\nports = ['/dev/ttyS1']\n")
        r = self.run_bin("config", "show", "-c", cfg)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = tomllib.loads(r.stdout)
        self.assertEqual(shown["server"], {"ip": "10.1.2.3", "port": 9000})
        self.assertEqual(shown["log"]["file"]["max_backups"], 7)
        self.assertEqual(shown["log"]["file"]["max_size"], 10485760)
        self.assertEqual(shown["path"]["linux"]["config"], self.path("etc"))
        self.assertEqual(shown["readers"]["ports"], ["/dev/ttyS1"])
        self.assertIn("productname", shown["vendor"])
        # Fed back as the only custom file, the shown settings show again unchanged.
        os.remove(self.path("etc/app.toml"))
        again = self.run_bin("config", "show", "-c", self.write("shown.toml", r.stdout))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, r.stdout)


class StartupWarnings(Program):
    def test_unknown_keys_are_warned_once(self):
        os.makedirs(self.path("etc"))
        self.write("etc/app.toml", "[log]\nlevle = 'Debug'\n")
        cfg = self.config("[colours]\nred = 1\n", log_table="[log]\nmode = ['file']\nlevel = 'Warn'\n")
        r = self.run_bin("config", "show", "-c", cfg)
        self.assertEqual(r.returncode, 0, r.stderr)
        warned = [e for e in self.log_entries() if e.get("message") == "unknown configuration key"]
        got = sorted((e["level"], e["file"], e["line"], e["key"], e["suggestion"]) for e in warned)
        self.assertEqual(got, sorted([
            ("warn", self.path("etc/app.toml"), 2, "log.levle", "log.level"),
            ("warn", cfg, self.line_of_key(cfg, "[colours]"), "colours", ""),
        ]))

    def line_of_key(self, path, key):
        with open(path, encoding="utf-8") as f:
            return next(n for n, text in enumerate(f, 1) if text.startswith(key))


if __name__ == "__main__":
    unittest.main()
