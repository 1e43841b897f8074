"""The Modbus TCP module simulator (tools/modbus_sim.py), spoken to in frames built here: as a
program with its control channel on standard input, and as the library the end-to-end tests use."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODBUS_SIM = os.path.join(ROOT, "tools", "modbus_sim.py")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from modbus_sim import ModbusSim  # noqa: E402

WRITE_LINE = re.compile(r"^(\d+\.\d{6}) coil (\d+) ([01])$")


def request(tid, unit, pdu):
    """One Modbus TCP frame: transaction, protocol 0, length, unit, then the PDU."""
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def read_answer(sock):
    """(transaction, unit, pdu) of the next answer."""
    tid, proto, length, unit = struct.unpack(">HHHB", read_exact(sock, 7))
    if proto != 0:
        raise AssertionError(f"protocol id {proto}")
    return tid, unit, read_exact(sock, length - 1)


def read_bits(fc, start, n):
    return struct.pack(">BHH", fc, start, n)


def write_coil(address, on):
    return struct.pack(">BHH", 5, address, 0xFF00 if on else 0)


def write_coils(start, bits, count=None):
    packed = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        packed[i // 8] |= b << (i % 8)
    return struct.pack(">BHHB", 15, start, len(bits), len(packed) if count is None else count) + bytes(packed)


class Client:
    """A Modbus TCP client of frames built by hand, one request at a time."""

    def __init__(self, port, unit=1):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.unit, self.tid = unit, 0

    def ask(self, pdu, unit=None):
        self.tid = (self.tid + 7) & 0xFFFF  # not 0, 1, 2...: the answer must carry ours
        unit = self.unit if unit is None else unit
        self.sock.sendall(request(self.tid, unit, pdu))
        tid, got_unit, answer = read_answer(self.sock)
        assert (tid, got_unit) == (self.tid, unit), (tid, got_unit)
        return answer

    def closed_by_peer(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


# Coils 64..71 and inputs 64..71 fit one byte: bit i is address 64 + i.
PROTOCOL_CASES = [
    # name, request PDU, answer PDU (state: coil 66 on from the first case, input 70 set on)
    ("write coil 66 on", write_coil(66, True), write_coil(66, True)),
    ("read coils 64..71", read_bits(1, 64, 8), b"\x01\x01\x04"),
    ("read coils 66..75, two bytes", read_bits(1, 66, 10), b"\x01\x02\x01\x00"),
    ("read inputs 64..71", read_bits(2, 64, 8), b"\x02\x01\x40"),
    ("read input 70 alone", read_bits(2, 70, 1), b"\x02\x01\x01"),
    ("write coils 70..72 = 1,0,1", write_coils(70, [1, 0, 1]), struct.pack(">BHH", 15, 70, 3)),
    ("read coils 64..72", read_bits(1, 64, 9), b"\x01\x02\x44\x01"),
    ("write coil 66 off", write_coil(66, False), write_coil(66, False)),
    ("last coil", read_bits(1, 255, 1), b"\x01\x01\x00"),
    # Exceptions: 01 unknown function, 02 outside the module, 03 bad value or quantity.
    ("read holding registers", struct.pack(">BHH", 3, 0, 1), b"\x83\x01"),
    ("read input registers", struct.pack(">BHH", 4, 0, 1), b"\x84\x01"),
    ("function 0x2B", b"\x2b\x0e\x01\x00", b"\xab\x01"),
    ("read coils past the end", read_bits(1, 250, 7), b"\x81\x02"),
    ("read inputs past the end", read_bits(2, 256, 1), b"\x82\x02"),
    ("write coil past the end", write_coil(256, True), b"\x85\x02"),
    ("write coils past the end", write_coils(254, [1, 1, 1]), b"\x8f\x02"),
    ("read no coils", read_bits(1, 0, 0), b"\x81\x03"),
    ("read 2001 inputs", read_bits(2, 0, 2001), b"\x82\x03"),
    ("coil value 0x1234", struct.pack(">BHH", 5, 66, 0x1234), b"\x85\x03"),
    ("byte count off", write_coils(70, [1, 1], count=2)[:-1] + b"\x03\x00", b"\x8f\x03"),
    ("short read request", b"\x01\x00\x40", b"\x81\x03"),
]


class Tmp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel_modbus_")
        self.addCleanup(shutil.rmtree, self.dir, True)


class Program(Tmp):
    """tools/modbus_sim.py as a program."""

    def start(self, *args):
        proc = subprocess.Popen([sys.executable, MODBUS_SIM, *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.kill, proc)
        first = proc.stdout.readline()
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", first)
        self.assertIsNotNone(m, first + (proc.stderr.read() if proc.poll() is not None else ""))
        self.proc, self.port = proc, int(m.group(1))
        self.writes = []  # write lines read past while waiting for an answer
        return proc

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()

    def control(self, line):
        """The answer line to one control command; write lines met on the way are kept."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            self.assertTrue(out, "the simulator ended")
            out = out.rstrip("\n")
            if WRITE_LINE.match(out):
                self.writes.append(out)
                continue
            return out

    def client(self, unit=1):
        c = Client(self.port, unit)
        self.addCleanup(c.close)
        return c


