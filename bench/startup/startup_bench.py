#!/usr/bin/env python3
"""Start-up time of the real client, five runs per scenario, alternating.

    scripts/harness/qm-env --netns --xvfb --lavapipe -- bench/startup/startup_bench.py [BUILD_DIR] [--exe PATH]...

Scenarios (each run with fresh throwaway directories):
  sign-in   no stored session: process start to the first frame of the
            sign-in page;
  session   a stored session of the demo account (from the local service on
            the built-in API port, which only this network namespace sees):
            process start to the first frame of the catalogue after the
            session was resumed.
  session, warm shader cache
            the same with the shader cache a second start finds: Mesa's
            on-disk cache kept per build across its runs (the warm-up run
            fills it); everything else as fresh as in "session".
Prints per scenario the median wall time, CPU time (user + system) and peak
RSS of the client, and each run's figures. The goals: under 1.5 s and 250 MB.
Several --exe (builds to compare) run alternately, the first one first in odd
rounds, each scenario's rows per exe; without one, BUILD_DIR's client.
"""
import argparse
import json
import os
import re
import select
import signal
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"
ROUNDS = 5
TOKEN_PATH = "/realms/quellmont/protocol/openid-connect/token"


def api_port():
    cache = (BUILD / "CMakeCache.txt").read_text()
    host = re.search(r"^QM_API_HOST:\w+=(.*)$", cache, re.M).group(1)
    return int(host.rsplit(":", 1)[1])


def start_service(port):
    pki = ROOT / "build-pki"
    svc = subprocess.Popen(
        [str(BUILD / "tools/local-service/local-service"), "--addr", "127.0.0.1", "--port", str(port),
         "--cert", str(pki / "server.pem"), "--key", str(pki / "server.key"),
         "--catalogue", str(BUILD / "tools/local-service/catalogue/catalogue.json"),
         "--images-dir", str(BUILD / "tools/local-service/images")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in svc.stdout:
        if line.startswith("local-service ready"):
            return svc
    raise SystemExit("local service did not start")


def demo_session(port):
    ctx = ssl.create_default_context(cafile=str(ROOT / "build-pki" / "ca.pem"))
    body = b"grant_type=password&client_id=desktop-player&username=demo&password=demo"
    with urllib.request.urlopen(f"https://localhost:{port}{TOKEN_PATH}", body, context=ctx) as r:
        t = json.load(r)
    now = int(time.time())
    # One device for every run: the service counts each new device id toward
    # the account's limit.
    return {"device_id": "5f0c8a52-2f4e-4a8e-9d6b-0b8f3c1d2e4f", "token": {"access_token": t["access_token"], "refresh_token": t["refresh_token"],
                      "access_expires_at": now + int(t["expires_in"]),
                      "refresh_expires_at": now + int(t["refresh_expires_in"])}}


def run_once(exe, page, state, shader_cache=None):
    home = Path(tempfile.mkdtemp(prefix="qm-bench-"))
    try:
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "cfg"),
                   XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"),
                   QUELLMONT_LOG="warn,quellmont_desktop=debug",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bench-bus")
        # Mesa's cache otherwise lives under XDG_CACHE_HOME, fresh every run.
        env["MESA_SHADER_CACHE_DIR"] = str(shader_cache or home / "cache/mesa_shader_cache")
        for k in ("QUELLMONT_USER", "QUELLMONT_PASS", "APPIMAGE"):
            env.pop(k, None)
        if state is not None:
            (home / "cfg/quellmont-desktop").mkdir(parents=True)
            (home / "cfg/quellmont-desktop/state.json").write_text(json.dumps(state))
        t0 = time.monotonic()
        child = subprocess.Popen([str(exe)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        want = f"first frame: {page}".encode()
        elapsed, buf = None, b""
        deadline = t0 + 60
        while elapsed is None and time.monotonic() < deadline:
            ready, _, _ = select.select([child.stderr], [], [], 0.5)
            if not ready:
                continue
            chunk = os.read(child.stderr.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            if want in buf:
                elapsed = time.monotonic() - t0
        child.send_signal(signal.SIGTERM)
        while os.read(child.stderr.fileno(), 65536):
            pass
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if elapsed is None:
            sys.stderr.write(buf.decode(errors="replace"))
            raise SystemExit(f"{page}: no first frame")
        return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    global BUILD
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", type=Path, default=BUILD)
    ap.add_argument("--exe", action="append", type=Path)
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    a = ap.parse_args()
    BUILD = a.build
    exes = a.exe or [BUILD / "app" / "quellmont-desktop"]
    port = api_port()
    svc = start_service(port)
    shaders = Path(tempfile.mkdtemp(prefix="qm-bench-shaders-"))
    try:
        names = ("sign-in", "session", "session, warm shader cache")
        results = {(name, str(e)): [] for name in names for e in exes}
        warm = {str(e): shaders / str(i) for i, e in enumerate(exes)}
        for exe in exes:
            run_once(exe, "login", None)  # warm-up: the page cache
            run_once(exe, "catalog", demo_session(port), warm[str(exe)])  # fills this build's shader cache
        for r in range(a.rounds):
            for exe in (exes if r % 2 == 0 else list(reversed(exes))):
                results[("sign-in", str(exe))].append(run_once(exe, "login", None))
                results[("session", str(exe))].append(run_once(exe, "catalog", demo_session(port)))
                results[(names[2], str(exe))].append(run_once(exe, "catalog", demo_session(port), warm[str(exe)]))
        print("| scenario | wall s (median) | CPU s (median) | peak RSS MiB (median) | runs (wall s) |")
        print("|---|---|---|---|---|")
        for (name, exe), runs in results.items():
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs)
            rss = statistics.median(r[2] for r in runs)
            each = ", ".join(f"{r[0]:.2f}" for r in runs)
            label = name if len(exes) == 1 else f"{name} {exe}"
            print(f"| {label} | {wall:.2f} | {cpu:.2f} | {rss:.0f} | {each} |")
        print("load average " + " ".join(Path("/proc/loadavg").read_text().split()[:3]))
    finally:
        shutil.rmtree(shaders, ignore_errors=True)
        svc.terminate()
        svc.wait()


if __name__ == "__main__":
    main()
