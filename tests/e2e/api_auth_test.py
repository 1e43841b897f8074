"""The local API's [api] table through the built program: the bearer token on both routes, a
refused call changing nothing, the API on another address and port, settings that stop the start."""

import json
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import Controller, EventsServer, Scenario, api, free_port, port_in_use  # noqa: E402

TOKEN = "e2e-Token.of~the/door+42=="
OPEN_WARNING = ("local API open to the network without a token: set [api] token, or bind to "
                "127.0.0.1")
CHALLENGE = "Bearer"
INVALID = 'Bearer error="invalid_token"'
UNAUTHORIZED = '{"data":null,"message":"unauthorized","status":"error"}\n'






def outward_address():
    """An address of this machine other than loopback, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # nothing is sent: this only picks a route
            ip = s.getsockname()[0]
        except OSError:
            return None
    return None if ip.startswith("127.") or ip == "0.0.0.0" else ip


class Base(Scenario):
    PREFIX = "ostrel_auth_"
    LOCAL_API = False  # the cases that need the fixed port check it themselves

    def controller(self, api_table, **kw):
        c = Controller(self.dir, self.sim.port, extra="[api]\n" + api_table, **kw)
        self.addCleanup(lambda: c.proc and c.proc.poll() is None and c.proc.kill())
        return c

    def assertNoToken(self, c):
        with open(c.entries_path(), encoding="utf-8") as f:
            self.assertNotIn(TOKEN, f.read())
        self.assertNotIn(TOKEN, c.output())


class Token(Base):
    def setUp(self):
        if port_in_use():
            self.skipTest("port 46846 is taken by something else on this machine")
        super().setUp()

    def test_token_table_on_both_routes_and_a_refusal_changes_nothing(self):
        other = EventsServer(self.dir, "other", allow=["ALLOWED-1"])
        self.addCleanup(other.stop)
        entry = self.reader("entry")
        c = self.controller(f"token = '{TOKEN}'\n", readers=[entry], entry=entry).start()
        stored = os.path.join(self.dir, "etc", "app.toml")
        with open(stored, "rb") as f:
            before = f.read()
        move = json.dumps({"ip": "127.0.0.1", "port": other.port})

        cases = [
            ("absent", {}, "", 401, CHALLENGE),
            ("wrong", {"token": "e2e-Token"}, "", 401, INVALID),
            ("right but one byte", {"token": TOKEN[:-3] + "X=="}, "", 401, INVALID),
            ("scheme Basic", {"headers": {"Authorization": "Basic " + TOKEN}}, "", 401, CHALLENGE),
            ("token in the query", {}, "?access_token=" + TOKEN, 401, CHALLENGE),
            ("query and a wrong token", {"token": "nope"}, "?access_token=" + TOKEN, 401, INVALID),
        ]
        for name, kw, query, status, challenge in cases:
            for method, path, body in (("GET", "/api/status/ping", None),
                                       ("POST", "/api/config/network", move)):
                with self.subTest(case=name, path=path):
                    got, headers, text = api(method, path + query, body, **kw)
                    self.assertEqual(got, status)
                    self.assertEqual(headers.get("WWW-Authenticate"), challenge)
                    self.assertEqual(headers.get("Content-Type"), "application/json; charset=UTF-8")
                    self.assertEqual(text, UNAUTHORIZED)

        # Nothing moved: the stored file is as it was and scans still go to the first server.
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), before)
        c.scan(entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        self.assertEqual([r["code"] for r in self.sim.requests()], ["ALLOWED-1"])
        self.assertEqual(other.requests(), [])
        self.assertFalse(any(e.get("message") in ("Ping", "Network") for e in c.entries()))

        # With the token both routes work as before, the scheme in any letter case.
        status, _, body = api("GET", "/api/status/ping", token=TOKEN)
        self.assertEqual((status, body), (200, '{"data":null,"message":null,"status":"success"}\n'))
        status, _, body = api("GET", "/api/status/ping",
                              headers={"Authorization": "bearer " + TOKEN})
        self.assertEqual(status, 200)
        status, _, body = api("POST", "/api/config/network", move, token=TOKEN)
        self.assertEqual((status, body), (200, "{}\n"))
        with open(stored, "rb") as f:
            self.assertNotEqual(f.read(), before)
        c.scan(entry, "REFUSED-2")
        c.wait_for("no action")
        self.assertEqual([r["code"] for r in other.requests()], ["REFUSED-2"])

        # With a token, an API on every interface is not warned about.
        self.assertNotIn(OPEN_WARNING, c.messages())
        self.assertEqual(c.stop()[0], 0)
        self.assertNoToken(c)

    def test_open_api_on_every_interface_is_warned_about(self):
        entry = self.reader("entry")
        c = self.controller("", readers=[entry], entry=entry).start()
        warn = [e for e in c.entries() if e.get("message") == OPEN_WARNING]
        self.assertEqual(len(warn), 1)
        self.assertEqual((warn[0]["level"], warn[0]["bind"], warn[0]["port"]),
                         ("warn", "0.0.0.0", "46846"))
        status, _, _ = api("GET", "/api/status/ping")
        self.assertEqual(status, 200)
        self.assertEqual(c.stop()[0], 0)


class Address(Base):
    def test_api_on_another_bind_and_port(self):
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        entry = self.reader("entry")
        c = self.controller(f"bind = '127.0.0.1'\nport = {port}\ntoken = '{TOKEN}'\n",
                            readers=[entry], entry=entry).start(wait_ready=False)
        c.wait_for(f"listen http on 127.0.0.1:{port}")
        self.assertEqual(api("GET", "/api/status/ping", base=base)[0], 401)
        self.assertEqual(api("GET", "/api/status/ping", token=TOKEN, base=base)[0], 200)
        ip = outward_address()
        if ip:  # bound to loopback: not reachable through the machine's other address
            with socket.socket() as s:
                s.settimeout(2)
                self.assertNotEqual(s.connect_ex((ip, port)), 0)
        self.assertNotIn(OPEN_WARNING, c.messages())
        self.assertEqual(c.stop()[0], 0)
        self.assertNoToken(c)

    def test_watchdog_keeps_pinging_with_a_token_on_another_port(self):
        # systemd's notification socket, watching at 400 ms: the checks reach the API where it
        # listens and count its 401 as an answer.
        path = os.path.join(self.dir, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(sock.close)
        sock.settimeout(5)
        port = free_port()
        entry = self.reader("entry")
        c = self.controller(f"bind = '127.0.0.1'\nport = {port}\ntoken = '{TOKEN}'\n",
                            readers=[entry], entry=entry).start(
            wait_ready=False, env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "400000"})
        self.assertEqual(sock.recv(64).decode(), "READY=1")
        c.wait_for(f"listen http on 127.0.0.1:{port}")
        got = [sock.recv(64).decode() for _ in range(5)]
        self.assertGreaterEqual(got.count("WATCHDOG=1"), 4, got)
        self.assertIsNone(c.proc.poll())
        self.assertEqual(c.stop()[0], 0)

    def test_bad_settings_stop_the_start(self):
        cases = [
            ("bind = 'localhost'\n", "api.bind"),
            ("bind = '0.0.0.0.0'\n", "api.bind"),
            ("port = 0\n", "api.port"),
            ("port = 70000\n", "api.port"),
            ("token = 'two words'\n", "api.token"),
        ]
        for table, key in cases:
            with self.subTest(table=table):
                # No reader: the start fails before the wait for one.
                c = self.controller(table, readers=[])
                c.start(wait_ready=False)
                self.assertEqual(c.proc.wait(20), 255, c.output())
                c.stdout.close()
                fatal = [e for e in c.entries() if e.get("level") == "fatal"]
                self.assertEqual(len(fatal), 1, c.messages())
                self.assertIn(key, fatal[0]["error"])
                self.assertTrue(fatal[0]["error"].startswith("could not read api settings: "))
                self.assertFalse(any(m.startswith(("listen http", "Waiting for devices"))
                                     for m in c.messages()))
                os.remove(c.entries_path())
                # The settings check says the same without starting anything.
                r = subprocess.run(c.command("config", "check", "-c", c.config), cwd=self.dir,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("start: fails: could not read api settings: " + key, r.stdout)

    def test_settings_check_knows_the_keys(self):
        c = self.controller(f"bind = '::1'\nport = {free_port()}\ntoken = '{TOKEN}'\n")
        r = subprocess.run(c.command("config", "check", "-c", c.config), cwd=self.dir,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("start: ok", r.stdout.splitlines())
        self.assertNotIn("unknown key", r.stdout)


if __name__ == "__main__":
    unittest.main()