class Protocol(Program):
    def test_requests_and_their_answers(self):
        self.start("--quiet", "--input", "70=1")
        c = self.client()
        for name, pdu, answer in PROTOCOL_CASES:
            with self.subTest(name):
                self.assertEqual(c.ask(pdu).hex(), answer.hex())
        # Exceptions changed nothing; the connection carried every case.
        self.assertEqual(self.control("coil 66"), "ok 0")
        self.assertEqual(self.control("coil 70"), "ok 1")
        self.assertEqual(self.control("coil 71"), "ok 0")
        self.assertEqual(self.control("coil 72"), "ok 1")
        self.assertEqual(self.control("coil 255"), "ok 0")

    def test_other_units_get_a_gateway_exception_and_change_nothing(self):
        self.start("--quiet", "--unit", "7")
        c = self.client(unit=7)
        for unit in (1, 0, 255):
            with self.subTest(unit=unit):
                self.assertEqual(c.ask(write_coil(66, True), unit=unit), b"\x85\x0b")
                self.assertEqual(c.ask(read_bits(2, 70, 1), unit=unit), b"\x82\x0b")
        self.assertEqual(self.control("coil 66"), "ok 0")
        self.assertEqual(c.ask(write_coil(66, True)), write_coil(66, True))
        self.assertEqual(self.control("coil 66"), "ok 1")

    def test_frames_split_and_joined_on_the_stream(self):
        self.start("--quiet")
        c = self.client()
        # Two requests in one segment are answered in order.
        c.sock.sendall(request(0x1111, 1, write_coil(66, True)) + request(0x2222, 1, read_bits(1, 66, 1)))
        self.assertEqual(read_answer(c.sock), (0x1111, 1, write_coil(66, True)))
        self.assertEqual(read_answer(c.sock), (0x2222, 1, b"\x01\x01\x01"))
        # One request a byte at a time.
        for b in request(0x3333, 1, write_coil(66, False)):
            c.sock.sendall(bytes([b]))
            time.sleep(0.002)
        self.assertEqual(read_answer(c.sock), (0x3333, 1, write_coil(66, False)))

    def test_broken_framing_ends_the_connection(self):
        self.start("--quiet")
        cases = [
            ("protocol id 1", struct.pack(">HHHB", 1, 1, 6, 1) + read_bits(1, 0, 1)),
            ("length 1", struct.pack(">HHHB", 1, 0, 1, 1)),
            ("length 255", struct.pack(">HHHB", 1, 0, 255, 1) + b"\x01" * 254),
        ]
        for name, frame in cases:
            with self.subTest(name):
                c = self.client()
                c.sock.sendall(frame)
                self.assertTrue(c.closed_by_peer())
        # Others are served still.
        self.assertEqual(self.client().ask(read_bits(1, 0, 1)), b"\x01\x01\x00")


