#!/usr/bin/env python3
"""Events-server simulator: answers the controller's access requests and heartbeats on loopback.

Usage:
  tools/events_sim.py [--port N] [--port-file FILE] [--allow CODE]... [--allow-file FILE]
                      [--record FILE] [--status-code N] [--delay SECONDS] [--garbage]
                      [--tls-cert FILE --tls-key FILE [--client-ca FILE]] [--stats FILE]

  --port N          TCP port on 127.0.0.1 (default 0: the system picks a free one)
  --port-file FILE  write the chosen port (digits only) to FILE once the server listens
  --allow CODE      grant this code (repeatable); every other code is refused
  --allow-file FILE grant the codes in FILE, one per line (empty lines ignored); the file is read
                    anew for each request, so it can change while the simulator runs
  --record FILE     append one JSON object per request: time, method, path, status, code,
                    direction, decision, body (the raw request body as text)
  --status-code N   answer every access request with HTTP status N (the body stays the decision)
  --delay SECONDS   wait this long before answering an access request
  --garbage         answer access requests with a body that is not JSON
  --tls-cert FILE   serve HTTPS with this certificate (PEM, the chain after it) ...
  --tls-key FILE    ... and its key (PEM)
  --client-ca FILE  with TLS: require a client certificate issued by this CA (PEM)
  --stats FILE      keep {"connections": N, "closed": N, "tls_failures": N} in FILE, rewritten
                    whole as connections are accepted and end: TCP connections accepted, those
                    ended, and TLS handshakes that failed (counted in connections and closed too)

Routes:
  POST /api/v1/events/access  code = number of the first barcode tag (type 12288) of
                              identification.credentials.tags, direction = inOut.
                              An allowed code in direction 1 or 2 is granted:
                                {"user":null,"message":"","action":{"output":"1","input":"",
                                 "timeout":0},"confirmation":null}   (output "2" for direction 2)
                              anything else is refused with the same shape and "action":null.
                              A body that is not such a request gets 400 and a plain-text reason.
  POST /api/v1/events/status  accepted: 200 with an empty answer.
  anything else               404.

Output: the first line on stdout is "listening on 127.0.0.1:PORT"; then one line per request,
(a failed TLS handshake writes "tls-failure: REASON" to stderr),
flushed, e.g.
  2026-12-16T08:00:00Z /api/v1/events/access code=ALLOWED-1 direction=1 decision=grant
Decisions: grant, refuse, bad-request (access); accept (status); not-found (anything else).
A code that is empty or holds blanks, quotes or control characters is printed as a JSON string.

SIGINT or SIGTERM stops it with status 0.

From Python:
  sim = subprocess.Popen([sys.executable, "tools/events_sim.py", "--allow", "A"],
                         stdout=subprocess.PIPE, text=True)
  port = int(sim.stdout.readline().rsplit(":", 1)[1])
"""

import argparse
import datetime
import http.server
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading

ACCESS_PATH = "/api/v1/events/access"
STATUS_PATH = "/api/v1/events/status"
TAG_TYPE_BARCODE = 12288
# No request of the controller comes near this; anything larger is not one of its requests.
MAX_BODY = 1 << 20
GARBAGE = b"<html><body>events server unavailable</body></html>"
PLAIN_CODE = re.compile(r'^[\x21-\x7e]+$')


def answer(action_output):
    """The answer body exactly as the controller's client decodes it."""
    action = None if action_output is None else {"output": action_output, "input": "", "timeout": 0}
    return json.dumps(
        {"user": None, "message": "", "action": action, "confirmation": None}, separators=(",", ":")
    ).encode()


class BadRequest(Exception):
    pass


