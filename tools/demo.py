#!/usr/bin/env python3
"""The controller's main job on this machine, with nothing attached: a simulated entry reader and a
simulated events server.

Usage:
  tools/demo.py PROGRAM [--folder DIR] [--pins]

  PROGRAM        the built Ostrel program
  --folder DIR   where the configuration, logs and simulator records go (default build/demo;
                 emptied first)
  --pins         the pins on a simulated Modbus TCP I/O module (tools/modbus_sim.py) instead of
                 the log: the controller runs with [pins] driver "modbus", every coil write of
                 the module is shown as it happens, a person walks through the door (the passage
                 sensor's input 70 goes active) once the granted scan has released it, and the
                 summary lists each output coil's pulses

It starts the events-server simulator (it grants ALLOWED-1 and refuses every other code), a
simulated reader configured as the entry reader, and `Ostrel run` at level Trace with a log file
and the console; scans an allowed code, a refused code and the release code; waits for a
heartbeat; calls the local API (ping, and a network change pointing at the simulator again); stops
the controller with Ctrl+C (SIGINT); and prints what happened, taken from the log file. Nothing
is left running.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import time

from harness import (PIN_OUTPUTS, Controller, EventsServer, Reader, api, modbus_pins, port_in_use,
                     wait_until)
from modbus_sim import ModbusSim

ALLOWED, REFUSED, RELEASE = "ALLOWED-1", "REFUSED-7", "#FYCOMFW#"
PIN_NAMES = {54: "signal", 66: "entry enter", 67: "exit enter", 71: "entry confirmation",
             72: "exit confirmation"}
SENSOR = 70


def say(text):
    print(f"[demo] {text}", flush=True)


class LogView:
    """Prints the controller's log entries written since the last call."""

    def __init__(self, controller):
        self.c, self.seen = controller, 0

    def show(self):
        entries = self.c.entries()
        for e in entries[self.seen:]:
            text = e.get("message", "").rstrip("\n")
            if not text:  # the readers' own operation entries
                continue
            extra = f"  error={e['error']}" if "error" in e else ""
            print(f"    {e.get('time', '')[11:23]} {e.get('level', ''):5} {text}{extra}", flush=True)
        self.seen = len(entries)


