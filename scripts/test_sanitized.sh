#!/usr/bin/env bash
# Runs the test suites on a build instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own: the C++ unit
# tests (ctest) and then the Python suites (pytest) on the instrumented module
# and test hooks. Needs the .venv of setup.sh.
#
#   bash scripts/test_sanitized.sh              every suite
#   bash scripts/test_sanitized.sh --cpp-only   the C++ unit tests only
#   bash scripts/test_sanitized.sh tests/frame -x   pytest arguments pass through
set -euo pipefail
cd "$(dirname "$0")/.."

cpp_only=0
if [ "${1-}" = "--cpp-only" ]; then
    cpp_only=1
    shift
fi

build=build/sanitize
export QUORVEX_DATA="${QUORVEX_DATA:-$(cd .. && pwd)/shared/data}"
# Optimised like the real build (sanitizers hide nothing at -O2 that -O0 would
# show, and the suites stay fast), with debug information for the reports.
.venv/bin/cmake -S . -B "$build" -G Ninja -DQUORVEX_TESTS=ON -DQUORVEX_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -DQUORVEX_EXTRA_CORE_SOURCES= -DQUORVEX_EXTRA_HOOK_SOURCES= -DQUORVEX_EXTRA_CPP_TESTS= >/dev/null
.venv/bin/cmake --build "$build"

# Reports go to files: a process that dies while pytest captures its standard
# error would otherwise take its report with it. Each run starts with none.
reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
show_reports() {
    local report found=1
    for report in "$reports"/*; do
        [ -e "$report" ] || continue
        echo "==== $report" >&2
        cat "$report" >&2
        found=0
    done
    rm -f "$reports"/*
    return $found
}
# allocator_may_return_null: malloc gives null for an allocation the system
# refuses, which the code turns into bad_alloc and then MemoryError, as
# without the sanitizer.
export ASAN_OPTIONS="allocator_may_return_null=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

status=0
.venv/bin/ctest --test-dir "$build" --output-on-failure || status=1
if show_reports; then status=1; fi
[ $cpp_only -eq 0 ] || exit $status

# The interpreter is not instrumented, so the sanitizer runtimes must be loaded
# before anything else; libstdc++ too, or ASan's hook on C++ exceptions finds
# no __cxa_throw to forward to when the module throws. The runtimes are those
# of the compiler the build used.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
preload=()
for library in libasan.so libubsan.so libstdc++.so; do
    path=$("$compiler" -print-file-name="$library")
    if [ "${path#/}" = "$path" ]; then
        echo "test_sanitized.sh: $compiler does not know where $library is" >&2
        exit 1
    fi
    preload+=("$path")
done
[ $# -gt 0 ] || set -- tests
# Two tests ask for a 64 GB table and expect MemoryError. They cannot pass
# here: ASan's throwing operator new does not throw bad_alloc when the system
# refuses (allocator_may_return_null covers malloc and the nothrow forms
# only), it reports the failure and ends the process.
unallocatable=(
    tests/load/test_load_hf_bpe.py::test_unallocatable_table_is_a_memory_error
    tests/load/test_sentencepiece_model.py::test_huge_id_raises_memory_error
)
# detect_leaks=0: the interpreter keeps much of what it allocates until the
# process ends, which the leak checker would report on every run.
# PYTHONMALLOC=malloc: Python objects come from the instrumented allocator, so
# that reading past a bytes object's end is caught as well.
LD_PRELOAD="$(IFS=:; echo "${preload[*]}")" ASAN_OPTIONS="detect_leaks=0:$ASAN_OPTIONS" PYTHONMALLOC=malloc \
    PYTHONPATH="$PWD/$build/module:$PWD/$build/hooks${PYTHONPATH:+:$PYTHONPATH}" QUORVEX_BUILD_DIR="$PWD/$build" \
    .venv/bin/python -m pytest -q "${unallocatable[@]/#/--deselect=}" "$@" || status=1
if show_reports; then status=1; fi
exit $status
