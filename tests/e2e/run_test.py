"""`Ostrel run` as a whole: simulated readers and events server, the local API, stopping."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import Controller, EventsServer, Reader, Scenario, api, new_folder, port_in_use, wait_until  # noqa: E402,E501

# The grant's audit entry, then the pulses.
GRANT_ENTRY = [
    "access", "Enter", "Set pin 66 active\n", "Enter Activated", "Sensor Read", "Sensor Readed: 1",
    "Enter Confirm", "Set pin 71 active\n", "Enter Confirm Done",
]
GRANT_EXIT = [m.replace("66", "67").replace("71", "72") for m in GRANT_ENTRY]


def loop_messages(messages, code, until):
    """The access loop's own messages for code, from "QR: code" to until (switch-offs left out:
    their pulse tasks write them on their own time)."""
    start = messages.index("QR: " + code)
    end = messages.index(until, start)
    return [m for m in messages[start + 1:end + 1]
            if not m.endswith(" inactive\n") and not m.startswith(("Response: ", "Access: "))]




def check_scans_and_ping(test, c, entry, sim):
    """A grant, a refusal and the release code on the entry reader, the start-up heartbeat and a
    ping, as a running controller c serves them with the events server sim."""
    c.scan(entry, "ALLOWED-1")
    c.wait_for("Enter Confirm Done")
    test.assertEqual(loop_messages(c.messages(), "ALLOWED-1", "Enter Confirm Done"), GRANT_ENTRY)
    c.wait_for("Set pin 71 inactive\n")

    c.scan(entry, "REFUSED-9")
    c.wait_for("no action")
    c.scan(entry, "#FYCOMFW#")
    c.wait_for("Antipassback Activated")
    c.wait_for("Set pin 54 inactive\n", 2)  # the readiness pulse was the first

    sent = [(r["code"], r["direction"], r["decision"]) for r in sim.requests()]
    test.assertEqual(sent, [("ALLOWED-1", 1, "grant"), ("REFUSED-9", 1, "refuse")])
    test.assertEqual(c.messages().count("Set pin 66 active\n"), 1)
    # The first heartbeat goes out at start-up.
    test.assertGreaterEqual(len(sim.requests("/api/v1/events/status")), 1)

    status, headers, body = api("GET", "/api/status/ping")
    test.assertEqual((status, body), (200, '{"data":null,"message":null,"status":"success"}\n'))
    test.assertEqual(headers["Content-Type"], "application/json; charset=UTF-8")
    test.assertTrue(any(e.get("message") == "Ping" for e in c.entries()))


class Run(Scenario):
    PREFIX = "ostrel_run_"

    def controller(self, **kw):
        c = Controller(self.dir, kw.pop("server_port", self.sim.port), **kw)
        self.addCleanup(lambda: c.proc and c.proc.poll() is None and c.proc.kill())
        return c

    def test_scans_api_and_a_clean_stop(self):
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start()

        check_scans_and_ping(self, c, entry, self.sim)

        code, took = c.stop(signal.SIGINT)
        self.assertEqual(code, 0, c.output())
        self.assertIn("service stopped in terminal.", c.messages())
        self.assertFalse(port_in_use(), "the local API still listens")

    def test_text_that_is_not_utf8_keeps_every_log_line_json(self):
        # The log is read back strictly (UTF-8, one JSON object a line) by every call below.
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start()
        code = b"AB\xff\xfeCD".decode("utf-8", "surrogateescape")  # raw bytes on the line
        shown = "QR: AB\ufffd\ufffdCD"
        end = time.monotonic() + 20
        while not c.has(shown) and time.monotonic() < end:
            entry.send(code)
            wait_until(lambda: c.has(shown), 1.0)
        self.assertTrue(c.has(shown), "\n".join(c.messages()))
        c.wait_for("no action")
        self.assertEqual({r["code"] for r in self.sim.requests()}, {"AB\ufffd\ufffdCD"})

        with socket.create_connection(("127.0.0.1", 46846), timeout=10) as s:
            s.sendall(b"GET /api/status/ping?q=\xc0\xaf HTTP/1.1\r\nHost: x\r\n"
                      b"Connection: close\r\n\r\n")
            while s.recv(4096):
                pass
        uris = lambda: [e.get("uri") for e in c.entries() if e.get("message") == "Ping"]
        self.assertTrue(wait_until(lambda: uris(), 10), "\n".join(c.messages()))
        self.assertEqual(uris(), ["/api/status/ping?q=\ufffd\ufffd"])
        with open(c.entries_path(), "rb") as f:
            for line in f:
                json.loads(line.decode("utf-8"))  # strict: raises on a stray byte

        code, took = c.stop(signal.SIGINT)
        self.assertEqual(code, 0)  # not c.output(): the console shows the raw bytes

    def test_stop_during_a_grant_stops_promptly_with_every_output_off(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                entry = self.reader("entry-" + sig.name)
                c = self.controller(readers=[entry], entry=entry).start()
                c.scan(entry, "ALLOWED-1")
                c.wait_for("Set pin 71 active\n")  # the confirmation pulse is on for 2 s
                code, took = c.stop(sig)
                self.assertEqual(code, 0, c.output())
                self.assertLess(took, 5, "a stop must not wait for the door's pulses")
                messages = c.messages()
                self.assertIn("service stopped in terminal.", messages)
                last = {}
                for m in messages:
                    if m.startswith("Set pin "):
                        pin, level = m.split()[2:4]
                        last[pin] = level
                self.assertIn("71", last)
                self.assertEqual({p: lv for p, lv in last.items() if lv != "inactive"}, {},
                                 "outputs left on at the end:\n" + "\n".join(messages))
                os.remove(c.entries_path())

    def test_other_signals_are_logged_and_survived(self):
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry, level="Info").start()
        signals = (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)
        for n, sig in enumerate(signals, 1):
            with self.subTest(sig.name):
                os.kill(c.pid(), sig)
                got = lambda: [e for e in c.entries()
                               if e.get("message") == "signal received" and e.get("signal") == sig.name]
                self.assertTrue(wait_until(lambda: len(got()) == 1, 10),
                                f"no entry for {sig.name}:\n" + c.output())
                self.assertEqual(got()[0]["level"], "info")
                self.assertIsNone(c.proc.poll(), f"{sig.name} ended the program:\n" + c.output())
        status, _, _ = api("GET", "/api/status/ping")
        self.assertEqual(status, 200)
        code, _ = c.stop(signal.SIGTERM)
        self.assertEqual(code, 0, c.output())

    def test_sighup_reopens_the_log_file(self):
        """What log rotation does: move the file away, then SIGHUP; later entries go to a new
        file of the old name, none to the moved one."""
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry, level="Info").start()
        dated = c.entries_path()
        moved = dated + ".1"
        os.rename(dated, moved)
        os.kill(c.pid(), signal.SIGHUP)
        self.assertTrue(wait_until(lambda: c.has("signal received"), 10), c.output())
        status, _, _ = api("GET", "/api/status/ping")
        self.assertEqual(status, 200)
        c.wait_for("Ping")
        code, _ = c.stop(signal.SIGTERM)
        self.assertEqual(code, 0, c.output())
        with open(moved, encoding="utf-8") as f:
            old = [json.loads(line).get("message") for line in f]
        self.assertIn("listen http on 0.0.0.0:46846", old)
        for message in ("signal received", "Ping", "service stopped in terminal."):
            self.assertNotIn(message, old)
            self.assertIn(message, c.messages())
        self.assertEqual(os.stat(dated).st_mode & 0o777, 0o600)

    def test_sigterm_during_a_request(self):
        slow = EventsServer(self.dir, "slow", allow=["ALLOWED-1"], extra=["--delay", "8"])
        self.addCleanup(slow.stop)
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry, server_port=slow.port).start()
        c.scan(entry, "ALLOWED-1")
        time.sleep(0.5)  # the request is on its way; the simulator answers (and records) in 8 s
        code, took = c.stop(signal.SIGTERM)
        self.assertEqual(code, 0, c.output())
        self.assertLess(took, 5, "a stop must not wait for the events server")

    def test_stalled_api_clients_do_not_hold_up_a_stop(self):
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start()
        stalled = []
        for partial in (b"GET /api/status/ping HTTP/1.1\r\nHost: x\r\n",
                        b"POST /api/config/network HTTP/1.1\r\nHost: x\r\n"
                        b"Content-Type: application/json\r\nContent-Length: 40\r\n\r\n{"):
            s = socket.create_connection(("127.0.0.1", 46846))
            self.addCleanup(s.close)
            s.sendall(partial)
            stalled.append(s)
        time.sleep(0.3)  # both requests have reached the server
        code, took = c.stop(signal.SIGTERM)
        self.assertEqual(code, 0, c.output())
        self.assertLess(took, 5, "a stop must not wait for clients that stall")
        self.assertIn("service stopped in terminal.", c.messages())

    def test_events_server_down(self):
        entry = self.reader("entry")
        with socket.socket() as s:  # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            dead = s.getsockname()[1]
        c = self.controller(readers=[entry], entry=entry, server_port=dead).start()
        c.scan(entry, "ALLOWED-1")
        c.wait_for("can't request access")
        # The loop goes on at once: the next code is served too.
        c.scan(entry, "ALLOWED-2")
        c.wait_for("can't request access", 2)
        self.assertNotIn("Enter", c.messages())
        self.assertEqual(c.stop()[0], 0)

    def test_exit_reader_and_two_readers_at_once(self):
        entry, exit_ = self.reader("entry"), self.reader("exit")
        c = self.controller(readers=[entry, exit_], entry=entry, exit=exit_).start()
        self.assertEqual(
            [m for m in c.messages() if m.startswith("Found device: ")],
            ["Found device: " + entry.identity, "Found device: " + exit_.identity],
        )
        c.scan(exit_, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        self.assertEqual(loop_messages(c.messages(), "ALLOWED-1", "Enter Confirm Done"), GRANT_EXIT)
        c.scan(entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done", 2)
        sent = [(r["code"], r["direction"], r["decision"]) for r in self.sim.requests()]
        self.assertEqual(sent, [("ALLOWED-1", 2, "grant"), ("ALLOWED-1", 1, "grant")])
        self.assertEqual(c.stop()[0], 0)

    def test_network_change_takes_effect_and_persists(self):
        other = EventsServer(self.dir, "other", allow=["ALLOWED-1"])
        self.addCleanup(other.stop)
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start()
        status, _, body = api("POST", "/api/config/network",
                              json.dumps({"ip": "127.0.0.1", "port": other.port}))
        self.assertEqual((status, body), (200, "{}\n"))
        c.scan(entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        self.assertEqual([r["code"] for r in other.requests()], ["ALLOWED-1"])
        self.assertEqual(self.sim.requests(), [])
        # A body the API refuses leaves the address as it is.
        status, _, _ = api("POST", "/api/config/network",
                           json.dumps({"ip": "127.0.0.1", "port": self.sim.port}),
                           content_type="application/json; charset=utf-8")
        self.assertEqual(status, 415)
        self.assertEqual(c.stop()[0], 0)

        # After a restart the stored address is the one in force.
        c.start()
        c.scan(entry, "REFUSED-1")
        c.wait_for("no action")
        self.assertEqual([r["code"] for r in other.requests()], ["ALLOWED-1", "REFUSED-1"])
        self.assertEqual(self.sim.requests(), [])
        self.assertEqual(c.stop()[0], 0)

    def test_a_closed_standard_output_costs_lines_not_the_process(self):
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start(stdout_closed=True)
        # The new address is written to standard output, which has no reader any more.
        status, _, body = api("POST", "/api/config/network",
                              json.dumps({"ip": "127.0.0.1", "port": self.sim.port}))
        self.assertEqual((status, body), (200, "{}\n"))
        self.assertIsNone(c.proc.poll(), "the controller ended:\n" + c.output())
        status, _, _ = api("GET", "/api/status/ping")
        self.assertEqual(status, 200)
        c.scan(entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())

    def test_console_lines_carry_priorities_on_the_journals_stream(self):
        """Standard error named by JOURNAL_STREAM, as systemd names the journal's stream: every
        console line starts with its syslog priority; journalctl -p err finds the errors."""
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry)
        out = os.path.join(self.dir, "run.out")
        open(out, "a").close()
        st = os.stat(out)
        c.start(env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
        self.sim.stop()
        c.scan(entry, "ALLOWED-1")
        c.wait_for("can't request access")
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())
        priority = {"TRC": "<7>", "DBG": "<7>", "INF": "<6>", "WRN": "<4>", "ERR": "<3>"}
        seen = set()
        for line in c.output().splitlines():
            m = re.match(r"^(<\d>)?\d{4}-\d\d-\d\dT\S+ ([A-Z]{3}) ", line)
            if m:
                self.assertEqual(m.group(1), priority[m.group(2)], line)
                seen.add(m.group(2))
        self.assertTrue({"TRC", "DBG", "INF", "ERR"} <= seen, seen)

    def test_stop_while_waiting_for_readers(self):
        c = self.controller(readers=[]).start(wait_ready=False)
        c.wait_for("Waiting for devices...")
        code, took = c.stop(signal.SIGINT)
        self.assertEqual(code, 0, c.output())
        self.assertLess(took, 5)
        m = c.messages()
        self.assertIn("service stopped in terminal.", m)
        self.assertFalse(any(x.startswith("listen http") for x in m), "the local API was started")

    def test_watchdog_pings_from_start_through_serving(self):
        # A stand-in for systemd's notification socket, watching at 400 ms: pings every 200 ms.
        path = os.path.join(self.dir, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(sock.close)
        sock.settimeout(5)

        def pings(n):
            got = [sock.recv(64).decode() for _ in range(n)]
            return [m for m in got if m == "WATCHDOG=1"]

        # The port is held at first: the pings go on while the API waits for it.
        held = socket.socket()
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("0.0.0.0", 46846))
        held.listen()
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start(
            wait_ready=False, env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "400000"})
        self.assertEqual(sock.recv(64).decode(), "READY=1")
        self.assertEqual(len(pings(3)), 3)
        held.close()
        c.wait_for("listen http on 0.0.0.0:46846")
        self.assertGreaterEqual(len(pings(4)), 3)
        # The checks of the API go to a path without a route: the request log stays quiet.
        self.assertFalse(any(e.get("message") == "Ping" for e in c.entries()))
        self.assertEqual(c.stop()[0], 0)

    def test_local_api_port_held_at_start(self):
        # An outgoing connection may hold the API's port for a while: the API comes up once the
        # port is free (failing only after a minute, which the unit tests cover).
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 46846))
        s.listen()
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start(wait_ready=False)
        c.wait_for("Found device: " + entry.identity)
        time.sleep(0.5)
        self.assertIsNone(c.proc.poll(), c.output())
        s.close()
        c.wait_for("listen http on 0.0.0.0:46846")
        status, _, _ = api("GET", "/api/status/ping")
        self.assertEqual(status, 200)
        self.assertEqual(c.stop()[0], 0)


class Readers(unittest.TestCase):
    def test_lists_configured_ports_with_identity_and_role(self):
        folder = new_folder(self, "ostrel_run_")
        readers = [Reader(folder, n) for n in ("entry", "exit", "spare")]
        for r in readers:
            self.addCleanup(r.stop)
        entry, exit_, spare = readers
        c = Controller(folder, 1, readers=readers, entry=entry, exit=exit_)
        r = subprocess.run([os.environ["OSTREL_BIN"], "readers", "-c", c.config], cwd=folder,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        # USB readers of this machine, if any, come first.
        listed = [l.split("\t") for l in r.stdout.splitlines()][-3:]
        # Then the names under the other two namings: links in a test folder have none.
        others = ["by-path=-", "by-id=-"]
        self.assertEqual(listed, [[entry.link, entry.identity, "-", "entry", *others],
                                  [exit_.link, exit_.identity, "-", "exit", *others],
                                  [spare.link, spare.identity, "-", "none", *others]])


class Demo(unittest.TestCase):
    """The README's run command ends with this script: it must tell a working system from a
    broken one."""

    def test_demo_reports_each_scan(self):
        if port_in_use():
            self.skipTest("port 46846 is taken by something else on this machine")
        folder = new_folder(self, "ostrel_run_")
        tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
        r = subprocess.run(
            [sys.executable, os.path.join(tools, "demo.py"), os.environ["OSTREL_BIN"],
             "--folder", os.path.join(folder, "demo")],
            capture_output=True, text=True, timeout=120,
        )
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        summary = r.stdout[r.stdout.index("Summary"):]
        for line in ("ALLOWED-1    granted                66 (entry enter), 71 (entry confirmation)",
                     "REFUSED-7    refused                none",
                     "#FYCOMFW#    release (no request)   54 (signal)",
                     "2 access request(s) [ALLOWED-1 grant, REFUSED-7 refuse]",
                     "stop: exit status 0"):
            self.assertIn(line, summary)
        self.assertTrue(summary.rstrip().endswith("demo finished: all as expected"))
        self.assertFalse(port_in_use(), "the demo left the controller running")


if __name__ == "__main__":
    unittest.main()
