#!/usr/bin/env python3
"""Small HTTPS test server for the HTTP layer's tests.

Listens on one port on several loopback addresses, logs every request as one
tab-separated line to --log, and answers by path:
  /media/<file>[?ignore_range=1|short=1]  file from --media with Range (206)
  /status/<code>[?retry_after=N]          that status
  /seq/<id>/<c1>,<c2>,...                 the codes in turn per id (last repeats)
  /by-addr/<ip>=<code>;...                status by local address (else 200)
  /echo                                   method, headers and body as text
  /hang                                   never answers
  /break                                  promises 1000 bytes, sends 10, closes
  /redirect?to=<url>                      302 to that URL
Prints "ready <port>" when listening.
"""
import argparse, http.server, os, socket, socketserver, ssl, sys, threading, time, urllib.parse

LOCK = threading.Lock()
SEQ = {}
LOG = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _log(self, body):
        local = self.connection.getsockname()[0]
        hdrs = "|".join(f"{k}:{v}" for k, v in self.headers.items())
        line = f"{time.monotonic():.6f}\t{self.command}\t{self.path}\t{local}\t{self.client_address[1]}\t{hdrs}\t{len(body)}\n"
        with LOCK:
            LOG.write(line)
            LOG.flush()

    def _send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        self._log(body)
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        parts = u.path.strip("/").split("/")
        local = self.connection.getsockname()[0]
        if parts[0] == "media":
            path = os.path.join(ARGS.media, parts[1])
            size = os.path.getsize(path)
            rng = self.headers.get("Range")
            with open(path, "rb") as f:
                if rng and "ignore_range" not in q:
                    a, b = rng.split("=")[1].split("-")
                    a, b = int(a), min(int(b), size - 1)
                    f.seek(a)
                    chunk = f.read(b - a + 1)
                    if "short" in q:
                        chunk = chunk[: len(chunk) // 2]
                    return self._send(206, chunk, [("Content-Range", f"bytes {a}-{b}/{size}")])
                return self._send(200, f.read())
        if parts[0] == "status":
            h = [("Retry-After", q["retry_after"][0])] if "retry_after" in q else []
            return self._send(int(parts[1]), f"status {parts[1]} from {local}".encode(), h)
        if parts[0] == "seq":
            codes = parts[2].split(",")
            with LOCK:
                i = SEQ.get(parts[1], 0)
                SEQ[parts[1]] = i + 1
            code = int(codes[min(i, len(codes) - 1)])
            return self._send(code, b"ok" if code < 300 else b"no")
        if parts[0] == "by-addr":
            spec = parts[1] if len(parts) > 1 else ""
            table = dict(p.split("=") for p in spec.split(";") if p)
            return self._send(int(table.get(local, 200)), f"from {local}".encode())
        if parts[0] == "echo":
            text = f"{self.command}\n" + "".join(f"{k}: {v}\n" for k, v in self.headers.items()) + "\n"
            return self._send(200, text.encode() + body)
        if parts[0] == "hang":
            time.sleep(30)
            return
        if parts[0] == "break":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if parts[0] == "redirect":
            return self._send(302, b"", [("Location", q["to"][0])])
        return self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS, LOG
    p = argparse.ArgumentParser()
    p.add_argument("--addr", action="append", default=[])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--media", default=".")
    p.add_argument("--log", required=True)
    ARGS = p.parse_args()
    LOG = open(ARGS.log, "a")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    port = ARGS.port
    for addr in ARGS.addr or ["127.0.0.1"]:
        srv = Server((addr, port), Handler)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        port = srv.server_address[1]
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"ready {port}", flush=True)
    sys.stdin.read()  # ends when the parent closes our stdin


if __name__ == "__main__":
    main()
