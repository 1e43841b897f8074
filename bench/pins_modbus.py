#!/usr/bin/env python3
"""Grant-to-coil latency of the controller's Modbus pin driver: from the events server's grant
answer (written out by the simulator) to the write that switches coil 66 on at a simulated Modbus
TCP module, over N grants; then from the passage sensor's input going active to coil 66's
switch-off, which the driver can only see at its next poll of the inputs.

Beside them, taken in turns with the grants, the reference: a bare write of a coil by a client
in this process, from the request leaving to the module applying it (the Modbus share a driver
cannot go below).

  bench/pins_modbus.py PROGRAM [--grants N] [--poll DURATION]     default 50 grants, 20ms

The events server, the module and the client all run in this process, on one monotonic clock.
Each grant takes some 2.2 s (the confirmation pulse is 2 s). Port 46846 (the local API) must be
free.
"""

import argparse
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
sys.path.insert(0, TOOLS)
import events_sim  # noqa: E402
from harness import Controller, Reader, modbus_pins, port_in_use  # noqa: E402
from modbus_sim import ModbusSim  # noqa: E402

ALLOWED = "BENCH-1"
ENTER, CONFIRM, SENSOR = 66, 71, 70
SPARE_COIL = 200  # mapped to no pin: the reference writes it


def figures(seconds):
    us = sorted(s * 1e6 for s in seconds)
    at = lambda q: us[int(q * (len(us) - 1))]  # noqa: E731
    return {"median": at(0.5), "p25": at(0.25), "p75": at(0.75), "p99": at(0.99)}


def show(what, f):
    print(f"{what:<26} median {f['median']:8.1f} us   IQR {f['p75'] - f['p25']:7.1f} us "
          f"({f['p25']:8.1f} .. {f['p75']:8.1f})   p99 {f['p99']:8.1f} us", flush=True)


class GrantClock:
    """The events-server simulator in this process, noting when each grant answer went out."""

    def __init__(self):
        self.sim = events_sim.Simulator(allow=[ALLOWED], out=open(os.devnull, "w"))
        self.server = events_sim.serve(self.sim)
        self.port = self.server.server_address[1]
        self.answered = []
        clock = self
        base = self.server.RequestHandlerClass

        class Timed(base):
            def reply(self, status, payload, content_type):
                super().reply(status, payload, content_type)
                if b'"output"' in payload:
                    clock.answered.append(time.monotonic())

        self.server.RequestHandlerClass = Timed
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.sim.stopping.set()
        self.server.shutdown()
        self.server.server_close()


def bare_write(sock, tid, value):
    """Writes the spare coil; gives the time the request left."""
    frame = struct.pack(">HHHBBHH", tid, 0, 6, 1, 5, SPARE_COIL, 0xFF00 if value else 0)
    sent = time.monotonic()
    sock.sendall(frame)
    got = b""
    while len(got) < 12:
        chunk = sock.recv(12 - len(got))
        if not chunk:
            raise ConnectionError("the module closed the connection")
        got += chunk
    return sent


def main(argv=None):
    p = argparse.ArgumentParser(description="Grant-to-coil latency over Modbus TCP.")
    p.add_argument("program")
    p.add_argument("--grants", type=int, default=50)
    p.add_argument("--poll", default="20ms")
    a = p.parse_args(argv)
    if port_in_use():
        print("port 46846 is taken: is another Ostrel running?", file=sys.stderr)
        return 1

    folder = tempfile.mkdtemp(prefix="ostrel_bench_pins_")
    undo = [lambda: shutil.rmtree(folder, True)]
    try:
        clock = GrantClock()
        undo.append(clock.close)
        module = ModbusSim().start()
        undo.append(module.close)
        entry = Reader(folder, "entry")
        undo.append(entry.stop)
        c = Controller(folder, clock.port, readers=[entry], entry=entry, level="Info",
                       program=os.path.abspath(a.program), extra=modbus_pins(module.port, poll=a.poll))
        c.start()
        undo.append(lambda: c.proc.poll() is None and c.proc.kill())
        client = socket.create_connection(("127.0.0.1", module.port))
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        undo.append(client.close)

        grant, passage, bare = [], [], []
        for i in range(a.grants):
            since = time.monotonic()
            before = len(clock.answered)
            end = since + 20
            # A scan that arrives while the loop still serves the last one is dropped: again.
            while not module.pulses(ENTER, since) and time.monotonic() < end:
                entry.send(ALLOWED)
                module.wait_coil(ENTER, 1, 2)
            pulses = module.pulses(ENTER, since)
            if not pulses or len(clock.answered) == before:
                print(f"grant {i + 1}: coil {ENTER} never switched on", file=sys.stderr)
                return 1
            grant.append(pulses[0][0] - clock.answered[-1])

            sensed = time.monotonic()
            module.set_input(SENSOR, 1)
            if not module.wait(lambda: module.pulses(ENTER, since)[0][1] is not None, 5):
                print(f"grant {i + 1}: coil {ENTER} stayed on after the passage", file=sys.stderr)
                return 1
            passage.append(module.pulses(ENTER, since)[0][1] - sensed)
            # The loop takes the next code once the confirmation pulse is over.
            module.wait(lambda: module.pulses(CONFIRM, since) and
                        module.pulses(CONFIRM, since)[-1][1] is not None, 5)
            module.set_input(SENSOR, 0)
            time.sleep(0.1)  # a few polls: the driver has seen the sensor low again

            sent = bare_write(client, i & 0xFFFF, i % 2 == 0)
            bare.append(module.history(SPARE_COIL)[-1][0] - sent)

        print(f"{a.grants} grants, inputs polled every {a.poll}")
        g, b = figures(grant), figures(bare)
        show("grant answer -> coil on", g)
        show("bare coil write", b)
        print(f"ratio grant/bare:          median {g['median'] / b['median']:.1f}   "
              f"p99 {g['p99'] / b['p99']:.1f}")
        print(f"controller's share:        median {g['median'] - b['median']:8.1f} us")
        show("sensor on -> coil off", figures(passage))
        code, _ = c.stop()
        return 0 if code == 0 else 1
    finally:
        for u in reversed(undo):
            try:
                u()
            except Exception as e:  # keep tearing down the rest
                print(f"clean-up: {e}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
