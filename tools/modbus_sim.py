#!/usr/bin/env python3
"""Modbus TCP I/O module simulator: coils for the door outputs, discrete inputs for the sensors.

Usage:
  tools/modbus_sim.py [--port N] [--port-file FILE] [--unit N] [--coils N] [--inputs N]
                      [--input ADDR=0|1]... [--quiet]

  --port N          TCP port on 127.0.0.1 (default 0: the system picks a free one)
  --port-file FILE  write the chosen port (digits only) to FILE once the module listens
  --unit N          the unit (slave) id the module answers to (default 1, 0..255)
  --coils N         coil addresses 0..N-1 (default 256)
  --inputs N        discrete-input addresses 0..N-1 (default 256)
  --input ADDR=V    a discrete input's level at start (repeatable); all others start at 0
  --quiet           print no line for coil writes

Function codes served:
  1  read coils              2  read discrete inputs
  5  write single coil       15 write multiple coils
Exception answers: 01 for any other function code, 02 for an address range outside the
module, 03 for a bad quantity, a single-coil value other than 0xFF00/0x0000 or a byte count that
does not match the quantity. A request for another unit is answered with exception 0x0B (gateway
target failed to respond), as a gateway does for a device that is not there: the client learns at
once that it names the wrong unit instead of waiting for a time-out. A frame whose protocol id is
not 0 or whose length field is outside 2..254 ends the connection (nothing sane can follow it).
Coils hold their state while the module is down; a restart does not clear them unless asked.

Output: the first line on stdout is "listening on 127.0.0.1:PORT"; then, flushed, one line per coil
write (unless --quiet) and one answer per control command. A write line starts with the time on
the system's monotonic clock (CLOCK_MONOTONIC, seconds; Python's time.monotonic() in another
process on this machine reads the same clock):
  12345.678901 coil 66 1
Control commands, one per line on standard input; each is answered by one line, "ok ..." or
"error REASON":
  set ADDR 0|1      set a discrete input                 -> ok
  input ADDR        a discrete input's level             -> ok 0|1
  coil ADDR         a coil's state                       -> ok 0|1
  history ADDR      every write of a coil since start    -> ok T:V T:V ...  (T as above)
  down [reset]      stop answering: close the listener and every connection; with reset every
                    coil goes to 0 as in a module that lost power  -> ok
  up                listen again on the same port        -> ok
  silent 0|1        with 1, keep connections but never answer (a module that hangs) -> ok
End of standard input ends the control channel only. SIGINT or SIGTERM stops it with status 0.

From Python (in-process, port 0 = a free port):
  sim = ModbusSim(unit=1).start()      # sim.port
  sim.set_input(70, 1); sim.coil(66); sim.history(66); sim.pulses(71)
  sim.stop(); sim.start()              # the module goes away and comes back on the same port
  sim.close()
"""

import argparse
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

READ_COILS, READ_INPUTS, WRITE_COIL, WRITE_COILS = 1, 2, 5, 15
ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, GATEWAY_NO_RESPONSE = 0x01, 0x02, 0x03, 0x0B
# Quantities one request may carry (Modbus application protocol 1.1b3, 6.1 and 6.11).
MAX_READ_BITS, MAX_WRITE_BITS = 2000, 1968
# Unit id plus a PDU of at most 253 bytes.
MAX_LENGTH = 254
ON, OFF = 0xFF00, 0x0000


