"""The door's pins on a Modbus TCP I/O module (tools/modbus_sim.py) through the built program:
grants switch the coils and read the passage sensor's discrete input; start and stop leave every
output inactive; a module that goes away and comes back serves the door again.

The access loop's windows are the program's own (the enter output for up to 4 s, the confirmation
for 2 s), so the pulse lengths are checked with wide margins."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import PIN_OUTPUTS, Controller, Scenario, api, modbus_pins, wait_until  # noqa: E402
from modbus_sim import ModbusSim  # noqa: E402

ALLOWED = "ALLOWED-1"
SENSOR = 70
ENTRY = {"enter": 66, "confirm": 71, "other_enter": 67, "other_confirm": 72}
EXIT = {"enter": 67, "confirm": 72, "other_enter": 66, "other_confirm": 71}


class Pins(Scenario):
    PREFIX = "ostrel_pins_"

    def setUp(self):
        super().setUp()
        self.mod = ModbusSim().start()
        self.addCleanup(self.mod.close)
        self.entry = self.reader("entry")
        self.exit = self.reader("exit")

    def controller(self, **pins):
        c = Controller(self.dir, self.sim.port, readers=[self.entry, self.exit], entry=self.entry,
                       exit=self.exit, extra=modbus_pins(self.mod.port, **pins))
        self.addCleanup(self.kill, c)
        return c

    @staticmethod
    def kill(c):
        if c.proc and c.proc.poll() is None:
            c.proc.kill()
            c.proc.wait(10)
        if c.proc and not c.stdout.closed:
            c.stdout.close()

    def started(self, **pins):
        """A controller up, its readiness pulse on the signal output over."""
        since = time.monotonic()
        c = self.controller(**pins).start()
        self.wait(lambda: self.mod.pulses(54, since) and self.mod.pulses(54, since)[-1][1],
                  "the readiness pulse on coil 54", c)
        return c

    def wait(self, pred, what, c, timeout=15):
        if not wait_until(pred, timeout):
            raise AssertionError(f"no {what}; the controller's log:\n" + "\n".join(c.messages()))

    def switched_on(self, c, reader, coil):
        """Scans the allowed code and waits for coil to go on; gives the time just before."""
        since = time.monotonic()
        c.scan(reader, ALLOWED)
        self.wait(lambda: self.mod.pulses(coil, since), f"switch-on of coil {coil}", c)
        return since

    def pulse(self, c, coil, since):
        """The one pulse of coil since then, once it has ended."""
        self.wait(lambda: self.mod.pulses(coil, since) and self.mod.pulses(coil, since)[-1][1],
                  f"switch-off of coil {coil}", c)
        pulses = self.mod.pulses(coil, since)
        self.assertEqual(len(pulses), 1, pulses)
        return pulses[0]

    def errors_since(self, c, n):
        return [e for e in c.entries()[n:] if e.get("level") == "error"]

    def test_passage_cuts_the_enter_pulse_and_the_confirmation_follows(self):
        c = self.started()
        for name, reader, coils in (("entry", self.entry, ENTRY), ("exit", self.exit, EXIT)):
            with self.subTest(name):
                since = self.switched_on(c, reader, coils["enter"])
                passage = time.monotonic()
                self.mod.set_input(SENSOR, 1)
                on, off = self.pulse(c, coils["enter"], since)
                self.assertGreaterEqual(off, passage)
                # Off on the passage, well before the 4 s window would have ended.
                self.assertLess(off - passage, 2.0, (on, off, passage))
                confirm_on, confirm_off = self.pulse(c, coils["confirm"], since)
                self.assertGreaterEqual(confirm_on, passage)
                self.assertTrue(1.5 <= confirm_off - confirm_on <= 3.0, confirm_off - confirm_on)
                # The other side's outputs never moved.
                for other in (coils["other_enter"], coils["other_confirm"]):
                    self.assertEqual(self.mod.pulses(other, since), [], other)
                self.mod.set_input(SENSOR, 0)
                c.wait_for("Enter Confirm Done", 1 if name == "entry" else 2)
        self.assertEqual(c.messages().count("Sensor Readed: 1"), 2)

    def test_no_passage_ends_the_enter_pulse_at_its_window_without_confirmation(self):
        c = self.started()
        since = self.switched_on(c, self.entry, 66)
        c.wait_for("Sensor Readed: 0")
        on, off = self.pulse(c, 66, since)
        self.assertTrue(3.0 <= off - on <= 6.0, off - on)
        # The confirmation would have come before the enter window ended.
        self.assertEqual(self.mod.pulses(71, since), [])
        self.assertNotIn("Enter Confirm", c.messages())

    def recovers(self, c, away, back):
        """The module leaves during a grant's enter pulse (holding coil 66 on) and comes back: error
        entries meanwhile, the program keeps running, coil 66 is driven off once the module
        answers again, and the next grant switches it again."""
        self.switched_on(c, self.entry, 66)
        n = len(c.entries())
        away()
        self.wait(lambda: self.errors_since(c, n), "error entry while the module was away", c)
        c.wait_for("Sensor Readed: 0")  # the grant ran its course without the module
        self.assertIsNone(c.proc.poll(), c.output())
        self.assertEqual(api("GET", "/api/status/ping")[0], 200)
        self.assertEqual(self.mod.coil(66), 1, "the module lost the coil it was holding")

        back()
        self.wait(lambda: self.mod.coil(66) == 0, "coil 66 driven off after the module came back", c)
        since = self.switched_on(c, self.entry, 66)
        self.mod.set_input(SENSOR, 1)
        self.pulse(c, 71, since)
        self.mod.set_input(SENSOR, 0)
        self.assertIsNone(c.proc.poll(), c.output())
        code, _ = c.stop(signal.SIGTERM)
        self.assertEqual(code, 0, c.output())

    def test_module_gone_during_a_grant(self):
        c = self.started()
        self.recovers(c, away=self.mod.stop, back=self.mod.start)

    def test_module_hanging_during_a_grant(self):
        c = self.started()

        def hang():
            self.mod.silent = True

        def answer():
            self.mod.silent = False

        self.recovers(c, away=hang, back=answer)

    def test_module_away_at_start(self):
        self.mod.stop()
        self.mod.set_coil(66, 1)
        c = self.controller().start()
        self.assertIsNone(c.proc.poll(), c.output())
        self.mod.start()
        self.wait(lambda: self.mod.coil(66) == 0, "coil 66 driven off once the module answered", c)
        since = self.switched_on(c, self.entry, 66)
        self.mod.set_input(SENSOR, 1)
        self.pulse(c, 71, since)

    def test_start_and_stop_leave_every_output_inactive(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                for coil in PIN_OUTPUTS:
                    self.mod.set_coil(coil, 1)  # left on by whatever drove the module before
                since = time.monotonic()
                c = self.started()
                for coil in PIN_OUTPUTS:
                    writes = [w for w in self.mod.history(coil) if w[0] >= since]
                    self.assertTrue(writes, coil)
                    self.assertEqual(writes[0][1], 0, f"coil {coil} was not first driven inactive")
                    self.assertEqual(self.mod.coil(coil), 0, coil)

                # Stopped half-way through the confirmation pulse.
                self.switched_on(c, self.entry, 66)
                self.mod.set_input(SENSOR, 1)
                self.wait(lambda: self.mod.coil(71) == 1, "coil 71 on", c)
                code, _ = c.stop(sig)
                self.mod.set_input(SENSOR, 0)
                self.assertEqual(code, 0, c.output())
                self.assertEqual({coil: self.mod.coil(coil) for coil in PIN_OUTPUTS},
                                 dict.fromkeys(PIN_OUTPUTS, 0))
                os.remove(c.entries_path())

    def test_a_start_after_a_kill_mid_pulse_drives_the_output_off(self):
        c = self.started()
        self.switched_on(c, self.entry, 66)
        self.kill(c)
        self.assertEqual(self.mod.coil(66), 1, "nothing should have switched coil 66 off")

        restart = time.monotonic()
        c = self.started()
        self.assertEqual(self.mod.coil(66), 0, "coil 66 left on by the killed program")
        self.assertIn(0, [v for t, v in self.mod.history(66) if t >= restart])
        code, _ = c.stop(signal.SIGINT)
        self.assertEqual(code, 0, c.output())

    def test_active_low_output_rests_high(self):
        self.mod.set_coil(66, 0)  # low is active on this wiring: the door is released
        c = self.started(active_low=(66,))
        self.assertEqual(self.mod.coil(66), 1)
        since = time.monotonic()
        c.scan(self.entry, ALLOWED)
        self.wait(lambda: self.mod.changes(66, since), "coil 66 switched", c)
        self.assertEqual(self.mod.changes(66, since)[0][1], 0)
        self.mod.set_input(SENSOR, 1)
        self.wait(lambda: self.mod.coil(66) == 1, "coil 66 back high on the passage", c)
        self.mod.set_input(SENSOR, 0)
        code, _ = c.stop(signal.SIGINT)
        self.assertEqual(code, 0, c.output())
        self.assertEqual(self.mod.coil(66), 1)


if __name__ == "__main__":
    unittest.main()
