#!/usr/bin/env bash
# Runs every test suite against the module built from this checkout as it is
# now: the C++ unit tests (ctest) and the Python suites (pytest), with the
# test-only extension built beside them. Arguments go to pytest.
#
# The Python suites run in one process per core this process may use
# (pytest-xdist), as CI runs them, fewer where memory would not hold them
# all; QUORVEX_TEST_JOBS=N asks for N processes ("auto": one per core; 1: one
# plain pytest process, for a subset under a debugger, say).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tests
# The shared test data lies beside the checkout unless told otherwise.
export QUORVEX_DATA="${QUORVEX_DATA:-$(cd .. && pwd)/shared/data}"
# Under CI a compiler warning fails the build, so that none comes back;
# elsewhere warnings are only printed.
werror=OFF
[ "${CI:-}" != "true" ] || werror=ON
.venv/bin/cmake -S . -B "$build" -G Ninja -DQUORVEX_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DQUORVEX_WERROR="$werror" \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -DQUORVEX_EXTRA_CORE_SOURCES= -DQUORVEX_EXTRA_HOOK_SOURCES= -DQUORVEX_EXTRA_CPP_TESTS= >/dev/null
.venv/bin/cmake --build "$build"

status=0
.venv/bin/ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1
[ $# -gt 0 ] || set -- tests
jobs=${QUORVEX_TEST_JOBS:-}
if [ -z "$jobs" ]; then
    # One process per core, as many as memory holds. Every process keeps the
    # reference ids and tokenizers of the tests it has run, so the processes
    # together hold what the whole suite loads (about 6 GiB) and each some
    # more besides (about 1.3 GiB): measured, 8.7 GiB at the peak with 2
    # processes, 16.3 GiB with 8. Room is asked for 7 GiB and 1.5 GiB each.
    available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
    jobs=$(nproc)
    by_memory=$(( (${available_kb:-0} - 7 * 1024 * 1024) / (3 * 512 * 1024) ))
    [ "$by_memory" -ge "$jobs" ] || jobs=$(( by_memory > 1 ? by_memory : 1 ))
fi
parallel=()
# Under CI the slowest tests are listed, to see where the time goes.
[ "${CI:-}" != "true" ] || parallel+=(--durations=25)
if [ -n "$jobs" ] && [ "$jobs" != 1 ]; then
    if ! .venv/bin/python -c "import xdist" 2>/dev/null; then
        echo "test.sh: pytest-xdist is not installed (bash scripts/setup.sh installs it)" >&2
        exit 1
    fi
    # loadgroup: the tests of one xdist_group share a process, and with it
    # their session fixtures (the reference ids of the corpus files).
    parallel+=(-n "$jobs" --dist loadgroup)
fi
# The module just built comes first on the import path, ahead of the copy
# setup.sh installed in .venv; the tests' conftest checks that it is the one
# imported (QUORVEX_BUILD_DIR).
PYTHONPATH="$PWD/$build/module:$PWD/$build/hooks${PYTHONPATH:+:$PYTHONPATH}" QUORVEX_BUILD_DIR="$PWD/$build" \
    .venv/bin/python -m pytest -q "${parallel[@]}" "$@" || status=1
exit $status
