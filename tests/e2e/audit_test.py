"""The terminal's identity in what it sends, and the audit entries of `Ostrel run` at the Info
level: one per decision, the heartbeat's failing and recovery."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import Controller, Scenario, api, free_port, wait_until  # noqa: E402

TERMINAL = "[terminal]\nserial_number = 'DOOR-7'\nreport_details = true\n"
# The status heartbeat's period in the program: the recovery entry waits for the next one.
HEARTBEAT = 30






class Audit(Scenario):
    PREFIX = "ostrel_audit_"

    def controller(self, server_port, **kw):
        c = Controller(self.dir, server_port, **kw)
        self.addCleanup(lambda: c.proc and c.proc.poll() is None and c.proc.kill())
        return c

    def audits(self, c):
        return [e for e in c.entries() if e.get("message") == "access"]

    def scan(self, c, reader, code, timeout=20):
        """At the Info level no entry tells that a code was taken but its audit entry: send the
        code until that comes (a reader's input is dropped while its loop serves another code)."""
        before = len(self.audits(c))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            reader.send(code)
            if wait_until(lambda: len(self.audits(c)) > before, 1.0):
                return self.audits(c)[before]
        raise AssertionError(f"no audit entry for {code!r}:\n" + "\n".join(c.messages()))

    def test_decisions_identity_and_heartbeat_runs(self):
        entry, exit_ = self.reader("entry"), self.reader("exit")
        # The events server is away at start-up: the first heartbeat fails at once.
        c = self.controller(free_port(), readers=[entry, exit_], entry=entry, exit=exit_,
                            level="Info", extra=TERMINAL).start()
        c.wait_for("heartbeats failing")
        warn = next(e for e in c.entries() if e.get("message") == "heartbeats failing")
        self.assertEqual(warn["level"], "warn")
        self.assertIn("can't send request", warn["error"])

        failed = self.scan(c, entry, "ALLOWED-1")
        status, _, body = api("POST", "/api/config/network",
                              json.dumps({"ip": "127.0.0.1", "port": self.sim.port}))
        self.assertEqual((status, body), (200, "{}\n"))
        granted = self.scan(c, entry, "ALLOWED-1")
        refused = self.scan(c, exit_, "REFUSED-9")
        release = self.scan(c, entry, "#FYCOMFW#")

        def fields(e):
            return {k: v for k, v in e.items() if k not in ("level", "time", "latency", "caller", "task")}

        self.assertEqual(fields(failed), {"role": "entry", "direction": 1, "decision": "error",
                                          "code": "*****ED-1", "message": "access"})
        self.assertEqual(fields(granted), {"role": "entry", "direction": 1, "decision": "granted",
                                           "code": "*****ED-1", "message": "access"})
        self.assertEqual(fields(refused), {"role": "exit", "direction": 2, "decision": "refused",
                                           "code": "*****ED-9", "message": "access"})
        self.assertEqual(fields(release), {"role": "entry", "direction": 1, "decision": "release",
                                           "code": "*****MFW#", "message": "access"})
        for e in (failed, granted, refused, release):
            self.assertEqual(e["level"], "info")
        # The events server's latency, in milliseconds, where it was asked.
        for e in (failed, granted, refused):
            self.assertIsInstance(e["latency"], (int, float))
            self.assertGreaterEqual(e["latency"], 0)
            self.assertLess(e["latency"], 10000)
        self.assertNotIn("latency", release)
        # No entry at this level holds a whole code.
        with open(c.entries_path(), encoding="utf-8") as f:
            text = f.read()
        for code in ("ALLOWED-1", "REFUSED-9", "#FYCOMFW#"):
            self.assertNotIn(code, text)

        # Every request names the terminal as configured.
        access = self.sim.requests()
        self.assertEqual([(r["code"], r["decision"]) for r in access],
                         [("ALLOWED-1", "grant"), ("REFUSED-9", "refuse")])
        for r in access:
            self.assertEqual(json.loads(r["body"])["serialNumber"], "DOOR-7")

        # The next heartbeat reaches the new address: the run of failures ends with one entry.
        c.wait_for("heartbeats succeed again", timeout=HEARTBEAT + 15)
        self.assertEqual(c.messages().count("heartbeats failing"), 1)
        beat = json.loads(self.sim.requests("/api/v1/events/status")[0]["body"])
        self.assertEqual(beat["serialNumber"], "DOOR-7")
        self.assertNotEqual(beat["version"], "")
        self.assertEqual(beat["ip"], "127.0.0.1")
        # Whole seconds since the start, as nanoseconds on the wire: about one period by now.
        self.assertEqual(beat["uptime"] % 1_000_000_000, 0)
        self.assertGreaterEqual(beat["uptime"], (HEARTBEAT - 5) * 1_000_000_000)
        self.assertEqual(c.stop()[0], 0)

    def test_defaults_keep_the_heartbeat_as_it_was(self):
        entry = self.reader("entry")
        c = self.controller(self.sim.port, readers=[entry], entry=entry, level="Info").start()
        granted = self.scan(c, entry, "ALLOWED-1")
        self.assertEqual(granted["decision"], "granted")
        self.assertTrue(wait_until(lambda: self.sim.requests("/api/v1/events/status")))
        beat = json.loads(self.sim.requests("/api/v1/events/status")[0]["body"])
        self.assertEqual((beat["serialNumber"], beat["version"], beat["uptime"], beat["ip"]),
                         ("1234567890", "", 0, ""))
        self.assertEqual(json.loads(self.sim.requests()[0]["body"])["serialNumber"], "1234567890")
        self.assertNotIn("heartbeats failing", c.messages())
        self.assertEqual(c.stop()[0], 0)


if __name__ == "__main__":
    unittest.main()
