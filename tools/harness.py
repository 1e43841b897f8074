"""A running controller for the demo and the end-to-end tests: the events-server simulator,
simulated readers, a configuration in a folder of the caller's, and `Ostrel run` started and
stopped as an operator would. The program is the one in OSTREL_BIN unless given.

The Windows program runs under Wine when OSTREL_WINE_RUN names cmake/windows/wine-run: see Wine."""

import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

TOOLS = os.path.dirname(os.path.abspath(__file__))
API = "http://127.0.0.1:46846"

sys.path.insert(0, TOOLS)
from reader_sim import reader_id  # noqa: E402


def wait_until(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class _Tool:
    """One of the simulators in tools/, its output in a file once it has said what it is."""

    def _launch(self, args, out, mode="w"):
        self.out = open(out, mode)
        self.proc = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE,
                                     stderr=self.out, text=True)

    def _drain_output(self):
        # From here on a file takes the output, so that the simulator never blocks on it.
        self._drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=self.out)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self._drain.wait(10)
        self.proc.stdout.close()
        self.out.close()


class EventsServer(_Tool):
    """tools/events_sim.py on a free loopback port, recording every request. port: a fixed port
    instead of a free one. restart() stops it and starts it again on the same port: an events
    server that goes away and comes back."""

    def __init__(self, folder, name, allow=(), extra=(), port=0):
        self.record = os.path.join(folder, name + ".jsonl")
        self._output = os.path.join(folder, name + ".out")
        self.allow, self.extra = tuple(allow), tuple(extra)
        self._start(port, "w")

    def _start(self, port, mode):
        self._launch([os.path.join(TOOLS, "events_sim.py"), "--port", str(port), "--record",
                      self.record, *[a for code in self.allow for a in ("--allow", code)],
                      *self.extra], self._output, mode)
        first = self.proc.stdout.readline()  # "listening on 127.0.0.1:PORT"
        if not first:
            self.proc.wait(10)
            self.out.close()
            raise RuntimeError(f"events_sim.py did not start on port {port}: see {self._output}")
        self.port = int(first.rsplit(":", 1)[1])
        self._drain_output()

    def restart(self, allow=None, extra=None):
        """Stops the simulator if it runs and starts it on the same port, with new allowed codes
        or options when given. Requests and output keep going to the same files."""
        self.stop()
        if allow is not None:
            self.allow = tuple(allow)
        if extra is not None:
            self.extra = tuple(extra)
        self._start(self.port, "a")

    def requests(self, path="/api/v1/events/access"):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            rows = [json.loads(l) for l in f if l.strip()]
        return [r for r in rows if path is None or r["path"] == path]


class Reader(_Tool):
    """tools/reader_sim.py behind a link that the configuration lists as a port."""

    def __init__(self, folder, name):
        self.link = os.path.join(folder, name)
        self._launch([os.path.join(TOOLS, "reader_sim.py"), "--link", self.link], self.link + ".out")
        info = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            key, _, value = line.partition(" ")
            info[key] = value
        self.port = info["port"]  # the pseudo-terminal's line, /dev/pts/N
        # What the controller's configuration lists, and the identity the controller gives it.
        self.name = self.link
        self.identity = info["identity"]
        self._drain_output()

    def send(self, code):
        subprocess.run([os.path.join(TOOLS, "scan"), self.link, "--", code], check=True, timeout=10)


