"""`Ostrel run` with the events server over HTTPS: certificates made with openssl for each run, the
checks that refuse a server, client certificates, and one kept connection across scans."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from harness import Controller, EventsServer, Reader, api, new_folder, port_in_use, wait_until  # noqa: E402,E501

EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)


class Pki:
    """Certificate authorities and certificates in folder, made with the openssl command."""

    def __init__(self, folder):
        self.dir = folder
        for ca in ("ca", "other-ca", "client-ca"):
            openssl(folder, "req", "-x509", *EC, "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
                    "-days", "30", "-subj", f"/CN={ca}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def path(self, name):
        return os.path.join(self.dir, name)

    def issue(self, name, ca="ca", san="IP:127.0.0.1,DNS:localhost", dates=None):
        """name.pem and name.key signed by ca; dates ("YYYYMMDDHHMMSSZ", same) for other
        validity than from now on."""
        openssl(self.dir, "req", *EC, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={name}")
        with open(self.path(f"{name}.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n")
            if san:
                f.write(f"subjectAltName={san}\n")
        if dates is None:
            openssl(self.dir, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem",
                    "-CAkey", f"{ca}.key", "-CAcreateserial", "-days", "5",
                    "-extfile", f"{name}.ext", "-out", f"{name}.pem")
        else:
            # `openssl x509` of OpenSSL 3.0 takes no start or end date; `openssl ca` does.
            db = self.path(f"{name}.db")
            os.makedirs(db)
            open(os.path.join(db, "index.txt"), "w").close()
            with open(os.path.join(db, "serial"), "w") as f:
                f.write("1000\n")
            with open(self.path(f"{name}.cnf"), "w") as f:
                f.write(f"[ca]\ndefault_ca = d\n[d]\ndatabase = {db}/index.txt\n"
                        f"new_certs_dir = {db}\nserial = {db}/serial\ndefault_md = sha256\n"
                        "policy = p\n[p]\ncommonName = supplied\n")
            openssl(self.dir, "ca", "-batch", "-config", f"{name}.cnf", "-cert", f"{ca}.pem",
                    "-keyfile", f"{ca}.key", "-in", f"{name}.csr", "-notext",
                    "-startdate", dates[0], "-enddate", dates[1],
                    "-extfile", f"{name}.ext", "-out", f"{name}.pem")
        return self.path(f"{name}.pem"), self.path(f"{name}.key")

    def self_signed(self, name):
        openssl(self.dir, "req", "-x509", *EC, "-keyout", f"{name}.key", "-out", f"{name}.pem",
                "-days", "5", "-subj", f"/CN={name}", "-addext", "subjectAltName=IP:127.0.0.1")
        return self.path(f"{name}.pem"), self.path(f"{name}.key")




class Https(unittest.TestCase):
    def setUp(self):
        if port_in_use():
            self.skipTest("port 46846 is taken by something else on this machine")
        self.dir = new_folder(self, "ostrel_tls_")
        self.pki = Pki(self.dir)
        self.entry = Reader(self.dir, "entry")
        self.addCleanup(self.entry.stop)
        # The folders the controller takes relative certificate names from.
        for sub in ("ssl/certs", "ssl/private"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)

    def sim(self, name, cert, client_ca=None):
        stats = os.path.join(self.dir, name + ".stats")
        extra = ["--tls-cert", cert[0], "--tls-key", cert[1], "--stats", stats]
        if client_ca:
            extra += ["--client-ca", client_ca]
        s = EventsServer(self.dir, name, allow=["ALLOWED-1"], extra=extra)
        self.addCleanup(s.stop)
        def read_stats():
            with open(stats) as f:
                return json.load(f)
        s.stats = read_stats
        return s

    def controller(self, sim, server):
        c = Controller(self.dir, sim.port, readers=[self.entry], entry=self.entry,
                       extra="[server]\n" + server)
        c.start()
        self.addCleanup(lambda: c.proc.poll() is None and c.stop())
        return c

    def move_to(self, sim):
        status, _, body = api("POST", "/api/config/network",
                              json.dumps({"ip": "127.0.0.1", "port": sim.port}))
        self.assertEqual((status, body), (200, "{}\n"))

    def granted(self, c, n):
        self.entry_scan(c)
        c.wait_for("Enter Confirm Done", n)

    def entry_scan(self, c):
        c.scan(self.entry, "ALLOWED-1")

    def refused_because(self, c, sim, reason):
        """A scan against sim is not granted, and the entry of the failed request says why."""
        failures = lambda: [e for e in c.entries() if e.get("message") == "can't request access"]
        before, grants = len(failures()), c.messages().count("Enter")
        self.entry_scan(c)
        self.assertTrue(wait_until(lambda: len(failures()) > before, 15), "\n".join(c.messages()))
        text = json.dumps(failures()[-1])
        reasons = reason if isinstance(reason, tuple) else (reason,)
        self.assertTrue(any(r in text for r in reasons), f"none of {reasons} in {text}")
        self.assertEqual(c.messages().count("Enter"), grants)
        self.assertEqual(sim.requests(), [])

    def test_verified_servers_grant_and_others_do_not(self):
        good = self.sim("good", self.pki.issue("good"))
        good2 = self.sim("good2", self.pki.issue("good2"))
        # A CA named relative to the sslCert folder.
        shutil.copy(self.pki.path("ca.pem"), os.path.join(self.dir, "ssl/certs/ours.pem"))
        c = self.controller(good, "scheme = 'https'\nca_file = 'ours.pem'\nkeep_alive = true\n")

        for n in (1, 2, 3):
            self.granted(c, n)
        self.assertEqual([r["code"] for r in good.requests()], ["ALLOWED-1"] * 3)
        self.assertGreaterEqual(len(good.requests("/api/v1/events/status")), 1)
        # The heartbeat and three scans on one kept connection.
        self.assertEqual(good.stats()["connections"], 1, good.stats())
        self.assertEqual(good.stats()["closed"], 0)

        # A new address: the old connection goes, a new one serves the next scans.
        self.move_to(good2)
        self.granted(c, 4)
        self.granted(c, 5)
        self.assertEqual(good2.stats()["connections"], 1, good2.stats())
        self.assertTrue(wait_until(lambda: good.stats()["closed"] == 1), good.stats())

        cases = [
            ("another CA", self.pki.issue("foreign", ca="other-ca"),
             "SSL certificate problem: unable to get local issuer certificate"),
            ("self-signed", self.pki.self_signed("self"), "self-signed certificate"),
            ("wrong host name", self.pki.issue("elsewhere", san="DNS:elsewhere.example"),
             "no alternative certificate subject name matches target host name '127.0.0.1'"),
            ("expired", self.pki.issue("expired", dates=("20200101000000Z", "20200201000000Z")),
             "SSL certificate problem: certificate has expired"),
            # TLS 1.3 checks the client's certificate after the client has finished its part of
            # the handshake: when the server's alert loses the race with the request, the client
            # sees the connection cut instead.
            ("client certificate required", (self.pki.issue("strict")),
             ("certificate required", "Transport endpoint is not connected",
              "Connection reset by peer")),
        ]
        for name, cert, reason in cases:
            with self.subTest(name):
                client_ca = self.pki.path("client-ca.pem") if name.startswith("client") else None
                bad = self.sim(name.replace(" ", "-"), cert, client_ca)
                self.move_to(bad)
                self.refused_because(c, bad, reason)
        self.assertEqual(c.stop()[0], 0)

    def test_client_certificate(self):
        strict = self.sim("strict", self.pki.issue("strict"), self.pki.path("client-ca.pem"))
        cert, key = self.pki.issue("terminal", ca="client-ca", san=None)
        shutil.copy(cert, os.path.join(self.dir, "ssl/certs/terminal.pem"))
        shutil.copy(key, os.path.join(self.dir, "ssl/private/terminal.key"))
        c = self.controller(strict, f"scheme = 'https'\nca_file = '{self.pki.path('ca.pem')}'\n"
                                    "client_cert = 'terminal.pem'\nclient_key = 'terminal.key'\n")
        self.granted(c, 1)
        self.assertEqual(strict.stats()["tls_failures"], 0)
        self.assertEqual(c.stop()[0], 0)

    def test_bad_settings_stop_the_start(self):
        cases = [
            ("scheme = 'ftp'\n", "server.scheme: \\\"ftp\\\" is not allowed"),
            ("scheme = 'https'\nca_file = 'missing.pem'\n", "server.ca_file: "),
            ("client_cert = 'a.pem'\n", "server.client_cert: given without server.client_key"),
        ]
        for server, reason in cases:
            with self.subTest(server):
                c = Controller(self.dir, 1, readers=[self.entry], entry=self.entry,
                               extra="[server]\n" + server)
                c.start(wait_ready=False)
                self.assertNotEqual(c.proc.wait(20), 0)
                c.stdout.close()
                self.assertIn(reason, c.output())


if __name__ == "__main__":
    unittest.main()
