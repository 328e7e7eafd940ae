#!/usr/bin/env python3
"""What the real client costs while nothing changes: signed in on the home
page, nothing playing, the hero turning its slides.

    scripts/harness/qm-env --netns --xvfb --lavapipe --audio-null -- \
        bench/idle/idle_bench.py [--rounds N] [--seconds S] [--build DIR] [--exe PATH]...

Each round starts the client with a stored session of the demo account (the
local service on the built-in API port, which only this network namespace
sees), waits for the catalogue's first frame and SETTLE seconds more (posters
in, start-up done), then reads over S seconds (default 24: three slide
periods) from /proc: CPU seconds per second of the whole client, and per
thread name its CPU share and wake-ups per second (voluntary context
switches), and the same of the sound server qm-env started. Several --exe
run alternately, the first one first in odd rounds; medians per exe. Prints the load average at the end.
"""
import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "startup"))
import startup_bench as sb  # noqa: E402  the service and the stored session

SETTLE = 8
TICK = os.sysconf("SC_CLK_TCK")


def stat_cpu(path):
    """utime + stime of a /proc stat file, seconds; None once gone."""
    try:
        s = Path(path).read_text()
    except OSError:
        return None
    f = s[s.rfind(")") + 2:].split()
    return (int(f[11]) + int(f[12])) / TICK


def switches(path):
    try:
        text = Path(path).read_text()
    except OSError:
        return None
    vol = [int(l.split()[1]) for l in text.splitlines() if l.startswith("voluntary_ctxt_switches")]
    return vol[0] if vol else None


def threads(pid):
    """{tid: (name, cpu_s, wakeups)} of a live process."""
    out = {}
    base = Path(f"/proc/{pid}/task")
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for tid in tids:
        try:
            name = (base / tid / "comm").read_text().strip()
        except OSError:
            continue
        cpu, w = stat_cpu(base / tid / "stat"), switches(base / tid / "status")
        if cpu is not None and w is not None:
            out[tid] = (name, cpu, w)
    return out


def per_name(before, after, wall):
    """{name: (cpu share, wake-ups/s)} over threads alive at both reads (a
    thread that started in between counts from zero)."""
    acc = defaultdict(lambda: [0.0, 0.0])
    for tid, (name, cpu, w) in after.items():
        c0, w0 = (before[tid][1], before[tid][2]) if tid in before else (0.0, 0)
        acc[name][0] += (cpu - c0) / wall
        acc[name][1] += (w - w0) / wall
    return {k: tuple(v) for k, v in acc.items()}


def pulse_pid():
    """The pulseaudio qm-env started: its command line names PULSE_SERVER's socket."""
    server = os.environ.get("PULSE_SERVER", "")
    if not server.startswith("unix:"):
        return None
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            if (p / "comm").read_text().strip() != "pulseaudio":
                continue
            cmd = (p / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "socket=" + server[5:] in cmd:
            return int(p.name)
    return None


def measure(pid, seconds):
    pa = pulse_pid()
    t0 = threads(pid)
    c0 = stat_cpu(f"/proc/{pid}/stat")
    p0 = threads(pa) if pa else {}
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    t1 = threads(pid)
    c1 = stat_cpu(f"/proc/{pid}/stat")
    p1 = threads(pa) if pa else {}
    if c0 is None or c1 is None:
        raise SystemExit("the client ended during the measurement")
    ours = per_name(t0, t1, wall)
    pulse = per_name(p0, p1, wall) if pa else {}
    return {
        "cpu": (c1 - c0) / wall,
        "wakeups": sum(v[1] for v in ours.values()),
        "threads": ours,
        "pulse_cpu": sum(v[0] for v in pulse.values()),
        "pulse_wakeups": sum(v[1] for v in pulse.values()),
    }


def run_once(exe, state, seconds):
    home = Path(tempfile.mkdtemp(prefix="qm-idle-"))
    try:
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "cfg"),
                   XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"),
                   QUELLMONT_LOG="warn,quellmont_desktop=debug",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bench-bus")
        for k in ("QUELLMONT_USER", "QUELLMONT_PASS", "APPIMAGE"):
            env.pop(k, None)
        (home / "cfg/quellmont-desktop").mkdir(parents=True)
        (home / "cfg/quellmont-desktop/state.json").write_text(json.dumps(state))
        child = subprocess.Popen([str(exe)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        buf, deadline = b"", time.monotonic() + 60
        while b"first frame: catalog" not in buf and time.monotonic() < deadline:
            ready, _, _ = select.select([child.stderr], [], [], 0.5)
            if ready:
                chunk = os.read(child.stderr.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
        if b"first frame: catalog" not in buf:
            child.kill()
            sys.stderr.write(buf.decode(errors="replace"))
            raise SystemExit(f"{exe}: no catalogue frame")
        # Keep its stderr drained so a chatty client never blocks on the pipe.
        drain_end = time.monotonic() + SETTLE
        while time.monotonic() < drain_end:
            ready, _, _ = select.select([child.stderr], [], [], 0.2)
            if ready:
                os.read(child.stderr.fileno(), 65536)
        out = measure(child.pid, seconds)
        child.send_signal(signal.SIGTERM)
        while os.read(child.stderr.fileno(), 65536):
            pass
        child.wait()
        return out
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=24)
    ap.add_argument("--exe", action="append", type=Path)
    ap.add_argument("--build", type=Path, default=sb.ROOT / "build")
    a = ap.parse_args()
    sb.BUILD = a.build  # the service, its catalogue and the API port come from there
    exes = a.exe or [a.build / "app" / "quellmont-desktop"]
    port = sb.api_port()
    svc = sb.start_service(port)
    try:
        results = {str(e): [] for e in exes}
        for r in range(a.rounds):
            order = exes if r % 2 == 0 else list(reversed(exes))
            for exe in order:
                m = run_once(exe, sb.demo_session(port), a.seconds)  # a used refresh token is spent
                results[str(exe)].append(m)
                print(f"round {r + 1} {exe}: {m['cpu']:.4f} CPU-s/s, {m['wakeups']:.0f} wake-ups/s;"
                      f" sound server {m['pulse_cpu']:.4f} CPU-s/s, {m['pulse_wakeups']:.0f} wake-ups/s", flush=True)
        for exe, runs in results.items():
            med = lambda key: statistics.median(key(m) for m in runs)  # noqa: E731
            print(f"\n{exe}: home page idle, {len(runs)} rounds of {a.seconds:.0f} s, medians")
            print(f"  client {med(lambda m: m['cpu']):.4f} CPU-s/s ({100 * med(lambda m: m['cpu']):.1f} % of a core),"
                  f" {med(lambda m: m['wakeups']):.0f} wake-ups/s")
            print(f"  sound server {med(lambda m: m['pulse_cpu']):.4f} CPU-s/s,"
                  f" {med(lambda m: m['pulse_wakeups']):.0f} wake-ups/s")
            names = set().union(*(m["threads"].keys() for m in runs))
            rows = []
            for n in names:
                cpu = statistics.median(m["threads"].get(n, (0, 0))[0] for m in runs)
                wk = statistics.median(m["threads"].get(n, (0, 0))[1] for m in runs)
                if cpu >= 0.0005 or wk >= 0.5:
                    rows.append((cpu, wk, n))
            for cpu, wk, n in sorted(rows, reverse=True):
                print(f"    {n:<18} {100 * cpu:6.2f} %  {wk:6.1f} wake-ups/s")
        print("\nload average " + " ".join(Path("/proc/loadavg").read_text().split()[:3]))
    finally:
        svc.terminate()
        svc.wait()


if __name__ == "__main__":
    main()
