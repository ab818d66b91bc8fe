#!/usr/bin/env python3
"""Loopback HTTPS server for the update tests.

Makes a test certificate authority and a certificate for 127.0.0.1 in CERTS
(ca.pem is what the test build trusts), serves the files below ROOT, and prints
"port N" once it listens. Query options of a request:
  ?truncate=N       announce the whole file but send only N bytes
  ?redirect=URL     answer 302 to URL
It stops by itself after --lifetime seconds (default 900).

Usage: https_server.py --root ROOT --certs CERTS [--port 0] [--lifetime 900]
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse


def make_certs(certs):
    os.makedirs(certs, exist_ok=True)
    ca_key, ca_pem = os.path.join(certs, "ca.key"), os.path.join(certs, "ca.pem")
    key, csr, pem = (os.path.join(certs, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(certs, "server.ext")
    if os.path.exists(pem):
        return pem, key
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", "2", "-subj", "/CN=gym update test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
        "-days", "2", "-extfile", ext)
    return pem, key


def handler_for(root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("https_server: " + (fmt % args) + "\n")

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if "redirect" in query:
                self.send_response(302)
                self.send_header("Location", query["redirect"][0])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            rel = os.path.normpath(urllib.parse.unquote(url.path)).lstrip("/")
            path = os.path.join(root, rel)
            if rel.startswith("..") or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            if "truncate" in query:
                self.wfile.write(data[: int(query["truncate"][0])])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(data)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--lifetime", type=float, default=900)
    a = p.parse_args()
    pem, key = make_certs(a.certs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), handler_for(os.path.abspath(a.root)))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Timer(a.lifetime, server.shutdown).start()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
