#!/usr/bin/env python3
"""A CONNECT proxy on loopback for the tests: tunnels, asks for credentials, refuses, or
intercepts TLS with a root of its own, as company proxies do. Prints "port N" once it listens. Every CONNECT it takes is written
to the log ("CONNECT host:port", then "TUNNEL", "407", "REFUSED <code>", "INTERCEPTED" or
"UNREACHABLE"). It listens on 127.0.0.1 only, opens connections to loopback addresses only, and
ends by itself after --lifetime seconds."""
import argparse
import base64
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

LOOPBACK = ("127.0.0.1", "::1", "localhost")


def make_interception_root(folder):
    """A root and a certificate for 127.0.0.1/localhost signed by it, as a TLS-inspecting
    network has; returns (leaf certificate, leaf key). The root is folder/root.pem."""
    os.makedirs(folder, exist_ok=True)
    root, root_key = os.path.join(folder, "root.pem"), os.path.join(folder, "root.key")
    leaf, leaf_key = os.path.join(folder, "leaf.pem"), os.path.join(folder, "leaf.key")
    csr, ext = os.path.join(folder, "leaf.csr"), os.path.join(folder, "leaf.ext")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                    "/CN=Inspecting proxy test root", "-keyout", root_key, "-out", root], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", leaf_key, "-out", csr], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost\n"
                "extendedKeyUsage = serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", root, "-CAkey", root_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", leaf], **quiet)
    return leaf, leaf_key


class Proxy:
    def __init__(self, args):
        self.args = args
        self.log_lock = threading.Lock()
        self.interception = None
        if args.intercept:
            leaf, key = make_interception_root(args.intercept)
            self.interception = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.interception.load_cert_chain(leaf, key)

    def log(self, line):
        if not self.args.log:
            return
        with self.log_lock, open(self.args.log, "a") as f:
            f.write(line + "\n")

    def serve(self, client):
        try:
            self.handle(client)
        except (OSError, ssl.SSLError, ValueError) as error:
            self.log("ERROR %s" % error)
        finally:
            client.close()

    @staticmethod
    def read_head(client, buffered):
        """One request's head from the connection: (method, target, headers), or None."""
        while b"\r\n\r\n" not in buffered[0]:
            try:
                data = client.recv(4096)
            except socket.timeout:
                raise OSError("timed out after %r" % buffered[0][:200])
            if not data or len(buffered[0]) > 65536:
                return None
            buffered[0] += data
        head, buffered[0] = buffered[0].split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return method, target, headers

    def handle(self, client):
        client.settimeout(30)
        buffered = [b""]
        # As real proxies do, the connection stays open after a 407, so that a client that first
        # asks without credentials (to learn the schemes) answers on it.
        for _ in range(5):
            request = self.read_head(client, buffered)
            if request is None:
                return
            method, target, headers = request
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.log("CONNECT " + target)
            if not self.args.auth:
                break
            expected = "Basic " + base64.b64encode(self.args.auth.encode()).decode()
            if headers.get("proxy-authorization") == expected:
                break
            self.log("407")
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Proxy-Authenticate: Basic realm=\"corvantis-test\"\r\n"
                           b"Content-Length: 0\r\n\r\n")
        else:
            return
        if self.args.refuse:
            self.log("REFUSED %d" % self.args.refuse)
            client.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % self.args.refuse)
            return
        host, _, port = target.rpartition(":")
        host = self.args.names.get(host.strip("[]"), host.strip("[]"))
        if host not in LOOPBACK:
            self.log("UNREACHABLE")
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=30)
        except (OSError, ValueError):
            self.log("UNREACHABLE")
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        if self.interception is not None:
            self.log("INTERCEPTED")
            client = self.interception.wrap_socket(client, server_side=True)
            onward = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            onward.check_hostname = False
            onward.verify_mode = ssl.CERT_NONE
            upstream = onward.wrap_socket(upstream, server_hostname=host)
        else:
            self.log("TUNNEL")
        self.pipe(client, upstream)
        upstream.close()

    @staticmethod
    def pipe(a, b):
        a.settimeout(None)
        b.settimeout(None)
        peers = {a: b, b: a}
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            # A TLS socket may hold decrypted bytes that select() does not see.
            ready = [s for s in peers if isinstance(s, ssl.SSLSocket) and s.pending()]
            if not ready:
                ready, _, _ = select.select(list(peers), [], [], 1.0)
            for sock in ready:
                data = sock.recv(65536)
                if not data:
                    return
                peers[sock].sendall(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", help="also write the port there")
    parser.add_argument("--log")
    parser.add_argument("--auth", help="user:password a client must give")
    parser.add_argument("--refuse", type=int, help="answer every CONNECT with this status")
    parser.add_argument("--intercept", metavar="FOLDER",
                        help="re-sign TLS with a root of its own, written to FOLDER/root.pem")
    parser.add_argument("--name", action="append", default=[],
                        help="NAME=ADDRESS: a name only the proxy knows")
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    args.names = dict(item.split("=", 1) for item in args.name)
    proxy = Proxy(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(1.0)
    port = listener.getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    # Said once it listens: what a starter waits for.
    print("port %d" % port, flush=True)
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=proxy.serve, args=(client,), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
