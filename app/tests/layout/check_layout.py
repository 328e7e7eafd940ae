#!/usr/bin/env python3
"""Checks that app/src keeps its folders' dependency directions.

Usage: check_layout.py APP_SRC PLAYER_SRC LAYOUT_FILE

LAYOUT_FILE has one line per module, "folder=target:dep_target,..." (written
by CMake from each qm_app_module's DEPS). Fails when
- a file of app/src lies outside every module folder,
- a module includes a header of an app folder it does not depend on,
- a module depends on a folder its layer may not use (ALLOWED below),
- the declared dependencies form a cycle,
- an app header has the same include path as a player header (one would
  silently hide the other).
"""
import pathlib
import re
import sys

SERVICES = {"shell", "storage", "net", "api", "api/models", "auth"}
CONTROLLERS = {"catalog", "catalog/images", "playback", "prefs", "update", "party", "session"}
# What each folder may use directly; lower layers first.
ALLOWED = {
    "shell": set(),
    "storage": {"shell"},
    "gpu": {"shell"},
    "window": {"shell", "gpu"},
    "net": {"shell", "storage"},
    "api/models": {"shell"},
    "api": {"shell", "storage", "net", "api/models"},
    "auth": {"shell", "storage", "net", "api", "api/models"},
    # The shared back end: the services' handles and the controllers' shared
    # state; below every controller so each handler module can hold it.
    "backend": SERVICES,
    **{c: SERVICES | CONTROLLERS | {"window", "gpu", "backend"} for c in CONTROLLERS},
    "app": SERVICES | CONTROLLERS | {"window", "gpu", "backend"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(app_src, player_src, layout_file):
    app_src, player_src = pathlib.Path(app_src), pathlib.Path(player_src)
    deps, target_folder = {}, {}
    for line in pathlib.Path(layout_file).read_text().split("\n"):
        if not line.strip():
            continue
        folder, rest = line.split("=", 1)
        target, dep_list = rest.split(":", 1)
        target_folder[target] = folder
        deps[folder] = [d for d in dep_list.split(",") if d]
    deps = {f: {target_folder[d] for d in ds if d in target_folder} for f, ds in deps.items()}
    problems = []

    for folder, ds in sorted(deps.items()):
        if folder not in ALLOWED:
            problems.append(f"{folder}: not in the layer table of {__file__}")
            continue
        for d in sorted(ds - ALLOWED[folder]):
            problems.append(f"{folder} may not depend on {d}")

    closure = {}

    def reach(folder, path=()):
        if folder in path:
            problems.append("dependency cycle: " + " -> ".join(path + (folder,)))
            return set()
        if folder not in closure:
            out = set()
            for d in deps.get(folder, ()):
                out |= {d} | reach(d, path + (folder,))
            closure[folder] = out
        return closure[folder]

    for folder in deps:
        reach(folder)

    by_length = sorted(deps, key=len, reverse=True)

    def module_of(rel):
        for folder in by_length:
            if rel.startswith(folder + "/"):
                return folder
        return None

    for path in sorted(app_src.rglob("*")):
        if not path.is_file() or path.name == "CMakeLists.txt" or path.name.startswith("."):
            continue
        rel = path.relative_to(app_src).as_posix()
        own = module_of(rel)
        if own is None:
            problems.append(f"{rel}: lies in no module folder")
            continue
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            if not ((app_src / inc).exists() or (app_src / (inc + ".in")).exists()):
                continue  # a player or generated header
            used = module_of(inc)
            if used and used != own and used not in closure[own]:
                problems.append(f"{rel} includes {inc}, but {own} does not depend on {used}")
        if path.suffix == ".h" and (player_src / rel).exists():
            problems.append(f"{rel}: player/src/{rel} has the same include path")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
