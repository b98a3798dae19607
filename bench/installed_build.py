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
    """The installed wheel's tags and the module's file, and a note if that
    wheel is not the one pip installs here; a module from a build tree says so."""
    library = os.path.basename(getattr(module, "__file__", "") or "?")
    try:
        dist = importlib.metadata.distribution("quorix-core")
        wheel = dist.read_text("WHEEL") or ""
        installed = pathlib.Path(dist.locate_file(library)).resolve() == pathlib.Path(module.__file__).resolve()
    except (importlib.metadata.PackageNotFoundError, TypeError):
        wheel, installed = "", False
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    if not (tags and installed):
        return f"{library} (from a build tree, not an installed wheel)"
    note = wheel_note(tags, "%d.%d" % sys.version_info[:2], bool(sysconfig.get_config_var("Py_GIL_DISABLED")))
    return f"{', '.join(tags)} ({library})" + (f" [{note}]" if note else "")
