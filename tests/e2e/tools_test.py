"""The events-server simulator, the simulated reader and the scan script, driven as programs."""

import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EVENTS_SIM = os.path.join(ROOT, "tools", "events_sim.py")
READER_SIM = os.path.join(ROOT, "tools", "reader_sim.py")
SCAN = os.path.join(ROOT, "tools", "scan")

ACCESS = "/api/v1/events/access"
STATUS = "/api/v1/events/status"
GRANT_1 = '{"user":null,"message":"","action":{"output":"1","input":"","timeout":0},"confirmation":null}'
GRANT_2 = GRANT_1.replace('"output":"1"', '"output":"2"')
REFUSAL = '{"user":null,"message":"","action":null,"confirmation":null}'
# Bodies exactly as the controller's client writes them (taken from its own tests).
CLIENT_BODY_ABC = (
    '{"serialNumber":"1234567890","identification":{"credentials":{"tags":[{"type":12288,'
    '"number":"ABC"}]}},"workcode":0,"inOut":1,"ts":"2023-06-02T10:15:30.1234567+02:00"}'
)
CLIENT_BODY_EMPTY_ID = (
    '{"serialNumber":"1234567890","identification":{},"workcode":0,"inOut":2,'
    '"ts":"2023-06-02T10:15:30+02:00"}'
)
CLIENT_HEARTBEAT = (
    '{"serialNumber":"1234567890","model":"","version":"","uptime":0,"temperature":0,"ip":"",'
    '"ts":"2023-06-02T10:15:30.5+02:00","ioActions":{"inputs":null,"outputs":'
    '[{"name":"enterOut","io":"1"},{"name":"exitOut","io":"2"}]}}'
)
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (\S+)(?: code=(.+) direction=(\S+))? decision=(\S+)$")


def go_json(text):
    """Text as the controller's encoder writes it: <, > and & escaped, other characters as UTF-8."""
    return (
        json.dumps(text, ensure_ascii=False)
        .replace("<", "\\u003c")
        .replace(">", "\\u003e")
        .replace("&", "\\u0026")
        .replace("\u2028", "\\u2028")
        .replace("\u2029", "\\u2029")
    )


def access_body(code, direction):
    """An access request for a scanned code; a zero-valued tag field is left out, as the client does."""
    tag = '{"type":12288' + ("" if code == "" else ',"number":' + go_json(code)) + "}"
    return (
        '{"serialNumber":"1234567890","identification":{"credentials":{"tags":[' + tag + "]}},"
        f'"workcode":0,"inOut":{direction},"ts":"2026-12-16T09:00:00.25+01:00"}}'
    )


class Tmp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel_tools_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


