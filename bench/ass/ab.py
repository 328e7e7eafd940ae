#!/usr/bin/env python3
"""Two builds of ass_bench side by side with libass: ab.py [--composite] OLD NEW [rounds] [fixture ...]

Every renderer runs alone in its own process (ass_bench 1 FIXTURE only WHO),
so each peak RSS is that renderer's: ours without the CPU composite, which
libass's run has no counterpart of (--composite keeps it, for the RSS of
the whole CPU path; builds older than that option always composite). Within a round the runs go old, new,
libass, and the order of old and new swaps every round. Medians over the
rounds (never the best); load averages before and after.
"""
import os
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"mean\s+([\d.]+) ms\s+p95\s+([\d.]+) ms\s+render cpu\s+([\d.]+) ms\s+peak RSS\s+([\d.]+) MiB")


COMPOSITE = []


def run(binary, fixture, who):
    out = subprocess.run([binary, "1", fixture, "only", who] + COMPOSITE, check=True, capture_output=True, text=True).stdout
    m = LINE.search(out)
    if not m:
        sys.exit(f"unexpected output from {binary}: {out}")
    return tuple(float(v) for v in m.groups())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--composite":
        COMPOSITE.append("composite")
        del sys.argv[1]
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    fixtures = sys.argv[4:] or ["dialogue", "karaoke", "signs", "heavy", "typeset", "transforms",
                           "signs_anim", "layered", "moving1", "moving4", "moving16", "moving64",
                           "tilted", "scale_anim"]
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print("RSS of ours with the CPU composite" if COMPOSITE else "RSS of ours without the CPU composite")
    print(f"{rounds} rounds, medians; ratio = ours / libass (mean wall ms per frame; CPU: render CPU per frame)")
    print(f"{'fixture':<10} {'build':<5} {'who':<7} {'mean ms':>8} {'p95 ms':>8} {'cpu ms':>8} {'RSS MiB':>8} "
          f"{'ratio':>6} {'cpu r':>6} {'RSS r':>6}")
    for fixture in fixtures:
        got = {}
        for k in range(rounds):
            builds = [("old", old), ("new", new)] if k % 2 == 0 else [("new", new), ("old", old)]
            for label, binary in builds:
                for who in ("ours1", "ours"):
                    got.setdefault((label, who), []).append(run(binary, fixture, who))
            got.setdefault(("-", "libass"), []).append(run(new, fixture, "libass"))
        med = {key: [statistics.median(col) for col in zip(*vals)] for key, vals in got.items()}
        base = med[("-", "libass")]
        for key in [("old", "ours1"), ("new", "ours1"), ("old", "ours"), ("new", "ours"), ("-", "libass")]:
            m = med[key]
            print(f"{fixture:<10} {key[0]:<5} {key[1]:<7} {m[0]:8.3f} {m[1]:8.3f} {m[2]:8.3f} {m[3]:8.1f} "
                  f"{m[0] / base[0]:6.2f} {m[2] / base[2]:6.2f} {m[3] / base[3]:6.2f}")
        sys.stdout.flush()
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
