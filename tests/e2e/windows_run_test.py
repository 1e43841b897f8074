"""The Windows program's `run` under Wine: a simulated reader on a COM port, the events-server
simulator on loopback, folders in a host temp folder reached through drive Z:, the local API, a
restart, and Ctrl+C (SIGINT to the Wine process) ending it."""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import WINE, Controller, EventsServer, Reader, api, new_folder, port_in_use, wait_until  # noqa: E402,E501
from run_test import check_scans_and_ping  # noqa: E402

COM_ENTRY = 20  # COM numbers of this file; other tests of the Wine prefix use others


def set_up_wine_scenario(test, com, wine=None, local_api=True):
    """What a scenario of the Windows program needs: test.dir, the events server test.sim and an
    entry reader test.entry on port COM<com> of wine (the tests' shared prefix unless given), all
    taken away again after the test. local_api: the program serves the local API on its fixed
    port, so the test is skipped while something else holds it."""
    if WINE is None:
        test.skipTest("OSTREL_WINE_RUN is not set: these runs are for the Windows program")
    if local_api and port_in_use():
        test.skipTest("port 46846 is taken by something else on this machine")
    test.dir = new_folder(test)
    test.sim = EventsServer(test.dir, "events", allow=["ALLOWED-1"])
    test.addCleanup(test.sim.stop)
    test.entry = Reader(test.dir, "entry")
    test.addCleanup(test.entry.stop)
    test.addCleanup((wine or WINE).attach(test.entry, com))


class WindowsRun(unittest.TestCase):
    def setUp(self):
        set_up_wine_scenario(self, COM_ENTRY)

    def controller(self, **kw):
        c = Controller(self.dir, kw.pop("server_port", self.sim.port), readers=[self.entry],
                       entry=self.entry, **kw)
        self.addCleanup(lambda: c.proc and c.proc.poll() is None and c.proc.kill())
        return c

    def stop(self, c):
        """Ctrl+C as at the console: the program ends with status 0 after its stop entries."""
        stops = c.messages().count("service stopped in terminal.")
        code, _ = c.stop(signal.SIGINT)
        self.assertEqual(code, 0, c.output())
        self.assertEqual(c.messages().count("service stopped in terminal."), stops + 1)
        self.assertFalse(port_in_use(), "the local API still listens")

    def test_scans_api_and_ctrl_c(self):
        c = self.controller().start()
        self.assertIn("Found device: " + self.entry.identity, c.messages())
        # The folders were made where the configuration put them, on the host side of drive Z:.
        for sub in ("etc", "ssl/certs", "ssl/private", "log", "data"):
            self.assertTrue(os.path.isdir(os.path.join(self.dir, sub)), sub)

        check_scans_and_ping(self, c, self.entry, self.sim)
        self.stop(c)

    def test_network_change_survives_a_restart(self):
        other = EventsServer(self.dir, "other", allow=["ALLOWED-1"])
        self.addCleanup(other.stop)
        c = self.controller().start()
        status, _, body = api("POST", "/api/config/network",
                              json.dumps({"ip": "127.0.0.1", "port": other.port}))
        self.assertEqual((status, body), (200, "{}\n"))
        c.scan(self.entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        self.assertEqual([r["code"] for r in other.requests()], ["ALLOWED-1"])
        self.assertEqual(self.sim.requests(), [])
        self.stop(c)
        # Stored in the configuration folder, replaced whole.
        with open(os.path.join(self.dir, "etc", "app.toml")) as f:
            self.assertEqual(f.read(), f"[server]\nip = '127.0.0.1'\nport = {other.port}\n\n")
        self.assertIn(f"127.0.0.1 {other.port}\n", c.output())

        # After a restart the stored address is the one in force, from the first heartbeat on.
        heartbeats = [len(s.requests("/api/v1/events/status")) for s in (self.sim, other)]
        c.start()
        self.assertTrue(wait_until(
            lambda: len(other.requests("/api/v1/events/status")) > heartbeats[1], 10))
        c.scan(self.entry, "REFUSED-1")
        c.wait_for("no action")
        self.assertEqual([r["code"] for r in other.requests()], ["ALLOWED-1", "REFUSED-1"])
        self.assertEqual(self.sim.requests(), [])
        self.assertEqual(len(self.sim.requests("/api/v1/events/status")), heartbeats[0])
        self.stop(c)


class NonAsciiArguments(unittest.TestCase):
    """Windows hands main its arguments in the ANSI code page; a path outside it must still reach
    the program whole, and the folders it names be made under their own names."""

    def test_a_configuration_in_a_folder_named_jose(self):
        if WINE is None:
            self.skipTest("OSTREL_WINE_RUN is not set: these runs are for the Windows program")
        top = new_folder(self)
        home = os.path.join(top, "José")
        os.makedirs(home)
        q = lambda rel: WINE.path(os.path.join(home, rel))
        config = os.path.join(home, "x.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"[path.windows]\nconfig = '{q('etc')}'\nsslCert = '{q('ssl')}'\n"
                    f"sslKey = '{q('ssl')}'\nlog = '{q('log')}'\ndata = '{q('data')}'\n"
                    "[log]\nmode = ['file']\nlevel = 'Info'\n"
                    # A port no system has: run stops at once, once it has made its folders.
                    "[api]\nport = 70000\n")
        # The check reads the file (and finds the port that run will refuse).
        check = WINE.call(os.environ["OSTREL_BIN"], "config", "check", "-c", WINE.path(config))
        self.assertIn("api.port: 70000", check.stdout + check.stderr)
        self.assertIn("layer --config: read " + WINE.path(config).replace("/", "\\"),
                      check.stdout + check.stderr)
        run = WINE.call(os.environ["OSTREL_BIN"], "run", "-c", WINE.path(config))
        self.assertEqual(run.returncode, 255, run.stdout + run.stderr)
        self.assertEqual(sorted(os.listdir(top)), ["José"], "a folder under a garbled name")
        self.assertEqual(sorted(os.listdir(home)), ["data", "etc", "log", "ssl", "x.toml"])
        with open(os.path.join(home, "log", os.listdir(os.path.join(home, "log"))[0]),
                  encoding="utf-8") as f:
            self.assertIn("api.port: 70000 is outside 1..65535", f.read())


if __name__ == "__main__":
    unittest.main()
