"""What the benchmarks take from the CMake build folder they measure: its
cache (the test variants' ports) and its programs. Every failure is a
SystemExit whose text says what is missing and how to get it."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = os.path.join(ROOT, "build")


def cache(build):
    """The build folder's CMakeCache.txt as a dict of name -> value."""
    path = os.path.join(build, "CMakeCache.txt")
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise SystemExit(f"{path}: {e.strerror}: configure and build first (scripts/start, or "
                         f"cmake -S {ROOT} -B {build})")
    values = {}
    for line in lines:
        if line.startswith(("#", "//")) or "=" not in line or ":" not in line.split("=", 1)[0]:
            continue
        key, value = line.split("=", 1)
        values[key.split(":", 1)[0]] = value
    return values


def port(build, name):
    """The port the build folder's cache gives `name` (e.g. QUILLMERE_TEST_ORIGIN_PORT)."""
    value = cache(build).get(name, "")
    if not value.isdigit():
        raise SystemExit(f"{build}/CMakeCache.txt gives no {name}: configure it again "
                         f"(cmake -S {ROOT} -B {build})")
    return int(value)


def programs(build, *relative):
    """The paths of built programs, given relative to the build folder; fails
    at once, naming every missing one and the command that builds them all."""
    paths = [os.path.join(build, r) for r in relative]
    missing = [p for p in paths if not os.access(p, os.X_OK)]
    if missing:
        targets = " ".join(os.path.basename(r) for r in relative)
        raise SystemExit("not built: " + ", ".join(missing) +
                         f"\n  build them with: cmake --build {build} --target {targets}")
    return paths
