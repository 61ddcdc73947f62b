"""A timestamping authority on 127.0.0.1 for the signing tests: RFC 3161
replies made by `openssl ts -reply` with the throwaway authority's key
(tests/throwaway-keys: tsa-key.pem, tsa-cert.pem), behind a small HTTP
server, as osslsigncode -ts asks a real one. Given a time, its clock is
set there (faketime), as though the signing were made then."""

import http.server
import os
import subprocess
import tempfile
import threading
import time
from pathlib import Path

_CONFIG = """\
[ tsa ]
default_tsa = zel
[ zel ]
serial = {work}/serial
crypto_device = builtin
signer_cert = {keys}/tsa-cert.pem
signer_key = {keys}/tsa-key.pem
certs = {keys}/tsa-cert.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimestampingAuthority:
    """Serves while it is in a with-block; url is its address. asked counts the timestamps it gave."""

    def __init__(self, keys, at=None):
        self.keys = Path(keys)
        self.asked = 0
        # Its clock, from AT (seconds since 1970) on, where given.
        self.clock = ["faketime", "-f", time.strftime("@%Y-%m-%d %H:%M:%S", time.gmtime(at))] if at else []

    def __enter__(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-tsa."))
        (self.work / "serial").write_text("01\n")
        (self.work / "tsa.cnf").write_text(_CONFIG.format(work=self.work, keys=self.keys))
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = authority.work / "query.tsq"
                query.write_bytes(self.rfile.read(int(self.headers["Content-Length"])))
                done = subprocess.run(authority.clock + ["openssl", "ts", "-reply", "-config",
                                                         str(authority.work / "tsa.cnf"), "-queryfile", str(query),
                                                         "-out", str(authority.work / "reply.tsr")],
                                      env=dict(os.environ, TZ="UTC"), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, check=False)
                if done.returncode != 0:
                    self.send_error(500, done.stderr.decode("ascii", "replace").strip()[-200:])
                    return
                reply = (authority.work / "reply.tsr").read_bytes()
                authority.asked += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *_):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        return self

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()
        subprocess.run(["rm", "-rf", str(self.work)], check=True)
