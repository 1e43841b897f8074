"""The Windows program as a service of Wine's service control manager: install, start, stop,
restart and remove, what install registers, and a service whose run fails."""

import os
import re
import signal
import socket
import subprocess
import sys
import unittest
import urllib.error

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import WINE, Controller, api, wait_until  # noqa: E402
from windows_run_test import set_up_wine_scenario  # noqa: E402

COM_ENTRY = 21  # COM numbers of this file; other tests of the Wine prefix use others
# Names of its own, so that nothing else installed in the shared prefix is touched (the system
# refuses a second service under a display name in use, too).
NAME = "tilo_e2e"
DISPLAY_NAME = "Fenwa - tilo e2e"
SERVICES = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\"
EVENT_SOURCES = SERVICES + "EventLog\\Application\\"
SERVICE_KEY = SERVICES + NAME
EVENT_SOURCE_KEY = EVENT_SOURCES + NAME
STOPPED, RUNNING = 1, 4  # service states as sc shows them
FATAL = 255


def reg_query(wine, key):
    """The values of a registry key as {name: (type, text)}, or None when there is no key."""
    r = wine.call("reg", "query", key)
    if r.returncode != 0:
        return None
    values = {}
    for line in r.stdout.splitlines():
        parts = line.strip().split("    ")
        if line.startswith("    ") and len(parts) >= 2:
            values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return values


def service_state(wine, name):
    """The service's state as sc shows it; what sc said when it shows none."""
    r = wine.call("sc", "query", name)
    for line in r.stdout.splitlines():
        if line.strip().startswith("STATE"):
            return int(line.split(":")[1].split()[0])
    return f"sc query: status {r.returncode}: {r.stdout}{r.stderr}"


def check_registration(test, wine, name, display_name, description):
    """What `service install` registers for the service name, in wine's registry: the event-log
    source and the service's values. Gives the service's command line (ImagePath)."""
    source = reg_query(wine, EVENT_SOURCES + name)
    test.assertIsNotNone(source, "no event-log source")
    test.assertEqual(source.get("EventMessageFile"),
                     ("REG_EXPAND_SZ", "%SystemRoot%\\System32\\EventCreate.exe"))
    test.assertEqual(source.get("TypesSupported"), ("REG_DWORD", "0x7"))
    service = reg_query(wine, SERVICES + name)
    test.assertIsNotNone(service, "no service")
    for value, expected in [("DisplayName", ("REG_SZ", display_name)),
                            ("Description", ("REG_SZ", description)),
                            ("Start", ("REG_DWORD", "0x2")),  # automatic
                            ("ErrorControl", ("REG_DWORD", "0x0")),  # ignore
                            ("Type", ("REG_DWORD", "0x10")),  # a process of its own
                            ("ObjectName", ("REG_SZ", "LocalSystem")),
                            ("DependOnService", ("REG_MULTI_SZ", "Afd\\0Tcpip"))]:
        test.assertEqual(service.get(value), expected, value)
    return service["ImagePath"][1]


def ping():
    """The status of a ping to the local API, or None when nothing answers."""
    try:
        return api("GET", "/api/status/ping")[0]
    except (urllib.error.URLError, ConnectionError):
        return None


def prefix_processes(image, wine=None):
    """The pids of the Wine processes of a prefix (the tests' shared one unless wine is given)
    whose program is image (e.g. services.exe)."""
    prefix = "WINEPREFIX=" + os.path.realpath((wine or WINE).prefix)
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue  # ended meanwhile, or not ours
        if argv0.replace("\\", "/").lower().endswith("/" + image) and prefix in env:
            pids.append(int(pid))
    return pids


class WineServiceManager(unittest.TestCase):
    def test_the_prefix_has_one_service_manager(self):
        # Two would each keep a list of services of their own: a service installed through one
        # would be unknown to the other, and a command would meet either.
        if WINE is None:
            self.skipTest("OSTREL_WINE_RUN is not set: these runs are for the Windows program")
        WINE.call("sc", "query", "eventlog")  # the manager is up
        self.assertEqual(len(prefix_processes("services.exe")), 1)


