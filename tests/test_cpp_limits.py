"""Every C++ unit test has a time limit of its own under ctest, so that one that
hangs fails there instead of holding the whole run until CI's limit."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]


def ctest_tests(build):
    ctest = REPO / ".venv" / "bin" / "ctest"
    command = str(ctest) if ctest.exists() else shutil.which("ctest")
    if command is None:
        pytest.skip("ctest is not installed")
    listed = subprocess.run([command, "--test-dir", str(build), "--show-only=json-v1"], capture_output=True,
                            text=True, check=True, timeout=60)
    return json.loads(listed.stdout)["tests"]


def test_every_cpp_test_has_a_time_limit():
    build = os.environ.get("QUORVEX_BUILD_DIR")
    if not build:
        pytest.skip("QUORVEX_BUILD_DIR is not set: run through scripts/test.sh")
    tests = ctest_tests(build)
    assert tests, f"ctest lists no test in {build}"
    without = []
    for test in tests:
        limits = [float(p["value"]) for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not limits or not 0 < limits[0] <= 900:
            without.append(test["name"])
    assert without == [], f"C++ tests without a time limit (or with none below 15 minutes): {without}"
