"""The vector paths and hash variants the tests run are those of the processor.

Every suite that checks the AVX2 and AVX-512 paths against the scalar one
takes its list of paths from the module; a build or a feature detection that
lost a path would leave those suites comparing the scalar path with itself,
and passing. Here the lists are held to the processor's own flags as the
kernel reports them, and a path the processor lacks is a visible skip (a
failure under CI for AVX2, which every machine CI runs on has)."""
import os
import pathlib

import pytest

# The flags (as /proc/cpuinfo names them) each path needs; "abm" is LZCNT.
PATH_FLAGS = {
    "avx2": {"avx2", "bmi1", "bmi2", "abm", "popcnt"},
    "avx512": {"avx512f", "avx512bw", "avx512vl", "bmi1", "bmi2", "abm", "popcnt"},
}
HASH_FLAGS = {"crc": {"sse4_2"}, "mul": set()}


@pytest.fixture(scope="module")
def flags():
    cpuinfo = pathlib.Path("/proc/cpuinfo")
    if not cpuinfo.exists():
        pytest.fail("no /proc/cpuinfo to read the processor's flags from")
    for line in cpuinfo.read_text().splitlines():
        if line.startswith("flags"):
            return set(line.partition(":")[2].split())
    pytest.fail("/proc/cpuinfo names no flags")


def test_the_paths_are_the_processors(hooks, flags):
    assert hooks.driver_paths() == ["scalar"] + [path for path, need in PATH_FLAGS.items() if need <= flags]
    assert hooks.driver_hashes() == [name for name, need in HASH_FLAGS.items() if need <= flags]


@pytest.mark.parametrize("path", PATH_FLAGS)
def test_the_processor_has_the_vector_path(flags, path):
    lacking = sorted(PATH_FLAGS[path] - flags)
    if not lacking:
        return
    message = f"this processor has no {path} path (no {', '.join(lacking)}): its checks against scalar did not run"
    if path == "avx2" and os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)
