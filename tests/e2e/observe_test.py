"""Health and metrics of a running controller on its observation listener."""

import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import (OBSERVE_PORT, Controller, EventsServer, Reader, metric_samples,  # noqa: E402
                     observe, port_in_use, wait_until)

LISTEN = f"[observe]\nlisten = '127.0.0.1:{OBSERVE_PORT}'\n"


def health():
    got = observe("/health")
    if got is None:
        return None
    status, headers, body = got
    return status, headers, json.loads(body)


def scans(samples, decision, role="entry"):
    return samples.get(f'ostrel_scans_total{{decision="{decision}",role="{role}"}}')


def requests(samples, result, kind="access"):
    return samples.get(f'ostrel_events_requests_total{{kind="{kind}",result="{result}"}}')


class Observe(unittest.TestCase):
    def setUp(self):
        for port in (46846, OBSERVE_PORT):
            if port_in_use(port):
                self.skipTest(f"port {port} is taken by something else on this machine")
        self.dir = tempfile.mkdtemp(prefix="ostrel_observe_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sim = EventsServer(self.dir, "events", allow=["ALLOWED-1"])
        self.addCleanup(self.sim.stop)

    def reader(self, name):
        r = Reader(self.dir, name)
        self.addCleanup(r.stop)
        return r

    def controller(self, extra=LISTEN, **kw):
        c = Controller(self.dir, self.sim.port, extra=extra, **kw)
        self.addCleanup(lambda: c.proc and c.proc.poll() is None and c.proc.kill())
        return c

    def wait_health(self, status, timeout=15):
        got = wait_until(lambda: (h := health()) and h[0] == status and h, timeout)
        self.assertTrue(got, f"/health never answered {status}: {health()}")
        return got

    def test_health_while_waiting_for_readers(self):
        c = self.controller(readers=[]).start(wait_ready=False)
        c.wait_for("Waiting for devices...")
        status, headers, body = self.wait_health(503)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(body["status"], "unavailable")
        self.assertEqual(body["reason"], "no reader attached")
        self.assertEqual(body["readers"], [])
        self.assertEqual(body["events_server"]["address"], f"http://127.0.0.1:{self.sim.port}/api/v1/events")
        self.assertGreater(body["uptime_seconds"], 0)
        self.assertTrue(body["version"])
        # The listener is not the local API: no request log entry, no route of its own there.
        self.assertFalse(any(e.get("uri") == "/health" for e in c.entries()))
        self.assertEqual(observe("/api/status/ping")[0], 404)
        self.assertEqual(observe("/metrics", method="POST")[0], 405)
        # Waiting for a reader is no reason to restart; it is one not to send traffic.
        self.assertEqual(self.probe("/livez"), (200, "ok\n"))
        self.assertEqual(self.probe("/readyz"), (503, "no reader attached\n"))
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())
        self.assertTrue(wait_until(lambda: observe("/health") is None, 5),
                        "the listener outlived the run")

    def test_health_with_a_reader_and_with_the_events_server_down(self):
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start()
        _, _, body = self.wait_health(200)
        self.assertEqual(body["status"], "ok")
        self.assertEqual(body["reason"], "")
        [r] = body["readers"]
        self.assertEqual((r["port"], r["identity"], r["role"], r["open"]),
                         (entry.name, entry.identity, "entry", True))
        self.assertTrue(body["events_server"]["ok"])
        self.assertEqual(body["events_server"]["consecutive_failures"], 0)
        self.assertTrue(body["heartbeat"]["ok"])

        c.scan(entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        _, _, body = self.wait_health(200)
        self.assertIsNotNone(body["readers"][0]["last_code"])

        self.sim.stop()
        c.scan(entry, "ALLOWED-1")
        _, _, body = self.wait_health(503)
        self.assertTrue(body["reason"].startswith("the last exchange with the events server failed"),
                        body["reason"])
        self.assertFalse(body["events_server"]["ok"])
        self.assertGreaterEqual(body["events_server"]["consecutive_failures"], 1)
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())

    def test_metrics_after_a_grant_a_refusal_and_a_failed_request(self):
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start()
        self.wait_health(200)
        status, headers, text = observe("/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        before = metric_samples(text)
        self.assertEqual(before['ostrel_readers_open{role="entry"}'], 1)
        self.assertGreater(before["process_resident_memory_bytes"], 0)
        self.assertGreater(before["process_open_fds"], 0)
        self.assertGreater(before["process_start_time_seconds"], 0)

        c.scan(entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        c.scan(entry, "REFUSED-9")
        c.wait_for("no action")
        self.sim.stop()
        c.scan(entry, "ALLOWED-1")
        c.wait_for("can't request access")

        after = metric_samples(observe("/metrics")[2])
        moved = lambda f, *a: f(after, *a) - f(before, *a)  # noqa: E731
        self.assertEqual(moved(scans, "granted"), 1)
        self.assertEqual(moved(scans, "refused"), 1)
        self.assertEqual(moved(scans, "error"), 1)
        self.assertEqual(moved(scans, "granted", "exit"), 0)
        self.assertEqual(moved(requests, "ok"), 2)
        self.assertEqual(moved(requests, "failed"), 1)
        count = 'ostrel_events_request_duration_seconds_count{kind="access"}'
        self.assertEqual(after[count] - before[count], 3)
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())

    def probe(self, path):
        got = observe(path)
        return got and (got[0], got[2])

    def test_probes_with_the_events_server_down(self):
        """An events server away makes the door unready, never dead: an orchestrator that
        restarts on /livez leaves it alone."""
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry).start()
        self.wait_health(200)
        self.assertEqual(self.probe("/readyz"), (200, "ok\n"))
        self.assertEqual(self.probe("/livez"), (200, "ok\n"))
        self.assertEqual(observe("/livez")[1]["Content-Type"], "text/plain; charset=utf-8")

        self.sim.stop()
        c.scan(entry, "ALLOWED-1")
        c.wait_for("can't request access")
        status, body = self.probe("/readyz")
        self.assertEqual(status, 503)
        self.assertTrue(body.startswith("the last exchange with the events server failed: "), body)
        self.assertEqual(self.probe("/livez"), (200, "ok\n"))
        self.assertEqual(self.wait_health(503)[0], 503)
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())

    def test_build_process_and_last_success_metrics(self):
        started = time.time()
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry,
                            extra=LISTEN + "[offline]\ngrant_ttl = '10m'\n").start()
        self.wait_health(200)
        c.scan(entry, "ALLOWED-1")
        c.wait_for("Enter Confirm Done")
        done = time.time()
        text = observe("/metrics")[2]
        samples = metric_samples(text)
        [info] = [k for k in samples if k.startswith("ostrel_build_info{")]
        self.assertEqual(samples[info], 1)
        self.assertRegex(info, r'^ostrel_build_info\{edition="[^"]+",version="[^"]+"\}$')
        for name in ("ostrel_access_last_success_timestamp_seconds",
                     "ostrel_heartbeat_last_success_timestamp_seconds"):
            self.assertGreaterEqual(samples[name], started - 1, name)
            self.assertLessEqual(samples[name], done + 1, name)
        self.assertEqual(samples["ostrel_offline_cache_entries"], 1)
        self.assertGreater(samples["process_cpu_seconds_total"], 0)
        self.assertGreater(samples["process_virtual_memory_bytes"],
                           samples["process_resident_memory_bytes"])
        self.assertGreaterEqual(samples["process_max_fds"], 1024)
        self.assertIn("# TYPE process_cpu_seconds_total counter\n", text)
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())

    def test_a_taken_port_leaves_the_controller_running(self):
        with socket.socket() as s:
            # Scrapes of an earlier run leave the port in TIME_WAIT for a minute; a listener is
            # still refused a second one.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", OBSERVE_PORT))
            s.listen()
            entry = self.reader("entry")
            c = self.controller(readers=[entry], entry=entry).start()
            c.wait_for("observation listener off")
            [e] = [e for e in c.entries() if e.get("message") == "observation listener off"]
            self.assertEqual(e["level"], "error")
            self.assertIn(f"observe.listen 127.0.0.1:{OBSERVE_PORT}", e["error"])
            self.assertIn("address already in use", e["error"])
            c.scan(entry, "ALLOWED-1")
            c.wait_for("Enter Confirm Done")
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())

    def test_a_bad_value_names_the_key(self):
        entry = self.reader("entry")
        c = self.controller(readers=[entry], entry=entry,
                            extra="[observe]\nlisten = '127.0.0.1'\n").start()
        c.wait_for("observation listener off")
        [e] = [e for e in c.entries() if e.get("message") == "observation listener off"]
        self.assertIn('observe.listen "127.0.0.1" is not "host:port"', e["error"])
        self.assertEqual(c.stop(signal.SIGINT)[0], 0, c.output())


if __name__ == "__main__":
    unittest.main()
