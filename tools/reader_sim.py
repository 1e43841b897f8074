#!/usr/bin/env python3
"""Simulated serial code reader on a pseudo-terminal.

Usage:
  tools/reader_sim.py --link PATH [--gap SECONDS] [--line-end crlf|lf|cr]
  tools/reader_sim.py --identity-only PATH

  --link PATH       make PATH a symbolic link to the port side of a new pseudo-terminal and
                    create the FIFO PATH.scan; list PATH under [readers] ports in the controller's
                    configuration, exactly as written here (the reader identity is derived from
                    that text, so prefer an absolute path)
  --gap SECONDS     least pause between two scans sent to the port (default 0.2), so that two
                    scans never reach the controller in one read
  --line-end        what ends each scan on the port (default crlf: "\\r\\n")
  --identity-only PATH
                    print the reader identity that the port name PATH has, and exit

Every line written to PATH.scan is sent to the port as one scan, followed by the line end; a
last line without a line feed is sent when its writer closes the FIFO. A trailing "\\r" of a
line is dropped. Whatever the controller writes to the port is read and discarded.
(tools/scan PATH CODE... writes codes to PATH.scan.)

On start it prints, one "key value" pair per line, flushed, ending with "ready":
  port /dev/pts/5
  link /tmp/demo/entry
  identity 6f1c...-... (uuid5 of the nil UUID and the text PATH)
  scan /tmp/demo/entry.scan
  ready
and then "sent CODE" (the code as a JSON string) for each scan sent. Keep reading standard
output, or send it to a file: a full pipe would stall the reader.

PATH and PATH.scan may exist beforehand only as a symbolic link and a FIFO (left by an earlier
run); they are replaced. SIGINT or SIGTERM removes both (if still ours) and exits with status 0.
"""

import argparse
import errno
import hashlib
import json
import os
import select
import signal
import stat
import sys
import time
import tty
import uuid

LINE_ENDS = {"crlf": b"\r\n", "lf": b"\n", "cr": b"\r"}


def reader_id(name):
    """The controller's reader identity of a port name: RFC 4122 version 5, nil namespace."""
    data = os.fsencode(name) if isinstance(name, str) else bytes(name)
    digest = hashlib.sha1(uuid.UUID(int=0).bytes + data).digest()
    return str(uuid.UUID(bytes=digest[:16], version=5))


def replace_with_symlink(target, path):
    if os.path.lexists(path) and not os.path.islink(path):
        raise SystemExit(f"reader_sim: {path} exists and is not a symbolic link; not replacing it")
    tmp = f"{path}.{os.getpid()}.tmp"
    os.symlink(target, tmp)
    os.replace(tmp, path)  # never a moment without the link for a controller that lists it


def make_fifo(path):
    if os.path.lexists(path):
        if not stat.S_ISFIFO(os.lstat(path).st_mode):
            raise SystemExit(f"reader_sim: {path} exists and is not a FIFO; not replacing it")
        os.unlink(path)
    os.mkfifo(path, 0o600)


def open_fifo(path):
    # Non-blocking, so that opening does not wait for a writer and reading never stalls the port.
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


class Reader:
    def __init__(self, link, gap=0.2, line_end=b"\r\n", out=sys.stdout):
        self.link = link
        self.fifo_path = link + ".scan"
        self.gap = gap
        self.line_end = line_end
        self.out = out
        self.master, self.slave = os.openpty()
        # Held open by us as well, so the port keeps its settings and the line stays up while the
        # controller opens and closes it.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.port = os.ttyname(self.slave)
        self.pending = b""  # part of a line read from the FIFO, waiting for its line feed
        self.queue = []  # scans waiting for their turn
        self.outbuf = b""  # the scan being written to the port
        self.next_at = 0.0
        self.fifo = None

    def emit(self, key, value=None):
        try:
            print(key if value is None else f"{key} {value}", file=self.out, flush=True)
        except (OSError, ValueError):
            pass  # nobody reads our output any more; the port keeps working

    def setup(self):
        make_fifo(self.fifo_path)
        self.fifo = open_fifo(self.fifo_path)
        replace_with_symlink(self.port, self.link)
        self.emit("port", self.port)
        self.emit("link", self.link)
        self.emit("identity", reader_id(self.link))
        self.emit("scan", self.fifo_path)
        self.emit("ready")
        return self

    def cleanup(self):
        try:
            if os.path.islink(self.link) and os.readlink(self.link) == self.port:
                os.unlink(self.link)
        except OSError:
            pass
        try:
            if self.fifo is not None:
                os.close(self.fifo)
            if stat.S_ISFIFO(os.lstat(self.fifo_path).st_mode):
                os.unlink(self.fifo_path)
        except OSError:
            pass
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def take_fifo_input(self):
        data = os.read(self.fifo, 4096)
        if not data:
            # Every writer has gone: what is left is the last line; reopen to wait for the next.
            if self.pending:
                self.queue.append(self.pending)
                self.pending = b""
            os.close(self.fifo)
            self.fifo = open_fifo(self.fifo_path)
            return
        *lines, self.pending = (self.pending + data).split(b"\n")
        self.queue.extend(line[:-1] if line.endswith(b"\r") else line for line in lines)

    def drain_port(self):
        try:
            os.read(self.master, 4096)
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EIO):
                raise

    def send(self, now):
        if not self.outbuf and self.queue and now >= self.next_at:
            code = self.queue.pop(0)
            self.outbuf = code + self.line_end
            self.emit("sent", json.dumps(code.decode("utf-8", errors="replace")))
        if self.outbuf:
            try:
                n = os.write(self.master, self.outbuf)
            except BlockingIOError:
                return  # the port's input is full; go on once it has room
            self.outbuf = self.outbuf[n:]
            if not self.outbuf:
                self.next_at = time.monotonic() + self.gap

    def run(self, wake):
        while True:
            now = time.monotonic()
            self.send(now)
            timeout = None
            if self.outbuf:
                timeout = 0.05
            elif self.queue:
                timeout = max(0.0, self.next_at - time.monotonic())
            writers = [self.master] if self.outbuf else []
            readable, _, _ = select.select([self.master, self.fifo, wake], writers, [], timeout)
            if wake in readable:
                return
            if self.master in readable:
                self.drain_port()
            if self.fifo in readable:
                self.take_fifo_input()


def main(argv=None):
    p = argparse.ArgumentParser(description="Simulated serial code reader on a pseudo-terminal.")
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--link", metavar="PATH")
    mode.add_argument("--identity-only", metavar="PATH")
    p.add_argument("--gap", type=float, default=0.2)
    p.add_argument("--line-end", choices=sorted(LINE_ENDS), default="crlf")
    a = p.parse_args(argv)
    if a.identity_only is not None:
        print(reader_id(a.identity_only), flush=True)
        return 0
    if a.gap < 0:
        p.error("--gap must not be negative")

    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: None)  # the wake-up pipe ends the loop

    reader = Reader(a.link, a.gap, LINE_ENDS[a.line_end])
    try:
        reader.setup()
        reader.run(wake_r)
    finally:
        reader.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