class Control(Program):
    def test_inputs_coils_and_history(self):
        self.start()
        c = self.client()
        self.assertEqual(self.control("set 70 1"), "ok")
        self.assertEqual(self.control("input 70"), "ok 1")
        self.assertEqual(c.ask(read_bits(2, 70, 1)), b"\x02\x01\x01")
        self.assertEqual(self.control("set 70 0"), "ok")
        self.assertEqual(c.ask(read_bits(2, 70, 1)), b"\x02\x01\x00")

        before = time.monotonic()
        c.ask(write_coil(66, True))
        c.ask(write_coil(66, True))  # a write that changes nothing is a write still
        c.ask(write_coils(66, [0]))
        after = time.monotonic()
        self.assertEqual(self.control("coil 66"), "ok 0")
        hist = self.control("history 66").split()
        self.assertEqual(hist[0], "ok")
        points = [(float(t), int(v)) for t, v in (p.split(":") for p in hist[1:])]
        self.assertEqual([v for _, v in points], [1, 1, 0])
        times = [t for t, _ in points]
        # The simulator's clock is this process's monotonic clock; 1 us for the printed digits.
        self.assertEqual(times, sorted(times))
        self.assertTrue(before - 1e-6 <= times[0] and times[-1] <= after + 1e-6, (before, times, after))
        self.assertEqual(self.control("history 67"), "ok")
        # Each write printed with the same time as in the history.
        self.control("input 0")  # the write lines came before this answer
        self.assertEqual([WRITE_LINE.match(w).groups() for w in self.writes],
                         [(hist[1].split(":")[0], "66", "1"), (hist[2].split(":")[0], "66", "1"),
                          (hist[3].split(":")[0], "66", "0")])

    def test_bad_commands(self):
        self.start("--quiet")
        for line in ("set 70 2", "set 70", "set x 1", "coil 999", "input -1x", "jump", "down now",
                     "silent yes"):
            with self.subTest(line):
                self.assertTrue(self.control(line).startswith("error "), line)
        self.assertEqual(self.control("coil 66"), "ok 0")  # still serving its channel

    def test_down_and_up_on_the_same_port(self):
        self.start("--quiet")
        c = self.client()
        c.ask(write_coil(66, True))
        self.assertEqual(self.control("down"), "ok")
        self.assertTrue(c.closed_by_peer(), "a connection outlived the module")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        self.assertEqual(self.control("set 70 1"), "ok")  # the wiring still changes while down
        self.assertEqual(self.control("up"), "ok")
        c = self.client()
        self.assertEqual(c.ask(read_bits(1, 66, 1)), b"\x01\x01\x01", "coils kept across down/up")
        self.assertEqual(c.ask(read_bits(2, 70, 1)), b"\x02\x01\x01")

        self.assertEqual(self.control("down reset"), "ok")
        self.assertEqual(self.control("up"), "ok")
        self.assertEqual(self.client().ask(read_bits(1, 66, 1)), b"\x01\x01\x00", "reset keeps a coil")

    def test_silent_module_holds_connections_and_answers_nothing(self):
        self.start("--quiet")
        c = self.client()
        self.assertEqual(self.control("silent 1"), "ok")
        c.sock.sendall(request(1, 1, write_coil(66, True)))
        c.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.sock.recv(1)
        self.assertEqual(self.control("silent 0"), "ok")
        c.sock.settimeout(5)
        self.assertEqual(c.ask(read_bits(1, 0, 1)), b"\x01\x01\x00")

    def test_signals_stop_it_and_end_of_input_does_not(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                proc = self.start("--quiet")
                proc.stdin.close()
                self.assertEqual(self.client().ask(read_bits(1, 0, 1)), b"\x01\x01\x00")
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertEqual(proc.stderr.read(), "")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", self.port), timeout=5).close()

    def test_port_file_fixed_port_and_bad_options(self):
        port_file = os.path.join(self.dir, "port")
        self.start("--port-file", port_file)
        with open(port_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), f"{self.port}\n")
        first = self.port
        self.kill(self.proc)
        self.start("--port", str(first), "--coils", "8")
        self.assertEqual(self.port, first)
        self.assertEqual(self.client().ask(read_bits(1, 0, 9)), b"\x81\x02")
        for args in (["--unit", "256"], ["--coils", "0"], ["--input", "70=2"], ["--input", "300=1"]):
            with self.subTest(args):
                r = subprocess.run([sys.executable, MODBUS_SIM, *args], capture_output=True,
                                   text=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)


class Library(unittest.TestCase):
    """ModbusSim in-process, as the end-to-end tests use it."""

    def setUp(self):
        self.sim = ModbusSim().start()
        self.addCleanup(self.sim.close)

    def client(self):
        c = Client(self.sim.port)
        self.addCleanup(c.close)
        return c

    def test_changes_and_pulses_from_the_writes(self):
        c = self.client()
        for on in (False, True, True, False, False, True):
            c.ask(write_coil(71, on))
        c.ask(write_coils(71, [0]))
        hist = self.sim.history(71)
        self.assertEqual([v for _, v in hist], [0, 1, 1, 0, 0, 1, 0])
        t = [t for t, _ in hist]
        self.assertEqual(self.sim.changes(71), [(t[0], 0), (t[1], 1), (t[3], 0), (t[5], 1), (t[6], 0)])
        self.assertEqual(self.sim.pulses(71), [(t[1], t[3]), (t[5], t[6])])
        self.assertEqual(self.sim.pulses(71, since=t[4]), [(t[5], t[6])])
        c.ask(write_coil(72, True))
        self.assertEqual(self.sim.pulses(72), [(self.sim.history(72)[0][0], None)])

    def test_wait_coil_wakes_on_a_write(self):
        self.assertFalse(self.sim.wait_coil(66, 1, timeout=0.05))
        c = self.client()
        c.ask(write_coil(66, True))
        self.assertTrue(self.sim.wait_coil(66, 1, timeout=5))
        self.assertEqual(self.sim.coil(66), 1)

    def test_state_set_from_outside_is_no_write(self):
        self.sim.set_coil(66, 1)
        self.sim.set_input(70, 1)
        c = self.client()
        self.assertEqual(c.ask(read_bits(1, 66, 1)), b"\x01\x01\x01")
        self.assertEqual(c.ask(read_bits(2, 70, 1)), b"\x02\x01\x01")
        self.assertEqual(self.sim.history(66), [])

    def test_stop_and_start_keep_the_port_and_count_connections(self):
        c = self.client()
        c.ask(write_coil(66, True))
        port = self.sim.port
        self.sim.stop()
        self.assertFalse(self.sim.running)
        self.assertTrue(c.closed_by_peer())
        self.sim.start()
        self.assertEqual(self.sim.port, port)
        self.assertEqual(self.client().ask(read_bits(1, 66, 1)), b"\x01\x01\x01")
        self.assertEqual(self.sim.connections, 2)
        self.assertEqual(self.sim.requests, {5: 1, 1: 1})


if __name__ == "__main__":
    unittest.main()
