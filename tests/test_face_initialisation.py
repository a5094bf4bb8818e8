"""Where the module refuses to initialise: under another interpreter version (the file loaded
explicitly with CPython 3.11's extension loader), and in an isolated sub-interpreter."""

import glob
import json
import os
import shutil
import subprocess

import pytest

import _matching_engine_cpp as mec

LOAD_EXPLICITLY = """
import importlib.machinery, importlib.util, json, sys
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("_matching_engine_cpp", path)
spec = importlib.util.spec_from_file_location("_matching_engine_cpp", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
    outcome = None
except ImportError as error:
    outcome = str(error)
print(json.dumps({"version": sys.version, "error": outcome}))
"""


def runs_as(interpreter, version):
    try:
        done = subprocess.run(
            [interpreter, "-I", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True,
            text=True,
            timeout=30,
        )
    except OSError:
        return False
    return done.returncode == 0 and done.stdout.strip() == version


def find_interpreter(version):
    """A CPython of that minor version that runs: on PATH, else installed by pyenv."""
    candidates = [shutil.which(f"python{version}")]
    pyenv = shutil.which("pyenv")
    if pyenv is not None:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
        pattern = os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}")
        candidates += sorted(glob.glob(pattern), reverse=True)
    return next((c for c in candidates if c and runs_as(c, version)), None)


def test_python_3_11_gets_the_version_mismatch_import_error():
    # 3.11 is the interpreter that reaches the test: older ones lack symbols the file links to,
    # so their dynamic loader refuses it before initialisation starts.
    version = "3.11"
    interpreter = find_interpreter(version)
    if interpreter is None:
        pytest.skip(f"no CPython {version} interpreter on PATH or in pyenv to load the module with")
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    done = subprocess.run(
        [interpreter, "-I", "-c", LOAD_EXPLICITLY, mec.__file__],
        capture_output=True,
        text=True,
        check=True,
        env=env,
        timeout=60,
    )
    result = json.loads(done.stdout)
    assert result["version"].startswith(f"{version}.")
    assert result["error"] == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter version "
        f"is incompatible: {result['version']}."
    )


def test_isolated_sub_interpreter_refuses_the_import():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = interpreters.create(isolated=True)
    try:
        with pytest.raises(interpreters.RunFailedError) as excinfo:
            interpreters.run_string(interpreter, "import _matching_engine_cpp")
    finally:
        interpreters.destroy(interpreter)
    assert str(excinfo.value) == (
        "<class 'ImportError'>: module _matching_engine_cpp does not support loading in subinterpreters"
    )