class Wine:
    """The Windows program under Wine, all in one prefix (and so one Wine server):
    - a command runs as `wine-run <prefix> <program.exe> args...`; wine-run hands its process over
      to Wine's loader, so the process started is the program's own;
    - host paths reach the program through drive Z:, which Wine maps to the host's root;
    - a reader's pseudo-terminal becomes a COM port (see attach)."""

    def __init__(self, run, prefix, dosdevice):
        self.run, self.prefix, self.dosdevice = run, prefix, dosdevice

    @classmethod
    def from_environment(cls):
        """The Wine set-up that CMake hands the Windows tests, or None for the Linux program."""
        run = os.environ.get("OSTREL_WINE_RUN")
        if not run:
            return None
        return cls(run, os.environ["OSTREL_WINE_PREFIX"], os.environ.get("OSTREL_DOSDEVICE"))

    def command(self, program, *args):
        return [self.run, self.prefix, program, *args]

    def call(self, program, *args, timeout=60, **kw):
        """Runs a Windows program (Wine's own, such as reg or sc, or a built one) to its end."""
        return subprocess.run(self.command(program, *args), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=timeout, **kw)

    @staticmethod
    def path(host):
        return "Z:" + os.path.abspath(host)

    def attach(self, reader, number):
        """Shows reader's line to Windows programs as COM<number> and gives the function that
        takes the port away again. Two things make a port under Wine: the link in the prefix's
        dosdevices folder, through which the line is opened, and the device's name (\\??\\COM<n>),
        through which it is found (QueryDosDevice). Wine makes both for the serial ports it finds
        at boot only; the name lasts as long as the prefix's Wine server, which wine-run --boot
        keeps up. The number must be one no other test of the run uses."""
        name = f"COM{number}"
        link = os.path.join(self.prefix, "dosdevices", name.lower())
        self._remove(name, link)  # left by an interrupted run
        os.symlink(reader.port, link)
        r = self.call(self.dosdevice, "define", name, "\\??\\Z:" + reader.port.replace("/", "\\"))
        if r.returncode != 0:
            os.unlink(link)
            raise RuntimeError(f"could not name {reader.port} {name}: {r.stderr}")
        reader.name, reader.identity = name, reader_id(name)
        return lambda: self._remove(name, link)

    def _remove(self, name, link):
        self.call(self.dosdevice, "remove", name)  # fails when it was not defined: fine
        if os.path.islink(link):
            os.unlink(link)


WINE = Wine.from_environment()


