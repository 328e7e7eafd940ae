#!/usr/bin/env python3
"""First frames of large scripts, two builds and libass side by side:
ab_scale.py OLD_ASS_SCALE NEW_ASS_SCALE [rounds] [case ...]

Cases: events5k, events20k, events100k (that many bottom-aligned events on
screen at once, stacked by collision fixing), bord50, bord400 (\\bord1e9 on a
line of 50 or 400 words), styles (100,000 styles and 5,000 \\r tags in one
event); borders that cover the frame: cover30, cover300 (that many events
with \\bord1e9), cover_lines (400 lines of one event), cover_axes
(\\xbord1e9 and \\ybord1e9 alternating on 400 words), cover_blur (\\blur5 and
\\bord1e9 on 200 words, at 640x360), cover_para (a wrapped paragraph of
2,000 words; its next frame shows whether it is kept as a still event). Every run is its own process (ass_scale SCRIPT WHO), so each peak RSS
is that run's. Within a round the order is old, new, libass, with old and new
swapping every round; medians over the rounds (never the best); load averages
before and after. A run past the time limit is reported as such and not
repeated.
"""
import os
import statistics
import subprocess
import sys
import tempfile

LIMIT_S = 150
HEAD = ("[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nWrapStyle: 0\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\n")
STYLE = ",DejaVu Sans,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,10,10,10,1\n"
EVENTS = "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"


def dialogue(text, style="Default"):
    return f"Dialogue: 0,0:00:00.00,0:00:05.00,{style},,0,0,0,,{text}\n"


def words(n):
    return " ".join("word" if i % 2 == 0 else "border" for i in range(n))


def script(case):
    if case.startswith("events"):
        n = {"events5k": 5000, "events20k": 20000, "events100k": 100000}[case]
        return HEAD + "Style: Default" + STYLE + EVENTS + "".join(dialogue(f"Line {i}") for i in range(n))
    if case.startswith("bord"):
        return HEAD + "Style: Default" + STYLE + EVENTS + dialogue("{\\bord1e9}" + words(int(case[4:])))
    if case.startswith("cover"):
        if case in ("cover30", "cover300"):
            n = int(case[5:])
            return HEAD + "Style: Default" + STYLE + EVENTS + "".join(dialogue(f"{{\\bord1e9}}Line {i}") for i in range(n))
        text = {"cover_lines": "{\\bord1e9}" + "\\N".join(f"line {i}" for i in range(400)),
                "cover_axes": "".join(("{\\xbord1e9}" if i % 2 == 0 else "{\\ybord1e9}") + f"w{i} " for i in range(400)),
                "cover_blur": "{\\blur5\\bord1e9}" + words(200),
                "cover_para": "{\\bord1e9}" + words(2000)}[case]
        return HEAD + "Style: Default" + STYLE + EVENTS + dialogue(text)
    if case == "styles":
        styles = "".join(f"Style: S{i}" + STYLE for i in range(100000))
        text = "".join(f"{{\\rS{(i * 7919) % 100000}}}x" for i in range(5000))
        return HEAD + "Style: Default" + STYLE + styles + EVENTS + dialogue(text)
    sys.exit(f"unknown case {case}")


def size(case):
    return "640x360" if case == "cover_blur" else "1920x1080"


def run(binary, path, who, frame="1920x1080"):
    try:
        out = subprocess.run([binary, path, who, "1000", frame], check=True, capture_output=True, text=True,
                             timeout=LIMIT_S).stdout
    except subprocess.TimeoutExpired:
        return None
    f = out.split()
    # first frame W ms  cpu C ms  images N  peak RSS R MiB  next frame X ms (older builds: no next frame)
    return float(f[2]), float(f[5]), int(f[8]), float(f[11]), float(f[15]) if len(f) > 15 else float("nan")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    cases = sys.argv[4:] or ["events5k", "events20k", "events100k", "bord50", "bord400", "styles"]
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{rounds} rounds, medians; 1920x1080 (cover_blur 640x360), first frame at 1 s, cold renderer, then the "
          "next frame 40 ms later; ours at the default lanes")
    print(f"{'case':<11} {'who':<7} {'wall ms':>10} {'cpu ms':>10} {'images':>7} {'RSS MiB':>8} {'next ms':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for case in cases:
            path = os.path.join(tmp, case + ".ass")
            with open(path, "w") as f:
                f.write(script(case))
            got = {}
            for k in range(rounds):
                builds = [("old", old), ("new", new)] if k % 2 == 0 else [("new", new), ("old", old)]
                for label, binary in builds + [("libass", new)]:
                    if None in got.get(label, []):
                        continue  # past the limit once: not run again
                    got.setdefault(label, []).append(run(binary, path, "libass" if label == "libass" else "ours", size(case)))
            for label in ("old", "new", "libass"):
                vals = got[label]
                if any(v is None for v in vals):
                    print(f"{case:<11} {label:<7} {'>' + str(LIMIT_S) + ' s':>10}")
                    continue
                med = [statistics.median(col) for col in zip(*vals)]
                print(f"{case:<11} {label:<7} {med[0]:10.1f} {med[1]:10.1f} {int(med[2]):7d} {med[3]:8.1f} {med[4]:9.1f}")
            sys.stdout.flush()
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
