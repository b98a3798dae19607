"""The profile-guided build (CMake option QUORIX_PGO): its training script
against the module under test, and its training step's handling of a run that
fails or succeeds, on a stand-in project (tools/run-tests builds the real one)."""
import pathlib
import shutil
import subprocess
import sys

import pytest

import _quorix_core

ROOT = pathlib.Path(__file__).resolve().parents[2]
STEP = ROOT / "cmake" / "profile_guided.cmake"


def test_training_script_runs_against_the_module():
    # A training run that fails leaves the release wheels without their
    # profile (with only a warning), so the script must work on every build.
    done = subprocess.run([sys.executable, "-I", str(ROOT / "cmake" / "profile_training.py"), _quorix_core.__file__,
                           "--seconds", "0"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("training: 1 rounds of ")


# What the stand-in training script does; it is given where GCC would write
# the twin's profile.
TRAINING = {
    "fails": "raise SystemExit(3)",
    "writes no profile": "pass",
    "writes a profile": "import os, sys; os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True); "
                        "open(sys.argv[1], 'w').write('counts')",
}


# GCC names a profile after the object's path: mangled into one file name
# (slashes turned into '#', as for relative object paths), or nested.
@pytest.mark.parametrize("outcome, twin_builds, naming", [
    ("fails", True, "mangled"), ("writes no profile", True, "mangled"), ("writes a profile", False, "mangled"),
    ("writes a profile", True, "mangled"), ("writes a profile", True, "nested"),
])
def test_training_step_uses_the_profile_only_after_a_good_run(tmp_path, outcome, twin_builds, naming):
    cmake, ninja = shutil.which("cmake"), shutil.which("ninja")
    if not (cmake and ninja):
        pytest.skip("needs cmake and ninja")
    source = tmp_path / "source"
    (source / "cmake").mkdir(parents=True)
    (source / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.26)\nproject(standin NONE)\n"
                                           + ("add_custom_target(module)\n" if twin_builds else "message(FATAL_ERROR no)\n"))
    (source / "cmake" / "profile_training.py").write_text(TRAINING[outcome] + "\n")
    build, data = tmp_path / "build", tmp_path / "build" / "profile" / "data"
    twin = build / "profile" / "build"
    (build / "profile").mkdir(parents=True)
    (build / "profile" / "twin-cache.cmake").write_text("")
    (build / "profile" / "use-flags.rsp").write_text('"-fprofile-use=data"\n')
    out = build / "profile" / "module-flags.rsp"
    out.write_text("stale")

    def profile_of(folder):  # GCC's name for the profile of an object in `folder`
        path = f"{folder.as_posix()}/CMakeFiles/module.dir/unity.cxx.gcda"
        return data / (path.replace("/", "#") if naming == "mangled" else path.lstrip("/"))

    done = subprocess.run([cmake, f"-DSOURCE={source}", f"-DTWIN={twin}", f"-DCACHE={build}/profile/twin-cache.cmake",
                           "-DGENERATOR=Ninja", f"-DPYTHON={sys.executable}", f"-DMODULE={profile_of(twin)}",
                           "-DTARGET=module", f"-DDATA={data}", "-DPROFDATA=", f"-DPREFIX={build}",
                           f"-DUSE={build}/profile/use-flags.rsp", f"-DOUT={out}", "-P", str(STEP)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if outcome == "writes a profile" and twin_builds:
        assert out.read_text() == '"-fprofile-use=data"\n'
        assert profile_of(build).read_text() == "counts" and not profile_of(twin).exists()
    else:
        assert out.read_text() == ""
        expected = {"fails": "the training run failed (3)", "writes no profile": "the training run wrote no profile"}
        reason = expected[outcome] if twin_builds else "the instrumented module did not build"
        assert "QUORIX_PGO: " + reason in done.stderr and "without a profile" in done.stderr, done.stderr
