"""The release wheel matrix: which wheel serves which interpreter, and which
cibuildwheel runs build and test each wheel.

cibuildwheel reuses the first abi3 wheel of a run for every later interpreter
the wheel's tag allows, so one run can build only one stable-ABI level. Each
level is therefore its own run, narrowed with CIBW_BUILD to the level's
interpreter and the newer ones that pip gives that wheel to (which then only
test it). The newest CPython gets wheels of its own version, which pip ranks
above every stable-ABI tag: cp315-cp315 for 3.15 with the GIL, cp315-cp315t
for the free-threaded 3.15t, each in a run of its own, as the free-threaded
3.14t's. The abi3t wheel (cp315-abi3.abi3t), which CPython 3.16 and newer
load with or without the GIL, is built by the free-threaded 3.15 too, in a
last run given the abi3t setting (RUN_ENVIRONMENT).

    release_matrix.py level-for 3.11          -> cp310
    release_matrix.py wheel-for 3.15 [--free-threaded]   -> cp315-cp315
    release_matrix.py runs                    -> cp39 cp310 cp312 cp315 cp314t cp315t abi3t
    release_matrix.py selectors cp310         -> cp310-* cp311-*
    release_matrix.py environment abi3t       -> CIBW_CONFIG_SETTINGS=wheel.py-api=cp315.cp315t ...
    release_matrix.py check-identifiers [--update] [--cibuildwheel EXE]

check-identifiers asks cibuildwheel (no build, no containers) for the build
identifiers of each platform and run and compares them with the committed
list, tools/release-identifiers.txt; it also checks that the runs together
cover exactly what the configuration selects, each identifier in the runs
meant for it.
"""
import argparse
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXPECTED = ROOT / "tools" / "release-identifiers.txt"
PLATFORMS = ("linux", "macos", "windows")

# (wheel tag level, lowest CPython minor it needs, the interpreters it serves
# in release builds).
LEVELS = (
    ("cp39", 9, ("cp39",)),
    ("cp310", 10, ("cp310", "cp311")),
    ("cp312", 12, ("cp312", "cp313", "cp314")),
)
# The newest CPython with the GIL, built with its full API for that version.
VERSION_SPECIFIC = ("cp315",)
# Free-threaded interpreters released with wheels of their own version, each
# its own run (3.13t is served from the sdist).
FREE_THREADED = ("cp314t", "cp315t")
# The abi3t wheel: built by the free-threaded 3.15 given the abi3t setting.
ABI3T = "abi3t"
ABI3T_BUILDER = "cp315t"
RUNS = tuple(level for level, _, _ in LEVELS) + VERSION_SPECIFIC + FREE_THREADED + (ABI3T,)
# The wheel (python and ABI tags) each run publishes.
WHEELS = {
    **{level: f"{level}-abi3" for level, _, _ in LEVELS},
    **{run: f"{run}-{run}" for run in VERSION_SPECIFIC},
    **{run: f"{run[:-1]}-{run}" for run in FREE_THREADED},
    ABI3T: "cp315-abi3.abi3t",
}
# What a run sets in cibuildwheel's environment, where it differs from the
# configuration (which the environment beats): the abi3t run shares its
# identifiers with the cp315t run, so its setting cannot live there. Its suite
# runs with the GIL off, as every free-threaded run's, and expects the abi3t
# wheel rather than the interpreter's own.
RUN_ENVIRONMENT = {
    ABI3T: {
        "CIBW_CONFIG_SETTINGS": "wheel.py-api=cp315.cp315t",
        "CIBW_TEST_ENVIRONMENT": f"PYTHON_GIL=0 QUORIX_EXPECTED_WHEEL_LEVEL={WHEELS[ABI3T]}",
    },
}


def _minor(version):
    major, minor = (int(part) for part in version.split(".")[:2])
    if major != 3:
        raise ValueError(f"not a CPython 3 version: {version}")
    return minor


def level_for(version):
    """The stable-ABI level CPython `version` ("3.11") can load at most."""
    minor = _minor(version)
    if minor < LEVELS[0][1]:
        raise ValueError(f"no stable-ABI wheel serves CPython {version}")
    chosen = LEVELS[0][0]
    for tag, lowest, _ in LEVELS:
        if minor >= lowest:
            chosen = tag
    return chosen


def wheel_for(version, free_threaded=False):
    """The release wheel pip installs on CPython `version`, as its tags
    ("cp315-cp315"): its own version's where the release has one, else the
    abi3t wheel from 3.16 on, else the newest stable-ABI level."""
    minor = _minor(version)
    own = f"cp3{minor}{'t' if free_threaded else ''}"
    if own in VERSION_SPECIFIC + FREE_THREADED:
        return WHEELS[own]
    if minor >= 16:
        return WHEELS[ABI3T]
    if free_threaded:
        raise ValueError(f"no wheel serves the free-threaded CPython {version}: pip builds the sdist")
    return WHEELS[level_for(version)]


def runs_for(builder):
    """The runs that must build a cibuildwheel interpreter ("cp311", "cp315t")."""
    if builder in VERSION_SPECIFIC:
        return (builder,)
    if builder.endswith("t"):
        if builder not in FREE_THREADED:
            raise ValueError(f"no release run for the free-threaded {builder}")
        return (builder, ABI3T) if builder == ABI3T_BUILDER else (builder,)
    minor = _minor(f"3.{builder[3:]}")
    if minor > int(VERSION_SPECIFIC[-1][3:]):
        raise ValueError(f"no release run for {builder}: the newest one built is {VERSION_SPECIFIC[-1]}")
    return (level_for(f"3.{minor}"),)