class EventsSim(Tmp):
    def start(self, *args):
        self.record = self.path("record.jsonl")
        proc = subprocess.Popen(
            [sys.executable, EVENTS_SIM, "--record", self.record, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
        )
        self.addCleanup(self.stop, proc)
        first = proc.stdout.readline()
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", first)
        self.assertIsNotNone(m, first + proc.stderr.read() if proc.poll() is not None else first)
        self.port = int(m.group(1))
        self.proc = proc
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def post(self, path, body, method="POST", timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            # The client's own headers: no Content-Type, a length, gzip offered.
            headers = {"User-Agent": "Ostrel/1.0", "Accept-Encoding": "gzip"}
            conn.request(method, path, body=body.encode() if body is not None else None, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read().decode()
        finally:
            conn.close()

    def out_line(self):
        line = self.proc.stdout.readline()
        m = LINE.match(line.rstrip("\n"))
        self.assertIsNotNone(m, line)
        return m.groups()

    def records(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


class AccessDecisions(EventsSim):
    CASES = [
        # name, body, status, answer, printed code, direction, decision, recorded code
        ("client body, allowed, entry", CLIENT_BODY_ABC, 200, GRANT_1, "ABC", "1", "grant", "ABC"),
        ("allowed at the exit", access_body("ABC", 2), 200, GRANT_2, "ABC", "2", "grant", "ABC"),
        ("not allowed", access_body("ABD", 1), 200, REFUSAL, "ABD", "1", "refuse", "ABD"),
        ("letter case counts", access_body("abc", 1), 200, REFUSAL, "abc", "1", "refuse", "abc"),
        ("unknown direction", access_body("ABC", 3), 200, REFUSAL, "ABC", "3", "refuse", "ABC"),
        ("escaped characters", access_body("A&B <1>", 2), 200, GRANT_2, '"A&B <1>"', "2", "grant", "A&B <1>"),
        ("empty code, number left out", access_body("", 1), 200, REFUSAL, '""', "1", "refuse", ""),
        ("no credentials", CLIENT_BODY_EMPTY_ID, 200, REFUSAL, "-", "2", "refuse", None),
        ("line end in a code", access_body("X\nY", 1), 200, REFUSAL, '"X\\nY"', "1", "refuse", "X\nY"),
    ]

    def test_answers_print_and_record_each_request(self):
        self.start("--allow", "ABC", "--allow", "A&B <1>")
        for name, body, status, answer, shown, direction, decision, code in self.CASES:
            with self.subTest(name):
                got_status, got = self.post(ACCESS, body)
                self.assertEqual((got_status, got), (status, answer))
                self.assertEqual(self.out_line(), (ACCESS, shown, direction, decision))
                rec = self.records()[-1]
                self.assertEqual(
                    (rec["method"], rec["path"], rec["status"], rec["code"], rec["direction"], rec["decision"], rec["body"]),
                    ("POST", ACCESS, status, code, int(direction), decision, body),
                )
        self.assertEqual(len(self.records()), len(self.CASES))

    def test_bodies_that_are_no_access_request(self):
        self.start("--allow", "ABC")
        cases = [
            ("not JSON", "code=ABC"),
            ("not an object", '["ABC"]'),
            ("direction as text", access_body("ABC", 1).replace('"inOut":1', '"inOut":"1"')),
            ("identification missing", '{"serialNumber":"1234567890","workcode":0,"inOut":1}'),
            ("tags not a list", '{"identification":{"credentials":{"tags":{}}},"inOut":1}'),
            ("number not a text", '{"identification":{"credentials":{"tags":[{"type":12288,"number":7}]}},"inOut":1}'),
            ("empty body", ""),
        ]
        for name, body in cases:
            with self.subTest(name):
                status, _ = self.post(ACCESS, body)
                self.assertEqual(status, 400)
                self.assertEqual(self.out_line()[3], "bad-request")
                self.assertEqual(self.records()[-1]["decision"], "bad-request")

    def test_allow_file_is_read_for_every_request(self):
        allow = self.path("allow.txt")
        with open(allow, "w", encoding="utf-8", newline="") as f:
            f.write("FIRST\r\n\nSECOND\n")
        self.start("--allow-file", allow, "--allow", "CLI")
        for code, answer in [("FIRST", GRANT_1), ("SECOND", GRANT_1), ("CLI", GRANT_1), ("THIRD", REFUSAL), ("", REFUSAL)]:
            with self.subTest(code):
                self.assertEqual(self.post(ACCESS, access_body(code, 1)), (200, answer))
        with open(allow, "w", encoding="utf-8") as f:
            f.write("THIRD\n")
        self.assertEqual(self.post(ACCESS, access_body("THIRD", 2)), (200, GRANT_2))
        self.assertEqual(self.post(ACCESS, access_body("FIRST", 1)), (200, REFUSAL))

    def test_missing_allow_file_fails_at_start(self):
        proc = subprocess.run(
            [sys.executable, EVENTS_SIM, "--allow-file", self.path("none.txt")],
            capture_output=True, text=True, timeout=30,
        )
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("none.txt", proc.stderr)
        self.assertEqual(proc.stdout, "")


class OtherRoutes(EventsSim):
    def test_heartbeat_is_accepted_and_other_routes_are_not_found(self):
        self.start("--allow", "ABC", "--status-code", "500", "--garbage")
        cases = [
            # method, path, body, status, decision
            ("POST", STATUS, CLIENT_HEARTBEAT, 200, "accept"),
            ("POST", STATUS + "?x=1", "", 200, "accept"),
            ("GET", ACCESS, None, 404, "not-found"),
            ("GET", "/api/status/ping", None, 404, "not-found"),
            ("POST", "/api/v1/events/accesss", CLIENT_BODY_ABC, 404, "not-found"),
            ("POST", "/api/v1/events", CLIENT_BODY_ABC, 404, "not-found"),
            ("PUT", STATUS, CLIENT_HEARTBEAT, 404, "not-found"),
            ("DELETE", "/", None, 404, "not-found"),
        ]
        for method, path, body, status, decision in cases:
            with self.subTest(f"{method} {path}"):
                got_status, got = self.post(path, body, method=method)
                self.assertEqual(got_status, status)
                if status == 200:
                    # The fault options are for access requests; a heartbeat still gets a clean answer.
                    self.assertEqual(json.loads(got), json.loads(REFUSAL))
                self.assertEqual(self.out_line(), (path.split("?")[0], None, None, decision))
                rec = self.records()[-1]
                self.assertEqual((rec["method"], rec["status"], rec["decision"]), (method, status, decision))
                self.assertEqual(rec["body"], body or "")

    def test_request_without_length_is_refused(self):
        self.start()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"POST " + ACCESS.encode() + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"5\r\nhello\r\n0\r\n\r\n")
            head = s.recv(4096).decode()
        self.assertTrue(head.startswith("HTTP/1.1 411 "), head)
        self.assertEqual(self.out_line()[3], "bad-request")


class KeptAlive(EventsSim):
    def test_each_answer_comes_whole_in_one_piece(self):
        """An answer written in two pieces has its second held back on a kept-alive connection
        until the client's delayed ACK: the whole answer must be there at the first receive."""
        self.start("--allow", "ABC")
        requests = [(ACCESS, CLIENT_BODY_ABC, GRANT_1), (STATUS, CLIENT_HEARTBEAT, REFUSAL),
                    (ACCESS, access_body("NOPE", 1), REFUSAL)]
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            for path, body, answer in requests:
                with self.subTest(path):
                    s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                              f"\r\n{body}".encode())
                    got = s.recv(65536).decode()
                    head, sep, payload = got.partition("\r\n\r\n")
                    self.assertTrue(head.startswith("HTTP/1.1 200 "), got)
                    self.assertEqual(sep, "\r\n\r\n", got)
                    self.assertEqual(payload, answer, "the body came apart from the headers")

    def test_head_answer_has_no_body(self):
        self.start()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nHEAD /y HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while got.count(b"\r\n\r\n") < 2:
                chunk = s.recv(65536)
                self.assertTrue(chunk, got)
                got += chunk
        answers = got.split(b"\r\n\r\n")
        self.assertEqual(len(answers), 3, got)
        self.assertTrue(all(a.startswith(b"HTTP/1.1 404 ") for a in answers[:2]), got)
        self.assertEqual(answers[2], b"", "a HEAD answer carried a body")


class FaultOptions(EventsSim):
    def test_status_code_and_garbage(self):
        cases = [
            # options, code, status, answer is JSON, answer
            (["--status-code", "500"], "ABC", 500, True, GRANT_1),
            (["--status-code", "404"], "NOPE", 404, True, REFUSAL),
            (["--garbage"], "ABC", 200, False, None),
            (["--garbage", "--status-code", "503"], "NOPE", 503, False, None),
        ]
        for opts, code, status, is_json, answer in cases:
            with self.subTest(" ".join(opts)):
                proc = self.start("--allow", "ABC", *opts)
                got_status, got = self.post(ACCESS, access_body(code, 1))
                self.assertEqual(got_status, status)
                if is_json:
                    self.assertEqual(got, answer)
                else:
                    with self.assertRaises(ValueError):
                        json.loads(got)
                # The decision is still made and shown, whatever the answer looks like.
                self.assertEqual(self.out_line()[3], "grant" if code == "ABC" else "refuse")
                self.stop(proc)

    def test_bad_status_code_is_refused(self):
        for n in ["99", "600", "x"]:
            with self.subTest(n):
                proc = subprocess.run([sys.executable, EVENTS_SIM, "--status-code", n],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(proc.returncode, 2)

    def test_delay_holds_the_answer_and_stop_does_not_wait_for_it(self):
        self.start("--allow", "ABC", "--delay", "60")
        with self.assertRaises((socket.timeout, TimeoutError)):
            self.post(ACCESS, CLIENT_BODY_ABC, timeout=0.3)
        # The heartbeat is not delayed.
        self.assertEqual(self.post(STATUS, CLIENT_HEARTBEAT)[0], 200)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0)


class Lifecycle(EventsSim):
    def test_stops_cleanly_on_signals(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                proc = self.start()
                self.assertEqual(self.post(STATUS, CLIENT_HEARTBEAT)[0], 200)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(err, "")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", self.port), timeout=5).close()

    def test_keeps_answering_when_nobody_reads_its_output(self):
        self.start("--allow", "ABC")
        self.proc.stdout.close()
        for _ in range(3):
            self.assertEqual(self.post(ACCESS, CLIENT_BODY_ABC), (200, GRANT_1))
        self.assertEqual(len(self.records()), 3)

    def test_port_file_and_fixed_port(self):
        port_file = self.path("port")
        self.start("--port-file", port_file)
        with open(port_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), f"{self.port}\n")
        first = self.port
        self.stop(self.proc)
        self.start("--port", str(first))
        self.assertEqual(self.port, first)
        self.assertEqual(self.post(ACCESS, access_body("X", 1)), (200, REFUSAL))


# From the controller's own reader-identity tests: port name -> identity.
KNOWN_IDS = [
    ("COM3", "a6eaf47c-7867-5235-9ff1-6d4cf6433e18"),
    ("/dev/ttyACM0", "657d9093-775a-5432-9420-ff1456f5a13f"),
    ("/dev/serial/by-id/usb-Scanner_0001-if00", "8f230e9a-0480-5aa6-935a-fdab4e680f5e"),
    ("/dev/pts/7", "4368a54d-6eaf-5503-a031-9c01e42d675f"),
    ("", "e129f27c-5103-5c5c-844b-cdf0a15e160d"),
    ("\u00e9", "ed49db43-7e04-576f-8b0f-7b95da62fc9c"),
]


def reader_identity(name):
    out = subprocess.run([sys.executable, READER_SIM, "--identity-only", name],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return out.rstrip("\n")


class ReaderIdentity(unittest.TestCase):
    def test_identity_of_known_port_names(self):
        for name, want in KNOWN_IDS:
            with self.subTest(name):
                self.assertEqual(reader_identity(name), want)


class ReaderSim(Tmp):
    def start(self, *args, link=None):
        self.link = link or self.path("entry")
        proc = subprocess.Popen([sys.executable, READER_SIM, "--link", self.link, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop, proc)
        info = {}
        for line in proc.stdout:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "ready":
                break
            info[key] = value
        else:
            self.fail("reader_sim ended before it was ready: " + proc.stderr.read())
        self.proc = proc
        return info

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def open_port(self):
        fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        return fd

    def read_port(self, fd, want, wait=10.0):
        """Reads until want bytes came or wait seconds passed; gives what came."""
        data = b""
        end = time.monotonic() + wait
        while len(data) < want:
            left = end - time.monotonic()
            if left <= 0:
                break
            if select.select([fd], [], [], left)[0]:
                data += os.read(fd, 4096)
        return data

    def feed(self, data):
        with open(self.link + ".scan", "wb") as f:
            f.write(data)


class ReaderStart(ReaderSim):
    def test_link_identity_and_fifo(self):
        info = self.start()
        self.assertTrue(info["port"].startswith("/dev/pts/"), info)
        self.assertEqual(os.readlink(self.link), info["port"])
        self.assertEqual(info["link"], self.link)
        self.assertEqual(info["scan"], self.link + ".scan")
        self.assertTrue(os.path.exists(info["scan"]))
        self.assertEqual(os.stat(info["scan"]).st_mode & 0o170000, 0o010000)  # a FIFO
        # The identity is that of the listed text, the link, not of the device it points to.
        self.assertEqual(info["identity"], reader_identity(self.link))
        self.assertNotEqual(info["identity"], reader_identity(info["port"]))

    def test_leftovers_of_an_earlier_run_are_replaced(self):
        link = self.path("exit")
        os.symlink("/dev/pts/does-not-exist", link)
        os.mkfifo(link + ".scan")
        info = self.start(link=link)
        self.assertEqual(os.readlink(link), info["port"])
        fd = self.open_port()
        self.feed(b"OK\n")
        self.assertEqual(self.read_port(fd, 4), b"OK\r\n")

    def test_other_files_are_not_replaced(self):
        for name, fifo_too in [("plain", False), ("fifo-is-a-file", True)]:
            with self.subTest(name):
                link = self.path(name)
                target = link + ".scan" if fifo_too else link
                with open(target, "w") as f:
                    f.write("keep")
                proc = subprocess.run([sys.executable, READER_SIM, "--link", link],
                                      capture_output=True, text=True, timeout=30)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn("not replacing", proc.stderr)
                with open(target) as f:
                    self.assertEqual(f.read(), "keep")

    def test_signals_remove_link_and_fifo(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                self.start(link=self.path(sig.name))
                proc = self.proc
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 0, err)
                self.assertFalse(os.path.lexists(self.link))
                self.assertFalse(os.path.lexists(self.link + ".scan"))


class Scans(ReaderSim):
    def test_fifo_lines_become_scans(self):
        cases = [
            # options, written to the FIFO, arriving at the port
            ([], b"ABC\n", b"ABC\r\n"),
            ([], b"A\r\n", b"A\r\n"),
            ([], b"\n", b"\r\n"),
            ([], b"LAST", b"LAST\r\n"),
            ([], b"one\ntwo\nthr", b"one\r\ntwo\r\nthr\r\n"),
            ([], "caf\u00e9 #FYCOMFW#\n".encode(), "caf\u00e9 #FYCOMFW#\r\n".encode()),
            (["--line-end", "lf"], b"ABC\n", b"ABC\n"),
            (["--line-end", "cr"], b"ABC\r\n", b"ABC\r"),
        ]
        for opts, written, want in cases:
            with self.subTest(f"{opts} {written!r}"):
                self.start("--gap", "0", *opts, link=self.path(f"r{len(os.listdir(self.dir))}"))
                fd = self.open_port()
                self.feed(written)
                self.assertEqual(self.read_port(fd, len(want)), want)
                # Nothing beyond the scans themselves.
                self.assertEqual(self.read_port(fd, 1, wait=0.2), b"")
                self.stop(self.proc)

    def test_sent_lines_on_stdout(self):
        self.start("--gap", "0")
        fd = self.open_port()
        self.feed(b"A1\nx y\n")
        self.read_port(fd, 9)
        self.assertEqual([self.proc.stdout.readline() for _ in range(2)], ['sent "A1"\n', 'sent "x y"\n'])

    def test_gap_holds_back_the_next_scan(self):
        self.start("--gap", "60")
        fd = self.open_port()
        self.feed(b"FIRST\nSECOND\n")
        self.assertEqual(self.read_port(fd, 7), b"FIRST\r\n")
        self.assertEqual(self.read_port(fd, 1, wait=0.5), b"")

    def test_what_the_program_writes_is_drained(self):
        self.start("--gap", "0")
        fd = self.open_port()
        # Far more than a pseudo-terminal buffers: it only all goes through if the other side reads.
        data = b"x" * (256 * 1024)
        end = time.monotonic() + 20
        while data and time.monotonic() < end:
            if select.select([], [fd], [], 0.5)[1]:
                try:
                    data = data[os.write(fd, data[:4096]):]
                except BlockingIOError:
                    pass
        self.assertEqual(len(data), 0, "the simulated reader stopped taking the port's output")
        self.feed(b"AFTER\n")
        self.assertEqual(self.read_port(fd, 7), b"AFTER\r\n")


    def test_keeps_scanning_when_nobody_reads_its_output(self):
        self.start("--gap", "0")
        self.proc.stdout.close()
        fd = self.open_port()
        self.feed(b"ONE\nTWO\n")
        self.assertEqual(self.read_port(fd, 10), b"ONE\r\nTWO\r\n")


class ScanScript(ReaderSim):
    def scan(self, *args):
        return subprocess.run([SCAN, *args], capture_output=True, text=True, timeout=30)

    def test_codes_reach_the_port(self):
        self.start("--gap", "0")
        fd = self.open_port()
        got = self.scan(self.link, "A-1", "", "B 2")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.read_port(fd, 12), b"A-1\r\n\r\nB 2\r\n")
        got = self.scan("--gap", "0.01", self.link, "--", "-dash")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.read_port(fd, 7), b"-dash\r\n")

    def test_failures(self):
        self.start("--gap", "0")
        fd = self.open_port()
        plain = self.path("plain")
        os.mkfifo(plain + ".scan")  # a FIFO nobody reads
        cases = [
            # args, exit status, text in stderr
            ([self.path("nobody"), "A"], 1, "no simulated reader"),
            ([plain, "A"], 1, "no simulated reader"),
            ([self.link, "A\nB"], 2, "line end"),
            ([self.link], 2, "CODE"),
        ]
        for args, status, text in cases:
            with self.subTest(args):
                got = self.scan(*args)
                self.assertEqual(got.returncode, status)
                self.assertIn(text, got.stderr)
        # None of the refused codes reached the port.
        self.assertEqual(self.read_port(fd, 1, wait=0.3), b"")


if __name__ == "__main__":
    unittest.main()