class ModbusError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def pack_bits(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def unpack_bits(data, n):
    return [(data[i // 8] >> (i % 8)) & 1 for i in range(n)]


class ModbusSim:
    """The module's state and its listener. Addresses are 0-based, as on the wire."""

    def __init__(self, port=0, unit=1, coils=256, inputs=256, host="127.0.0.1", on_write=None):
        self.host, self.port, self.unit = host, port, unit
        self._coils = [0] * coils
        self._inputs = [0] * inputs
        # Every coil write, changed or not, with the monotonic time it was applied.
        self._history = {}
        self.on_write = on_write  # called as on_write(time, address, value) for every coil write
        self.requests = {}  # function code -> requests answered (exceptions included)
        self.connections = 0  # accepted since the start
        self.silent = False
        # Reentrant: a wait()'s condition may read the state through the methods below.
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._server = None
        self._thread = None
        self._open = set()

    # --- state --------------------------------------------------------------------------------

    def set_input(self, address, value):
        with self._lock:
            self._inputs[address] = 1 if value else 0

    def input(self, address):
        with self._lock:
            return self._inputs[address]

    def coil(self, address):
        with self._lock:
            return self._coils[address]

    def set_coil(self, address, value):
        """Sets a coil from outside the protocol (a state left from before), not kept as a write."""
        with self._lock:
            self._coils[address] = 1 if value else 0

    def history(self, address):
        """[(time, value)] of every write of the coil, in order."""
        with self._lock:
            return list(self._history.get(address, ()))

    def changes(self, address, since=None):
        """[(time, value)] of the writes that changed the coil (the first write always counts)."""
        out, last = [], None
        for t, v in self.history(address):
            if since is not None and t < since:
                last = v
                continue
            if v != last:
                out.append((t, v))
            last = v
        return out

    def pulses(self, address, since=None):
        """[(on, off)] of the coil's switch-ons and their switch-offs; off is None while on."""
        out = []
        for t, v in self.changes(address, since):
            if v:
                out.append((t, None))
            elif out and out[-1][1] is None:
                out[-1] = (out[-1][0], t)
        return out

    def wait(self, pred, timeout):
        """Waits until pred() holds; it is tried again after each coil write."""
        end = time.monotonic() + timeout
        with self._changed:
            while True:
                v = pred()
                left = end - time.monotonic()
                if v or left <= 0:
                    return v
                self._changed.wait(left)

    def wait_coil(self, address, value, timeout=10.0):
        return self.wait(lambda: self._coils[address] == value, timeout)

    def _write(self, address, values):
        now = time.monotonic()
        with self._lock:
            for i, v in enumerate(values):
                self._coils[address + i] = v
                self._history.setdefault(address + i, []).append((now, v))
            self._changed.notify_all()
        if self.on_write:
            for i, v in enumerate(values):
                self.on_write(now, address + i, v)

    # --- protocol -----------------------------------------------------------------------------

    def answer(self, unit, pdu):
        """The PDU that answers pdu, exception answers included."""
        fc = pdu[0] if pdu else 0
        with self._lock:
            self.requests[fc] = self.requests.get(fc, 0) + 1
        try:
            if unit != self.unit:
                raise ModbusError(GATEWAY_NO_RESPONSE)
            return self._serve(fc, pdu[1:])
        except ModbusError as e:
            return bytes([(fc | 0x80) & 0xFF, e.code])

    def _serve(self, fc, data):
        if fc in (READ_COILS, READ_INPUTS):
            if len(data) != 4:
                raise ModbusError(ILLEGAL_VALUE)
            start, n = struct.unpack(">HH", data)
            table = self._coils if fc == READ_COILS else self._inputs
            if not 1 <= n <= MAX_READ_BITS:
                raise ModbusError(ILLEGAL_VALUE)
            if start + n > len(table):
                raise ModbusError(ILLEGAL_ADDRESS)
            with self._lock:
                bits = pack_bits(table[start:start + n])
            return bytes([fc, len(bits)]) + bits
        if fc == WRITE_COIL:
            if len(data) != 4:
                raise ModbusError(ILLEGAL_VALUE)
            address, value = struct.unpack(">HH", data)
            if value not in (ON, OFF):
                raise ModbusError(ILLEGAL_VALUE)
            if address >= len(self._coils):
                raise ModbusError(ILLEGAL_ADDRESS)
            self._write(address, [1 if value == ON else 0])
            return bytes([fc]) + data
        if fc == WRITE_COILS:
            if len(data) < 5:
                raise ModbusError(ILLEGAL_VALUE)
            start, n, count = struct.unpack(">HHB", data[:5])
            if not 1 <= n <= MAX_WRITE_BITS or count != (n + 7) // 8 or len(data) != 5 + count:
                raise ModbusError(ILLEGAL_VALUE)
            if start + n > len(self._coils):
                raise ModbusError(ILLEGAL_ADDRESS)
            self._write(start, unpack_bits(data[5:], n))
            return bytes([fc]) + data[:4]
        raise ModbusError(ILLEGAL_FUNCTION)

    def _connection(self, sock):
        """Serves one client until it closes, breaks the framing or the module goes down."""
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        while True:
            while len(buf) < 7 or len(buf) < 6 + struct.unpack(">H", buf[4:6])[0]:
                if len(buf) >= 7:
                    proto, length = struct.unpack(">HH", buf[2:6])
                    if proto != 0 or not 2 <= length <= MAX_LENGTH:
                        return
                try:
                    chunk = sock.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
            tid, proto, length, unit = struct.unpack(">HHHB", buf[:7])
            if proto != 0 or not 2 <= length <= MAX_LENGTH:
                return
            pdu, buf = buf[7:6 + length], buf[6 + length:]
            if self.silent:
                continue
            reply = self.answer(unit, pdu)
            try:
                sock.sendall(struct.pack(">HHHB", tid, 0, len(reply) + 1, unit) + reply)
            except OSError:
                return

    # --- listener -----------------------------------------------------------------------------

    def start(self):
        """Listens (again) on self.port; port 0 the first time takes a free port, kept after."""
        sim = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                with sim._lock:
                    sim._open.add(self.request)
                    sim.connections += 1
                try:
                    sim._connection(self.request)
                finally:
                    with sim._lock:
                        sim._open.discard(self.request)

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True  # back on the same port while old connections linger
            daemon_threads = True

        self._server = Server((self.host, self.port), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True,
                                        name="modbus-sim")
        self._thread.start()
        return self

    def stop(self, reset=False):
        """The module goes away: the listener and every connection close. reset: every coil goes
        to 0 too, as in a module that lost power."""
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._server = None
        self._thread.join()
        with self._lock:
            conns = list(self._open)
            if reset:
                self._coils = [0] * len(self._coils)
        for s in conns:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes the handler's recv
            except OSError:
                pass

    @property
    def running(self):
        return self._server is not None

    def close(self):
        self.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def control(sim, line):
    """The answer line of one control command."""
    words = line.split()
    if not words:
        return None
    cmd, args = words[0], words[1:]

    def address(text, table):
        if not text.isdigit() or int(text) >= table:
            raise ValueError(text)
        return int(text)

    coils, inputs = len(sim._coils), len(sim._inputs)
    try:
        if cmd == "set" and len(args) == 2 and args[1] in ("0", "1"):
            sim.set_input(address(args[0], inputs), int(args[1]))
            return "ok"
        if cmd == "input" and len(args) == 1:
            return f"ok {sim.input(address(args[0], inputs))}"
        if cmd == "coil" and len(args) == 1:
            return f"ok {sim.coil(address(args[0], coils))}"
        if cmd == "history" and len(args) == 1:
            return " ".join(["ok"] + [f"{t:.6f}:{v}" for t, v in sim.history(address(args[0], coils))])
        if cmd == "down" and args in ([], ["reset"]):
            sim.stop(reset=bool(args))
            return "ok"
        if cmd == "up" and not args:
            if not sim.running:
                sim.start()
            return "ok"
        if cmd == "silent" and len(args) == 1 and args[0] in ("0", "1"):
            sim.silent = args[0] == "1"
            return "ok"
    except ValueError:
        return f"error bad address in {line.strip()!r}"
    except OSError as e:
        return f"error {e}"
    return f"error unknown command {line.strip()!r}"


def main(argv=None):
    p = argparse.ArgumentParser(description="Modbus TCP I/O module simulator.")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--unit", type=int, default=1)
    p.add_argument("--coils", type=int, default=256)
    p.add_argument("--inputs", type=int, default=256)
    p.add_argument("--input", action="append", default=[], metavar="ADDR=V")
    p.add_argument("--quiet", action="store_true")
    a = p.parse_args(argv)
    if not 0 <= a.unit <= 255:
        p.error("--unit must lie between 0 and 255")
    for n in (a.coils, a.inputs):
        if not 1 <= n <= 65536:
            p.error("--coils and --inputs must lie between 1 and 65536")
    initial = []
    for item in a.input:
        addr, _, value = item.partition("=")
        if not addr.isdigit() or value not in ("0", "1") or int(addr) >= a.inputs:
            p.error(f"--input takes ADDR=0 or ADDR=1 with ADDR below {a.inputs}: {item!r}")
        initial.append((int(addr), int(value)))

    out_lock = threading.Lock()

    def say(text):
        with out_lock:
            try:
                print(text, flush=True)
            except (OSError, ValueError):
                pass  # nobody reads our output any more; the module keeps serving

    on_write = None if a.quiet else (lambda t, addr, v: say(f"{t:.6f} coil {addr} {v}"))
    sim = ModbusSim(a.port, a.unit, a.coils, a.inputs, on_write=on_write)
    for addr, v in initial:
        sim.set_input(addr, v)
    sim.start()

    stopping = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())

    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{sim.port}\n")
        os.replace(tmp, a.port_file)  # readers never see a half-written file
    say(f"listening on 127.0.0.1:{sim.port}")

    def read_control():
        for line in sys.stdin:
            reply = control(sim, line)
            if reply is not None:
                say(reply)

    if sys.stdin is not None and not sys.stdin.closed:
        threading.Thread(target=read_control, daemon=True, name="control").start()
    while not stopping.wait(0.1):
        pass
    sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