def selectors(level):
    if level == ABI3T:
        return [f"{ABI3T_BUILDER}-*"]
    if level in VERSION_SPECIFIC + FREE_THREADED:
        return [f"{level}-*"]
    for tag, _, interpreters in LEVELS:
        if tag == level:
            return [f"{interpreter}-*" for interpreter in interpreters]
    raise ValueError(f"unknown level {level!r}")


def print_identifiers(cibuildwheel, platform, build=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    if build is not None:
        env["CIBW_BUILD"] = build
    done = subprocess.run(
        [cibuildwheel, "--print-build-identifiers", "--platform", platform, str(ROOT)],
        capture_output=True, text=True, env=env, cwd=ROOT,
    )
    if done.returncode != 0:
        raise RuntimeError(f"cibuildwheel --print-build-identifiers --platform {platform} failed:\n{done.stderr}")
    return [line.strip() for line in done.stdout.splitlines() if line.strip()]


def parse_expected(text):
    """Lines "platform level identifier"; '#' starts a comment."""
    rows = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) != 3 or fields[0] not in PLATFORMS:
            raise ValueError(f"line {number}: expected 'platform level identifier', got {line!r}")
        rows.append(tuple(fields))
    return rows


def problems_with(actual_rows, configured):
    """What is wrong with the per-level runs, given what the configuration
    alone selects per platform: identifiers built twice or never."""
    problems = []
    wanted = {}
    for _, _, identifier in actual_rows:
        builder = identifier.split("-", 1)[0]
        if builder not in wanted:
            try:
                wanted[builder] = runs_for(builder)
            except ValueError as e:
                problems.append(f"{identifier}: {e}")
                wanted[builder] = None
    for platform in PLATFORMS:
        ids = [row[2] for row in actual_rows if row[0] == platform]
        duplicated = sorted({i for i in ids if ids.count(i) > len(wanted[i.split("-", 1)[0]] or ())})
        if duplicated:
            problems.append(f"{platform}: in more than one level's run: {' '.join(duplicated)}")
        missing = sorted(set(configured.get(platform, ())) - set(ids))
        if missing:
            problems.append(f"{platform}: selected by the configuration but in no level's run: {' '.join(missing)}")
        extra = sorted(set(ids) - set(configured.get(platform, ())))
        if extra:
            problems.append(f"{platform}: run but not selected by the configuration: {' '.join(extra)}")
        for identifier in sorted(set(ids)):
            runs = wanted[identifier.split("-", 1)[0]] or ()
            present = {level for p, level, i in actual_rows if p == platform and i == identifier}
            for level in sorted(present - set(runs)) if runs else ():
                problems.append(f"{identifier} is in the {level} run, but pip would give it the {runs[0]} wheel")
            absent = [run for run in runs if run not in present]
            if absent and present & set(runs):
                problems.append(f"{platform}: {identifier} is missing from the {' '.join(absent)} run")
    return problems


def check_identifiers(cibuildwheel, update):
    actual, configured = [], {}
    for platform in PLATFORMS:
        configured[platform] = print_identifiers(cibuildwheel, platform)
        for level in RUNS:
            for identifier in print_identifiers(cibuildwheel, platform, " ".join(selectors(level))):
                actual.append((platform, level, identifier))
    text = "".join(f"{p} {l} {i}\n" for p, l, i in actual)
    if update:
        EXPECTED.write_text("# platform, run (stable-ABI level, version-specific build or abi3t), cibuildwheel build identifier\n"
                            + text)
        print(f"wrote {EXPECTED.relative_to(ROOT)}")
    problems = problems_with(actual, configured)
    expected = parse_expected(EXPECTED.read_text())
    if expected != actual:
        gone = [" ".join(r) for r in expected if r not in actual]
        new = [" ".join(r) for r in actual if r not in expected]
        problems.append("the identifiers differ from tools/release-identifiers.txt"
                        + "".join(f"\n  - {r}" for r in gone) + "".join(f"\n  + {r}" for r in new))
    for problem in problems:
        print(f"error: {problem}")
    counts = ", ".join(f"{p}: {sum(1 for r in actual if r[0] == p)}" for p in PLATFORMS)
    print(f"cibuildwheel build identifiers: {'FAIL' if problems else 'PASS'} ({counts})")
    return 1 if problems else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("level-for").add_argument("version")
    sub.add_parser("runs")
    sub.add_parser("selectors").add_argument("level")
    sub.add_parser("environment").add_argument("level")
    wheel = sub.add_parser("wheel-for")
    wheel.add_argument("version")
    wheel.add_argument("--free-threaded", action="store_true")
    check = sub.add_parser("check-identifiers")
    check.add_argument("--cibuildwheel", default="cibuildwheel")
    check.add_argument("--update", action="store_true", help="rewrite the committed list first")
    args = parser.parse_args(argv)
    if args.command == "level-for":
        print(level_for(args.version))
    elif args.command == "runs":
        print(" ".join(RUNS))
    elif args.command == "selectors":
        print(" ".join(selectors(args.level)))
    elif args.command == "environment":
        if args.level not in RUNS:
            raise SystemExit(f"unknown run {args.level!r}")
        for name, value in RUN_ENVIRONMENT.get(args.level, {}).items():
            print(f"{name}={value}")
    elif args.command == "wheel-for":
        print(wheel_for(args.version, args.free_threaded))
    else:
        return check_identifiers(args.cibuildwheel, args.update)
    return 0


if __name__ == "__main__":
    sys.exit(main())