class Controller:
    """One `Ostrel run` in the foreground with its configuration in folder."""

    def __init__(self, folder, server_port, readers=(), entry=None, exit=None, level="Trace",
                 extra="", program=None, wine=WINE):
        self.folder = folder
        self.program = program or os.environ["OSTREL_BIN"]
        self.wine = wine
        p = lambda rel: os.path.join(folder, rel)
        # The folders as the program names them (the Windows program takes path.windows).
        q = (lambda rel: wine.path(p(rel))) if wine else p
        ports = ", ".join(json.dumps(r.name) for r in readers)
        roles = ""
        if entry:
            roles += f"entry = {json.dumps(entry.identity)}\n"
        if exit:
            roles += f"exit = {json.dumps(exit.identity)}\n"
        self.config = p("controller.toml")
        with open(self.config, "w") as f:
            f.write(
                f"[path.{'windows' if wine else 'linux'}]\n"
                f"config = '{q('etc')}'\nsslCert = '{q('ssl/certs')}'\nsslKey = '{q('ssl/private')}'\n"
                f"log = '{q('log')}'\ndata = '{q('data')}'\n"
                f"[log]\nmode = ['file', 'console']\nlevel = '{level}'\n"
                "[log.file]\nfile_name = 'controller.log'\n"
                f"[readers]\nports = [{ports}]\n{roles}"
                + extra
            )
        # The address lives in the configuration folder's own file, where the local API stores a
        # new one: a --config file would override what was stored.
        os.makedirs(p("etc"), exist_ok=True)
        with open(p("etc/app.toml"), "w") as f:
            f.write(f"[server]\nip = '127.0.0.1'\nport = {server_port}\n")
        self.proc = None

    def start(self, wait_ready=True, stdout_closed=False, env=None):
        """stdout_closed: standard output is a pipe nobody reads, closed at once (standard error
        still goes to run.out). env: variables set for the program on top of this process's."""
        self.stdout = open(os.path.join(self.folder, "run.out"), "a")
        self.proc = subprocess.Popen(
            self.command("run", "-c", self.wine.path(self.config) if self.wine else self.config),
            cwd=self.folder, stdout=subprocess.PIPE if stdout_closed else self.stdout,
            stderr=self.stdout if stdout_closed else subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env={**{k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "NOTIFY_SOCKET")},
                 **(env or {})},
        )
        if stdout_closed:
            self.proc.stdout.close()
        if wait_ready and not wait_until(lambda: self.has("listen http on 0.0.0.0:46846"), 20):
            raise AssertionError("the controller did not come up:\n" + self.output())
        return self

    def command(self, *args):
        return self.wine.command(self.program, *args) if self.wine else [self.program, *args]

    def pid(self):
        """The process of the program itself. Under Wine a signal must reach the Wine process of
        the .exe (Wine turns SIGINT into Ctrl+C): make sure the process started is that one."""
        if self.wine:
            with open(f"/proc/{self.proc.pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if os.path.basename(self.program).encode() not in os.path.basename(argv[0]):
                raise AssertionError(f"process {self.proc.pid} is {argv!r}, not the program")
        return self.proc.pid

    def stop(self, sig=signal.SIGINT, timeout=20):
        """Sends sig and gives the exit status and the seconds it took to end."""
        start = time.monotonic()
        os.kill(self.pid(), sig)
        code = self.proc.wait(timeout)
        self.stdout.close()
        return code, time.monotonic() - start

    def output(self):
        with open(os.path.join(self.folder, "run.out")) as f:
            return f.read()

    def entries_path(self):
        return os.path.join(self.folder, "log", f"controller.{datetime.date.today():%Y-%m-%d}.log")

    def entries(self):
        log = self.entries_path()
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8") as f:
            return [json.loads(l) for l in f if l.endswith("\n")]

    def messages(self):
        return [e.get("message", "") for e in self.entries()]

    def has(self, message, n=1):
        return self.messages().count(message) >= n

    def wait_for(self, message, n=1, timeout=15):
        if not wait_until(lambda: self.has(message, n), timeout):
            raise AssertionError(f"no {message!r} (x{n}) in the log:\n" + "\n".join(self.messages()))

    def scan(self, reader, code, timeout=20):
        """Scans code until the controller has taken it: a reader's input that arrives while the
        controller serves another code is dropped, as at a real door."""
        taken = "Antipassback" if code == "#FYCOMFW#" else "QR: " + code
        before = self.messages().count(taken)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            reader.send(code)
            if wait_until(lambda: self.messages().count(taken) > before, 1.0):
                return
        raise AssertionError(f"the controller never took {code!r}")

    def after(self, start_message, n=1):
        """The messages from the nth start_message on."""
        m = self.messages()
        idx = [i for i, x in enumerate(m) if x == start_message]
        return m[idx[n - 1]:] if len(idx) >= n else []


# The controller's pin numbers: its outputs, and the inputs its access loop reads.
PIN_OUTPUTS = (54, 66, 67, 71, 72)
PIN_LOOP_INPUTS = (69, 70, 73)


def modbus_pins(port, unit=1, poll="20ms", timeout="500ms", numbers=PIN_OUTPUTS + PIN_LOOP_INPUTS,
                active_low=()):
    """[pins] settings (for Controller's extra) that move the pins in numbers through a Modbus TCP
    module on 127.0.0.1:port (tools/modbus_sim.py), each pin at the coil or discrete input of
    its own number; those in active_low are wired active-low."""
    text = (f"[pins]\ndriver = 'modbus'\n[pins.modbus]\naddress = '127.0.0.1:{port}'\n"
            f"unit = {unit}\npoll = '{poll}'\ntimeout = '{timeout}'\n")
    for n in numbers:
        text += f"[pins.map.{n}]\nline = {n}\nactive_low = {'true' if n in active_low else 'false'}\n"
    return text


def api(method, path, body=None, content_type="application/json", token=None, headers=None,
        base=API):
    """A request to the local API; gives status, headers and body text. token: sent as
    "Authorization: Bearer <token>"; headers: more header fields; base: the API's address."""
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(base + path, data=data, method=method)
    if content_type and data is not None:
        req.add_header("Content-Type", content_type)
    if token is not None:
        req.add_header("Authorization", "Bearer " + token)
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def new_folder(test, prefix="ostrel_"):
    """A temporary folder that goes when test ends, or stays (and is named) with OSTREL_KEEP set,
    to look at a failed run afterwards."""
    d = tempfile.mkdtemp(prefix=prefix)
    if os.environ.get("OSTREL_KEEP"):
        print("kept", d, file=sys.stderr)
    else:
        test.addCleanup(shutil.rmtree, d, True)
    return d


def free_port():
    """A loopback port that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scenario(unittest.TestCase):
    """A folder, an events server that grants ALLOW, and readers made on demand. With LOCAL_API
    the test is skipped when the local API's fixed port is taken by something else."""

    PREFIX = "ostrel_"
    ALLOW = ("ALLOWED-1",)
    LOCAL_API = True

    def setUp(self):
        if self.LOCAL_API and port_in_use():
            self.skipTest("port 46846 is taken by something else on this machine")
        self.dir = new_folder(self, self.PREFIX)
        self.sim = EventsServer(self.dir, "events", allow=list(self.ALLOW))
        self.addCleanup(self.sim.stop)

    def reader(self, name):
        r = Reader(self.dir, name)
        self.addCleanup(r.stop)
        return r


def port_in_use(port=46846):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


OBSERVE_PORT = 46864


def observe(path, port=OBSERVE_PORT, method="GET"):
    """A request to the observation listener (/health, /metrics); gives status, headers and body
    text, or None when nothing answers on the port."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()
    except (urllib.error.URLError, ConnectionError):
        return None


def metric_samples(text):
    """The samples of a Prometheus text answer: {'name{labels}': value}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out