class WindowsService(unittest.TestCase):
    def setUp(self):
        set_up_wine_scenario(self, COM_ENTRY)
        # Only for its configuration and log: the service manager runs the program.
        self.c = Controller(self.dir, self.sim.port, readers=[self.entry], entry=self.entry,
                            level="Info",
                            extra=f"[vendor]\nproductName = '{NAME}'\n"
                            f"productDisplayName = '{DISPLAY_NAME}'\n")
        self.config = WINE.path(self.c.config)
        self.remove_whatever_is_left()  # by an interrupted run
        self.addCleanup(self.remove_whatever_is_left)

    def svc(self, *args):
        r = WINE.call(os.environ["OSTREL_BIN"], "service", *args, "-c", self.config)
        self.last = r
        return r.returncode

    def install(self):
        code = self.svc("install", "-l", "Info")
        if "is not available on Windows in this build" in str(self.fatal_errors()):
            self.skipTest("this build has no service control manager layer")
        self.assertEqual(code, 0, self.explain())
        return code

    def remove_whatever_is_left(self):
        if self.reg_query(SERVICE_KEY) is not None or self.reg_query(EVENT_SOURCE_KEY) is not None:
            self.svc("remove")
            if self.reg_query(SERVICE_KEY) is not None:
                WINE.call("sc", "stop", NAME)
                WINE.call("sc", "delete", NAME)
            WINE.call("reg", "delete", EVENT_SOURCE_KEY, "/f")
        for line in self.processes():  # a service that did not stop would hold port and reader
            os.kill(int(line.split()[0]), signal.SIGKILL)

    def reg_query(self, key):
        return reg_query(WINE, key)

    def state(self):
        return service_state(WINE, NAME)

    def processes(self):
        """The Wine processes running the program with this test's configuration."""
        r = subprocess.run(["pgrep", "-af", "Ostrel.exe run"], capture_output=True, text=True)
        return [l for l in r.stdout.splitlines() if self.config in l]

    def fatal_errors(self):
        return [e.get("error") for e in self.c.entries() if e.get("level") == "fatal"]

    def explain(self):
        return (f"status {self.last.returncode}\n{self.last.stdout}{self.last.stderr}\n"
                + "\n".join(map(str, self.c.entries())))

    def wait_serving(self, answering, timeout=30):
        self.assertTrue(wait_until(lambda: (ping() == 200) == answering, timeout, 0.2),
                        ("no answer to ping" if answering else "ping still answered")
                        + "\n" + self.explain())

    def test_install_start_stop_restart_remove(self):
        self.install()
        self.assertIn(f"service '{NAME}' successfully installed", self.c.messages())
        self.assertEqual(self.state(), STOPPED)
        image = check_registration(self, WINE, NAME, DISPLAY_NAME,
                                   "Integrated controller for Belmora")
        # The service runs what was installed, with the flags given to install.
        self.assertTrue(image.endswith(f" run --config={self.config} --level=Info"), image)

        self.assertEqual(self.svc("install", "-l", "Info"), FATAL, self.explain())
        self.assertEqual(self.fatal_errors(), [f"service {NAME} already exists"])

        self.assertEqual(self.svc("start"), 0, self.explain())
        self.assertIn("start signal sent to service", self.c.messages())
        self.wait_serving(True)
        self.assertEqual(self.state(), RUNNING)

        listening = "listen http on 0.0.0.0:46846"
        self.assertEqual(self.svc("restart"), 0, self.explain())
        m = self.c.messages()
        self.assertEqual([x for x in m if x in ("stopping service...", "service stopped",
                                                "starting service...", "service started")],
                         ["stopping service...", "service stopped", "starting service...",
                          "service started"])
        self.wait_serving(True)
        self.c.wait_for(listening, 2)  # a new run of the program

        self.assertEqual(self.svc("stop"), 0, self.explain())
        self.assertIn("stop signal sent to service", self.c.messages())
        self.wait_serving(False, 10)
        self.assertEqual(self.state(), STOPPED)

        self.assertEqual(self.svc("remove"), 0, self.explain())
        self.assertIn("service successfully removed", self.c.messages())
        self.assertIsNone(self.reg_query(SERVICE_KEY))
        self.assertIsNone(self.reg_query(EVENT_SOURCE_KEY))

        self.assertEqual(self.svc("remove"), FATAL, self.explain())
        self.assertEqual(self.fatal_errors()[-1], f"service {NAME} is not installed")
        self.assertEqual(len(self.fatal_errors()), 2)

    def test_a_stop_while_waiting_for_readers_ends_the_service(self):
        # Nothing on the configured port: the run waits for a reader until the stop comes.
        with open(self.c.config) as f:
            text = f.read()
        with open(self.c.config, "w") as f:
            f.write(re.sub(r"^ports = \[.*\]$", "ports = ['COM29']", text, flags=re.M))
        self.install()
        self.assertEqual(self.svc("start"), 0, self.explain())
        self.c.wait_for("Waiting for devices...", 2)
        # Stop returns once the manager shows the service stopped, or gives up after its wait.
        self.assertEqual(self.svc("stop"), 0, self.explain())
        self.assertEqual(self.state(), STOPPED, self.explain())
        self.assertTrue(wait_until(lambda: not self.processes(), 10, 0.2), self.processes())
        self.assertNotIn("listen http on 0.0.0.0:46846", self.c.messages())
        self.assertEqual(self.fatal_errors(), [])

    def test_a_run_that_fails_ends_the_service(self):
        # The local API's port is taken for good: the run gives up after its wait for the port.
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 46846))
        holder.listen()
        self.install()
        self.assertEqual(self.svc("start"), 0, self.explain())
        self.assertTrue(wait_until(lambda: self.fatal_errors(), 120, 0.5), self.explain())
        self.assertEqual(self.fatal_errors(), [
            "could not run servers: fail to create http listener: "
            "listen tcp 0.0.0.0:46846: bind: address already in use"])
        # The process has ended, and with it the service.
        self.assertTrue(wait_until(lambda: self.state() == STOPPED, 15, 0.5),
                        f"state {self.state()}, processes of the service: {self.processes()}")
        self.assertEqual(self.svc("remove"), 0, self.explain())

    def test_a_failed_run_ends_the_process_whatever_the_level(self):
        # The level lets no fatal entry through, so the entry that ends the process on failure is
        # never written: the process must end all the same, or it would hold the readers with its
        # service shown stopped.
        self.c = Controller(self.dir, self.sim.port, readers=[self.entry], entry=self.entry,
                            level="Info",
                            extra=f"[vendor]\nproductName = '{NAME}'\n"
                            f"productDisplayName = '{DISPLAY_NAME}'\n[api]\nport = 70000\n")
        self.assertEqual(self.svc("install", "-l", "panic"), 0, self.explain())
        self.assertEqual(self.svc("start"), 0, self.explain())
        self.assertTrue(wait_until(lambda: self.state() == STOPPED, 30, 0.5), self.explain())
        self.assertTrue(wait_until(lambda: not self.processes(), 15, 0.2),
                        f"the stopped service's process lives on: {self.processes()}")
        self.assertEqual(self.fatal_errors(), [])


if __name__ == "__main__":
    unittest.main()