def scans(messages):
    """Each scan in the log with its decision and the outputs it switched on."""
    out = []
    for i, m in enumerate(messages):
        if m.startswith("QR: "):
            code = m[4:]
        elif m == "Antipassback":
            code = RELEASE
        else:
            continue
        rest = []
        for n in messages[i + 1:]:
            if n.startswith("QR: ") or n == "Antipassback":
                break
            rest.append(n)
        if code == RELEASE:
            decision = "release (no request)"
        elif "Enter" in rest:
            decision = "granted"
        elif "no action" in rest:
            decision = "refused"
        elif "invalid inOut" in rest:
            decision = "invalid answer"
        elif "can't request access" in rest:
            decision = "no answer from the events server"
        else:
            decision = "?"
        pins = [int(n.split()[2]) for n in rest if n.startswith("Set pin ") and n.endswith(" active\n")]
        out.append((code, decision, pins))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description="Run the controller's main job on simulated devices.")
    p.add_argument("program")
    p.add_argument("--folder", default=os.path.join("build", "demo"))
    p.add_argument("--pins", action="store_true")
    a = p.parse_args(argv)

    if port_in_use():
        print("port 46846 is taken: is another Ostrel running? Stop it first.", file=sys.stderr)
        return 1
    program = os.path.abspath(a.program)
    folder = os.path.abspath(a.folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)

    stack = []
    try:
        sim = EventsServer(folder, "events", allow=[ALLOWED])
        stack.append(sim.stop)
        say(f"events-server simulator on 127.0.0.1:{sim.port}, granting {ALLOWED} only")
        entry = Reader(folder, "entry-reader")
        stack.append(entry.stop)
        say(f"simulated reader {entry.link}, identity {entry.identity}, configured as the entry reader")

        module, pins = None, ""
        if a.pins:
            started = time.monotonic()

            def shown(t, address, value):
                name = PIN_NAMES.get(address, "?")
                say(f"module: +{t - started:6.3f} s coil {address} ({name}) {'on' if value else 'off'}")

            module = ModbusSim(on_write=shown).start()
            stack.append(module.close)
            pins = modbus_pins(module.port)
            say(f"Modbus I/O module simulator on 127.0.0.1:{module.port}: coils "
                f"{', '.join(map(str, PIN_OUTPUTS))}, passage sensor on input {SENSOR}")

        c = Controller(folder, sim.port, readers=[entry], entry=entry, program=program, extra=pins)
        say(f"starting: Ostrel run -c {c.config}")
        c.start()
        stack.append(lambda: c.proc.poll() is None and c.proc.kill())
        view = LogView(c)
        view.show()
        say("controller up: readiness pulse done, entry reader open, local API on port 46846")

        for code in (ALLOWED, REFUSED, RELEASE):
            say(f"scan {code}")
            c.scan(entry, code)
            if code == ALLOWED:
                if module:
                    if not module.wait_coil(66, 1, 10):
                        say("the entry's enter coil 66 never switched on")
                    say(f"a person walks through: input {SENSOR} (passage sensor) active")
                    module.set_input(SENSOR, 1)
                c.wait_for("Enter Confirm Done")
                if module:
                    module.set_input(SENSOR, 0)
                c.wait_for("Set pin 71 inactive\n")
            elif code == REFUSED:
                c.wait_for("no action")
            else:
                c.wait_for("Set pin 54 inactive\n", 2)  # the first was the readiness pulse
            view.show()

        wait_until(lambda: sim.requests("/api/v1/events/status"), 10)
        beats = len(sim.requests("/api/v1/events/status"))
        say(f"heartbeats received by the events server: {beats}")

        status, _, body = api("GET", "/api/status/ping")
        say(f"GET /api/status/ping -> {status} {body.strip()}")
        change = json.dumps({"ip": "127.0.0.1", "port": sim.port})
        status, _, body = api("POST", "/api/config/network", change)
        say(f"POST /api/config/network {change} -> {status} {body.strip()}")
        view.show()

        say("Ctrl+C (SIGINT) to the controller")
        code, took = c.stop(signal.SIGINT)
        stack.pop()
        view.show()
        messages = c.messages()

        print()
        print("Summary (from the log file " + os.path.relpath(c.entries_path()) + ")")
        print(f"  {'scan':<12} {'decision':<22} outputs switched on")
        for scanned, decision, pins in scans(messages):
            switched = ", ".join(f"{n} ({PIN_NAMES.get(n, '?')})" for n in pins) or "none"
            print(f"  {scanned:<12} {decision:<22} {switched}")
        requests = sim.requests()
        print(f"  events server: {len(requests)} access request(s) "
              f"[{', '.join(r['code'] + ' ' + r['decision'] for r in requests)}], {beats} heartbeat(s)")
        stopped = "service stopped in terminal." in messages
        note = ', logged "service stopped in terminal."' if stopped else ""
        print(f"  stop: exit status {code} after {took:.1f} s{note}")
        ok = code == 0 and stopped and [s[1] for s in scans(messages)] == [
            "granted", "refused", "release (no request)"] and beats >= 1
        if module:
            print("  module coils (each pulse: seconds from the module's start, length):")
            coils_ok = True
            for n in PIN_OUTPUTS:
                pulses = module.pulses(n)
                shown = ", ".join(f"+{on - started:.3f} for {off - on:.3f} s" if off else
                                  f"+{on - started:.3f}, still on" for on, off in pulses) or "never on"
                print(f"    {n} ({PIN_NAMES[n]}): {shown}; now {'on' if module.coil(n) else 'off'}")
                coils_ok = coils_ok and module.coil(n) == 0
            ok = ok and coils_ok and bool(module.pulses(66)) and bool(module.pulses(71))
        print("demo " + ("finished: all as expected" if ok else "FAILED: see the log above"))
        return 0 if ok else 1
    finally:
        for undo in reversed(stack):
            try:
                undo()
            except Exception as e:  # keep tearing down the rest
                print(f"[demo] clean-up: {e}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