def parse_access(body):
    """(code, direction) of an access request body; code is None when no barcode tag is present."""
    try:
        req = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise BadRequest(f"body is not JSON: {e}") from None
    if not isinstance(req, dict):
        raise BadRequest("body is not a JSON object")
    direction = req.get("inOut", 0)
    if not isinstance(direction, int) or isinstance(direction, bool):
        raise BadRequest("inOut is not an integer")
    ident = req.get("identification")
    if not isinstance(ident, dict):
        raise BadRequest("identification is not an object")
    creds = ident.get("credentials")
    creds = {} if creds is None else creds
    tags = creds.get("tags") if isinstance(creds, dict) else 0
    tags = [] if tags is None else tags
    if not isinstance(tags, list):
        raise BadRequest("identification.credentials.tags is not a list")
    for tag in tags:
        if isinstance(tag, dict) and tag.get("type") == TAG_TYPE_BARCODE:
            # The controller leaves out a zero-valued field, so an empty code has no "number".
            number = tag.get("number", "")
            if not isinstance(number, str):
                raise BadRequest("tag number is not a string")
            return number, direction
    return None, direction


def show_code(code):
    if code is None:
        return "-"
    if PLAIN_CODE.match(code) and '"' not in code:
        return code
    # Codes come from whoever holds a card: keep them on one line and unambiguous.
    return json.dumps(code)


