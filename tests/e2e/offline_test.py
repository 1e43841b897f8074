"""Offline grants through the built program: an events server that goes away and comes back."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import Controller, EventsServer, Reader, new_folder, port_in_use, wait_until  # noqa: E402,E501

KNOWN, OTHER = "KNOWN-1234", "OTHER-5678"
GRANTED = "Enter Confirm Done"


class Offline(unittest.TestCase):
    def setUp(self):
        if port_in_use():
            self.skipTest("port 46846 is taken by something else on this machine")
        self.dir = new_folder(self, "ostrel_offline_")
        self.sim = EventsServer(self.dir, "events", allow=[KNOWN, OTHER])
        self.addCleanup(self.sim.stop)
        self.entry = Reader(self.dir, "entry")
        self.addCleanup(self.entry.stop)
        self.exit = Reader(self.dir, "exit")
        self.addCleanup(self.exit.stop)

    def controller(self, offline):
        c = Controller(self.dir, self.sim.port, readers=[self.entry, self.exit], entry=self.entry,
                       exit=self.exit, extra=offline)
        self.addCleanup(lambda: c.proc and c.proc.poll() is None and c.proc.kill())
        return c.start()

    def granted(self, c):
        return c.messages().count(GRANTED)

    def offline_grants(self, c):
        return [e for e in c.entries() if e.get("message") == "offline grant"]

    def scan_refused(self, c, reader, code):
        """Scans code while the events server is away and checks that no door opened."""
        failures = c.messages().count("can't request access")
        before = self.granted(c)
        c.scan(reader, code)
        c.wait_for("can't request access", failures + 1)
        # A grant would have begun with "Enter" right after the failed request.
        self.assertEqual(self.granted(c), before)
        self.assertFalse(wait_until(lambda: self.granted(c) > before, 0.5))

    def test_granted_before_is_granted_while_down_until_the_ttl_ends(self):
        ttl = 15.0
        c = self.controller(f"[offline]\ngrant_ttl = '{ttl:g}s'\n")
        c.scan(self.entry, KNOWN)
        c.wait_for(GRANTED)
        # The grant was kept no earlier than its answer came, and no later than this.
        kept_by = time.monotonic()
        self.assertEqual([(r["code"], r["decision"]) for r in self.sim.requests()],
                         [(KNOWN, "grant")])

        self.sim.stop()
        c.scan(self.entry, KNOWN)
        c.wait_for(GRANTED, 2)
        grants = self.offline_grants(c)
        self.assertEqual(len(grants), 1)
        g = grants[0]
        self.assertEqual((g["level"], g["code"], g["role"], g["direction"]),
                         ("warn", "******1234", "entry", 1))
        self.assertTrue(g["error"].startswith("can't send request: "), g["error"])
        for e in c.entries():
            self.assertNotIn(KNOWN, e.get("error", "") + e.get("code", ""))
        self.assertLess(time.monotonic() - kept_by, ttl, "too slow to scan within the TTL")

        # The events server granted OTHER too, but never saw it: it stays refused. So does KNOWN
        # at the exit, a direction it was never granted in.
        self.scan_refused(c, self.entry, OTHER)
        self.scan_refused(c, self.exit, KNOWN)
        self.assertEqual(len(self.offline_grants(c)), 1)

        # After the TTL: refused, though the events server is still away.
        time.sleep(max(0.0, kept_by + ttl + 0.5 - time.monotonic()))
        self.scan_refused(c, self.entry, KNOWN)
        self.assertEqual(len(self.offline_grants(c)), 1)
        self.assertEqual(c.stop()[0], 0)

    def test_a_refusal_takes_the_offline_grant_away(self):
        c = self.controller("[offline]\ngrant_ttl = '10m'\n")
        c.scan(self.exit, KNOWN)
        c.wait_for(GRANTED)
        self.sim.stop()
        c.scan(self.exit, KNOWN)
        c.wait_for(GRANTED, 2)
        self.assertEqual([g["role"] for g in self.offline_grants(c)], ["exit"])

        # Back, and KNOWN was revoked meanwhile: refused online, and from then on offline too.
        self.sim.restart(allow=[OTHER])
        c.scan(self.exit, KNOWN)
        c.wait_for("no action")
        self.assertEqual([(r["code"], r["decision"]) for r in self.sim.requests()],
                         [(KNOWN, "grant"), (KNOWN, "refuse")])
        self.sim.stop()
        self.scan_refused(c, self.exit, KNOWN)
        self.assertEqual(len(self.offline_grants(c)), 1)
        self.assertEqual(c.stop()[0], 0)

    def test_off_by_default(self):
        c = self.controller("")
        c.scan(self.entry, KNOWN)
        c.wait_for(GRANTED)
        self.sim.stop()
        self.scan_refused(c, self.entry, KNOWN)
        self.assertEqual(self.offline_grants(c), [])
        self.assertEqual(c.stop()[0], 0)

    def test_a_bad_ttl_is_reported_and_leaves_it_off(self):
        c = self.controller("[offline]\ngrant_ttl = 'ten minutes'\nmax_codes = 0\n")
        bad = {e["error"].split(":")[0]: e for e in c.entries()
               if e.get("message") == "bad offline setting"}
        self.assertEqual(sorted(bad), ["offline.grant_ttl", "offline.max_codes"])
        self.assertEqual(bad["offline.grant_ttl"]["level"], "error")
        self.assertIn("ten minutes", bad["offline.grant_ttl"]["error"])
        c.scan(self.entry, KNOWN)
        c.wait_for(GRANTED)
        self.sim.stop()
        self.scan_refused(c, self.entry, KNOWN)
        self.assertEqual(self.offline_grants(c), [])
        self.assertEqual(c.stop()[0], 0)


if __name__ == "__main__":
    unittest.main()
