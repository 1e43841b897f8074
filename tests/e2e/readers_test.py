"""Readers that come and go while `Ostrel run` serves them, and stable reader names, with
simulated readers on pseudo-terminals behind links in a test folder."""

import os
import subprocess
import sys
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import Controller, EventsServer, Reader, new_folder, wait_until  # noqa: E402
from reader_sim import reader_id  # noqa: E402




def served(test, server, reader, code, timeout=10):
    """Scans code until the events server has it (a scan before the loop reads is dropped)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        reader.send(code)
        if wait_until(lambda: any(r.get("code") == code for r in server.requests()), 0.3):
            return time.monotonic()
    test.fail(f"{code} never reached the events server")


class Hotplug(unittest.TestCase):
    def start(self, folder, extra):
        self.server = EventsServer(folder, "events", allow=["LATE-1", "BACK-1", "BEFORE-1"])
        self.addCleanup(self.server.stop)
        # A reader present from the start: the controller waits for one before it serves any.
        stranger = Reader(folder, "stranger")
        self.addCleanup(stranger.stop)
        link = os.path.join(folder, "entry")
        planned = types.SimpleNamespace(name=link)
        c = Controller(folder, self.server.port, readers=[stranger, planned],
                       extra=f"entry = '{link}'\nhotplug = true\n")
        c.start()
        self.addCleanup(lambda: c.proc.poll() is None and c.stop())
        c.wait_for("Found device: " + stranger.identity)
        return c, link

    def test_role_reader_plugged_in_after_the_start_is_served(self):
        folder = new_folder(self, "ostrel_readers_")
        c, link = self.start(folder, "")
        plugged = time.monotonic()
        entry = Reader(folder, "entry")
        self.addCleanup(entry.stop)
        at = served(self, self.server, entry, "LATE-1")
        # For the record; the speed itself is not this test's to judge.
        print(f"served {at - plugged:.2f} s after the reader appeared", file=sys.stderr)
        c.wait_for("Found device: " + reader_id(link))

    def test_unplugged_reader_writes_one_entry_going_and_one_back(self):
        folder = new_folder(self, "ostrel_readers_")
        entry = Reader(folder, "entry")
        c, link = self.start(folder, "")
        served(self, self.server, entry, "BEFORE-1")
        errors_before = sum(e.get("level") == "error" for e in c.entries())

        entry.stop()  # pulled out: the link goes, the line hangs up
        c.wait_for("reader gone")
        time.sleep(4.5)  # more than two capture pauses of an unplugged reader
        self.assertEqual(c.messages().count("reader gone"), 1)
        self.assertEqual(c.messages().count("can't capture"), 0)
        errors = [e for e in c.entries() if e.get("level") == "error"]
        self.assertEqual(len(errors) - errors_before, 1, errors)

        again = Reader(folder, "entry")
        self.addCleanup(again.stop)
        c.wait_for("reader back")
        served(self, self.server, again, "BACK-1")
        self.assertEqual(c.messages().count("reader back"), 1)
        self.assertEqual(c.messages().count("reader gone"), 1)


class StableNames(unittest.TestCase):
    def test_by_path_naming_names_and_serves_the_socket(self):
        """The by-path folder is the test's own (readers.link_root, a key for tests): its link
        leads to the reader's line as udev's would to a USB socket's tty."""
        folder = new_folder(self, "ostrel_readers_")
        server = EventsServer(folder, "events", allow=["SOCKET-1"])
        self.addCleanup(server.stop)
        entry = Reader(folder, "entry")
        self.addCleanup(entry.stop)
        root = os.path.join(folder, "serial")
        os.makedirs(os.path.join(root, "by-path"))
        by_path = os.path.join(root, "by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0")
        os.symlink(entry.port, by_path)

        c = Controller(folder, server.port, readers=[entry],
                       extra=f"naming = 'by-path'\nlink_root = '{root}'\nentry = '{by_path}'\n")
        r = subprocess.run([os.environ["OSTREL_BIN"], "readers", "-c", c.config], cwd=folder,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [l.split("\t") for l in r.stdout.splitlines()]
        self.assertIn([by_path, reader_id(by_path), "-", "entry", f"device={entry.link}",
                       "by-id=-"], rows)

        c.start()
        self.addCleanup(lambda: c.proc.poll() is None and c.stop())
        c.wait_for("Found device: " + reader_id(by_path))
        served(self, server, entry, "SOCKET-1")
        # No fallback warning: the port had its link.
        self.assertNotIn("no stable link for serial port, its device name is used", c.messages())


if __name__ == "__main__":
    unittest.main()