class Simulator:
    def __init__(self, allow=(), allow_file=None, record=None, status_code=200, delay=0.0,
                 garbage=False, out=sys.stdout):
        self.allow = set(allow)
        self.allow_file = allow_file
        self.record = record
        self.status_code = status_code
        self.delay = delay
        self.garbage = garbage
        self.out = out
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def allowed(self, code):
        if code in self.allow:
            return True
        if self.allow_file is None:
            return False
        with open(self.allow_file, encoding="utf-8", newline="") as f:
            return any(line.rstrip("\r\n") == code for line in f if line.rstrip("\r\n"))

    def access(self, body):
        """(status, body, code, direction, decision) for one access request."""
        try:
            code, direction = parse_access(body)
        except BadRequest as e:
            return 400, (str(e) + "\n").encode(), None, None, "bad-request"
        grant = code is not None and direction in (1, 2) and self.allowed(code)
        decision = "grant" if grant else "refuse"
        payload = GARBAGE if self.garbage else answer(str(direction) if grant else None)
        if self.delay > 0:
            self.stopping.wait(self.delay)
        return self.status_code, payload, code, direction, decision

    def log(self, method, path, status, code, direction, decision, body):
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        parts = [now, path]
        if path == ACCESS_PATH and method == "POST":
            parts += [f"code={show_code(code)}", f"direction={'-' if direction is None else direction}"]
        parts.append(f"decision={decision}")
        with self.lock:
            try:
                print(" ".join(parts), file=self.out, flush=True)
            except (OSError, ValueError):
                pass  # nobody reads our output any more; the request is still answered
            if self.record:
                entry = {"time": now, "method": method, "path": path, "status": status, "code": code,
                         "direction": direction, "decision": decision,
                         "body": body.decode("utf-8", errors="replace")}
                with open(self.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")


def handler_for(sim):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "events-sim/1.0"
        # A small write is never held back for the ACK of the one before it.
        disable_nagle_algorithm = True

        def log_message(self, *args):  # one line of our own per request is enough
            pass

        def read_body(self):
            """(body, 0), or (None, status) for a length we do not take."""
            length = self.headers.get("Content-Length")
            if self.headers.get("Transfer-Encoding") or length is None:
                return None, 411
            if not length.isdigit():
                return None, 400
            n = int(length)
            if n > MAX_BODY:
                return None, 413
            return self.rfile.read(n), 0

        def reply(self, status, payload, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            if self.close_connection:
                self.send_header("Connection", "close")
            # Headers and body leave in one write: in two, the body of every answer on a kept-alive
            # connection waited for the client's delayed ACK of the headers (some 40 ms).
            self._headers_buffer.append(b"\r\n")
            if self.command != "HEAD":
                self._headers_buffer.append(payload)
            self.flush_headers()

        def handle_any(self):
            path = self.path.split("?", 1)[0]
            ours = self.command == "POST" and path in (ACCESS_PATH, STATUS_PATH)
            body = b""
            if ours or self.headers.get("Content-Length") or self.headers.get("Transfer-Encoding"):
                body, refused = self.read_body()
                if body is None:
                    # The body stays unread, so the connection cannot carry another request.
                    self.close_connection = True
                    sim.log(self.command, path, refused, None, None, "bad-request", b"")
                    self.reply(refused, b"a body with a valid Content-Length is required\n",
                               "text/plain")
                    return

            code = direction = None
            if self.command == "POST" and path == ACCESS_PATH:
                status, payload, code, direction, decision = sim.access(body)
                kind = "text/plain" if decision == "bad-request" or sim.garbage else "application/json"
            elif self.command == "POST" and path == STATUS_PATH:
                status, payload, decision, kind = 200, answer(None), "accept", "application/json"
            else:
                status, payload, decision, kind = 404, b"404 page not found\n", "not-found", "text/plain"
            # Logged first: once a client holds its answer, the line and the record are there.
            sim.log(self.command, path, status, code, direction, decision, body)
            self.reply(status, payload, kind)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True  # a delayed answer must not hold up the exit
    tls = None  # an ssl.SSLContext to wrap each connection in
    stats_file = None

    def count(self, key):
        with self.stats_lock:
            self.stats[key] += 1
            self.write_stats()

    def write_stats(self):
        if self.stats_file:
            tmp = self.stats_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(self.stats, f)
            os.replace(tmp, self.stats_file)  # readers never see a half-written file

    def finish_request(self, request, client_address):
        # On the connection's own thread: a slow or failing handshake holds up no other client.
        self.count("connections")
        try:
            if self.tls is not None:
                try:
                    request = self.tls.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.count("tls_failures")
                    print(f"tls-failure: {e}", file=sys.stderr, flush=True)
                    # The alert is out; wait for the client to close rather than reset the
                    # connection under it, which could lose the alert before the client reads it.
                    try:
                        request.shutdown(socket.SHUT_WR)
                        request.settimeout(5)
                        while request.recv(4096):
                            pass
                    except OSError:
                        pass
                    return
            super().finish_request(request, client_address)
        finally:
            self.count("closed")


def serve(sim, port=0, tls=None, stats=None):
    server = Server(("127.0.0.1", port), handler_for(sim))
    server.tls = tls
    server.stats_file = stats
    server.stats_lock = threading.Lock()
    server.stats = {"connections": 0, "closed": 0, "tls_failures": 0}
    server.write_stats()
    return server


def tls_context(cert, key, client_ca=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.load_verify_locations(client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def main(argv=None):
    p = argparse.ArgumentParser(description="Events-server simulator for the controller.")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--allow", action="append", default=[], metavar="CODE")
    p.add_argument("--allow-file")
    p.add_argument("--record")
    p.add_argument("--status-code", type=int, default=200)
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--garbage", action="store_true")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--client-ca")
    p.add_argument("--stats")
    a = p.parse_args(argv)
    if bool(a.tls_cert) != bool(a.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if a.client_ca and not a.tls_cert:
        p.error("--client-ca needs --tls-cert and --tls-key")
    if not 100 <= a.status_code <= 599:
        p.error("--status-code must lie between 100 and 599")
    if a.allow_file:
        open(a.allow_file, encoding="utf-8").close()  # fail now, not at the first request

    sim = Simulator(a.allow, a.allow_file, a.record, a.status_code, a.delay, a.garbage)
    tls = tls_context(a.tls_cert, a.tls_key, a.client_ca) if a.tls_cert else None
    server = serve(sim, a.port, tls, a.stats)
    port = server.server_address[1]

    def stop(signum, frame):
        sim.stopping.set()
        # shutdown() waits for serve_forever, which runs in this very thread: ask from another.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, a.port_file)  # readers never see a half-written file
    print(f"listening on 127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
