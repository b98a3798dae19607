"""Which build of the module a benchmark measures, and whether it is the wheel
pip installs on this interpreter (tools/release_matrix.py names it), so that
a table never describes a build its interpreter's users do not get."""
import importlib.metadata
import os
import pathlib
import sys
import sysconfig

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
try:
    import release_matrix
finally:
    sys.path.pop(0)


def wheel_note(tags, version, free_threaded):
    """'' if the wheel tags `tags` ("cp315-cp315-linux_x86_64", ...) are those
    of the wheel pip installs on CPython `version`, else what to say instead."""
    try:
        wanted = release_matrix.wheel_for(version, free_threaded)
    except ValueError:
        return ""  # no wheel here: pip builds the sdist, as `pip install .` does
    python, abis = wanted.split("-")
    if {"-".join(tag.split("-")[:2]) for tag in tags} == {f"{python}-{abi}" for abi in abis.split(".")}:
        return ""
    return f"not the wheel pip installs on this interpreter, {wanted}"


def describe(module):
    """The installed wheel's tags, the module's file and whether it was
    compiled with a profile of its training run (the release wheels are), and
    a note if that wheel is not the one pip installs here; a module from a
    build tree says so."""
    library = os.path.basename(getattr(module, "__file__", "") or "?")
    try:
        dist = importlib.metadata.distribution("quorix-core")
        wheel = dist.read_text("WHEEL") or ""
        installed = pathlib.Path(dist.locate_file(library)).resolve() == pathlib.Path(module.__file__).resolve()
        guided = (dist.read_text("quorix-build.txt") or "").strip() == "profile-guided"
    except (importlib.metadata.PackageNotFoundError, TypeError):
        wheel, installed, guided = "", False, False
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    if not (tags and installed):
        # A CMake build tree keeps the flags its training step handed on.
        flags = pathlib.Path(getattr(module, "__file__", "") or ".").parent / "profile" / "module-flags.rsp"
        guided = flags.is_file() and bool(flags.read_text().strip())
        return f"{library} ({build_kind(guided)}, from a build tree, not an installed wheel)"
    note = wheel_note(tags, "%d.%d" % sys.version_info[:2], bool(sysconfig.get_config_var("Py_GIL_DISABLED")))
    return f"{', '.join(tags)} ({library}, {build_kind(guided)})" + (f" [{note}]" if note else "")


def build_kind(guided):
    return "profile-guided" if guided else "plain build, not profile-guided as the release wheels are"
