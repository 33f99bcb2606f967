#!/usr/bin/env bash
# Runs the test suites on a build instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own: the C++ unit
# tests (ctest) and then the Python suites (pytest) on the instrumented module
# and test hooks. Needs the .venv of setup.sh.
#
#   bash scripts/test_sanitized.sh              every suite
#   bash scripts/test_sanitized.sh --cpp-only   the C++ unit tests only
#   bash scripts/test_sanitized.sh tests/frame -x   pytest arguments pass through
#
# The build compiles only what the run needs: the C++ tests alone with
# --cpp-only. QUORVEX_TEST_JOBS works as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

cpp_only=0
if [ "${1-}" = "--cpp-only" ]; then
    cpp_only=1
    shift
fi

build=build/sanitize
export QUORVEX_DATA="${QUORVEX_DATA:-$(cd .. && pwd)/shared/data}"
# Under CI a compiler warning fails the build, as in scripts/test.sh.
werror=OFF
[ "${CI:-}" != "true" ] || werror=ON
# Optimised (RelWithDebInfo) so that the suites stay fast, with line numbers
# in the reports. Line tables are all a report needs (-g1): with full
# debugging information this build took two fifths longer.
.venv/bin/cmake -S . -B "$build" -G Ninja -DQUORVEX_TESTS=ON -DQUORVEX_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DQUORVEX_WERROR="$werror" \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -DQUORVEX_EXTRA_CORE_SOURCES= -DQUORVEX_EXTRA_HOOK_SOURCES= -DQUORVEX_EXTRA_CPP_TESTS= >/dev/null
targets=(quorvex_cpp_tests)
[ $cpp_only -eq 1 ] || targets+=(quorvex_python_tests)
.venv/bin/cmake --build "$build" --target "${targets[@]}"

# Reports go to files: a process that dies while pytest captures its standard
# error would otherwise take its report with it. Each run starts with none.
reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
# Prints the reports of the suite that just ran and succeeds when there is
# one. The notes ASan writes when it hands a refused allocation back as null
# are expected (tests ask for absurd sizes on purpose) and are not reports.
show_reports() {
    local report found=1
    for report in "$reports"/*; do
        [ -e "$report" ] || continue
        if grep -qv 'WARNING: AddressSanitizer failed to allocate' "$report"; then
            echo "==== $report" >&2
            cat "$report" >&2
            found=0
        fi
    done
    rm -f "$reports"/*
    return $found
}
# allocator_may_return_null: malloc gives null for an allocation the system
# refuses, which the code turns into bad_alloc and then MemoryError, as
# without the sanitizer.
export ASAN_OPTIONS="allocator_may_return_null=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The C++ unit tests keep ASan's leak detection: they own everything they
# allocate.
status=0
.venv/bin/ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1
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
jobs=${QUORVEX_TEST_JOBS:-}
[ -n "$jobs" ] || [ "${CI:-}" != "true" ] || jobs=auto
parallel=()
[ -z "$jobs" ] || [ "$jobs" = 1 ] || parallel=(-n "$jobs" --dist loadgroup)
# Tests left out here, each with the reason, printed in the summary at the end.
deselected=()
deselect_reasons=()
leave_out() {
    local reason=$1
    shift
    for test in "$@"; do
        deselected+=("--deselect=$test")
        deselect_reasons+=("$test: $reason")
    done
}
# These set an address-space limit some MB above the process's size: ASan
# reserves terabytes of shadow memory up front, so under such a limit its own
# allocator fails (or hangs) before ours is asked for anything.
leave_out "ASan's shadow memory does not fit under an address-space limit" \
    tests/batch/test_limits_and_signals.py::test_a_pool_that_cannot_start_raises_and_the_tokenizer_stays_usable \
    tests/batch/test_limits_and_signals.py::test_a_pool_of_many_threads_under_a_limit_raises_and_the_tokenizer_stays_usable \
    tests/load/test_vocabulary_consistency.py::test_sparse_ids_under_an_address_space_limit
# GCC 12's ASan runtime ends the process when operator new finds no memory,
# whatever allocator_may_return_null says (only malloc returns null): the
# streams of a training source grow a std::vector, where the test needs the
# bad_alloc that the code names the file for.
leave_out "GCC 12's ASan ends the process where operator new runs out of memory" \
    "tests/input/test_loading.py::test_a_compressed_file_too_big_for_memory_raises_memoryerror_naming_it_on_every_road[train_bpe]"
# GCC 12's ASan runtime does not take its allocator's locks around fork(): a
# child forked while another thread is inside malloc inherits that size
# class's lock held and waits on it forever at its own first allocation of
# that size (seen in about one run in four of this test's SentencePiece
# case, the child stopped in the sanitizer's allocator). Uninstrumented,
# glibc's malloc holds its arenas across the fork and the test stands.
leave_out "GCC 12's ASan allocator keeps its locks held across fork()" \
    tests/batch/test_limits_and_signals.py::test_a_child_forked_while_another_thread_encodes_can_encode
# ASan's realloc never grows a block where it lies: each step of the read's
# growing buffer copies it whole into a new block, with both in memory for a
# while, so the child's memory after the signal passes the test's bound by
# the copy alone. Uninstrumented, glibc grows a block that large in place.
# The loaders' read of /dev/zero up to its 4 GiB bound holds twice that while
# it grows, and fails short of the bound under the test's address-space
# limit (or takes the memory of the other test processes with it).
leave_out "ASan's realloc copies every growing block, past the memory bound" \
    tests/frame/test_ctrl_c.py::test_ctrl_c_stops_the_read_of_an_input_without_end \
    tests/load/test_endless_files.py::test_a_loader_refuses_a_file_without_end_at_its_bound
# detect_leaks=0: the interpreter keeps much of what it allocates until the
# process ends, which the leak checker would report on every run.
# PYTHONMALLOC=malloc: Python objects come from the instrumented allocator, so
# that reading past a bytes object's end is caught as well.
# --capture=sys: UBSan writes its report to standard error whatever its
# log_path says, and pytest's usual capture of the descriptor would lose the
# report with the process. Tests that capture the descriptor themselves
# (capfd) still do. So that a report is not lost among what the tests print
# on that descriptor, pytest's whole output goes to a log: the console gets
# pytest's failures and counts, then every sanitizer report found in the log
# or in ASan's report files, and a report fails the run even when the test
# that caused it passed (a child process whose failure the test expected).
log="$PWD/$build/pytest.log"
echo "test_sanitized.sh: pytest ${*}; its whole output goes to $log"
LD_PRELOAD="$(IFS=:; echo "${preload[*]}")" ASAN_OPTIONS="detect_leaks=0:$ASAN_OPTIONS" PYTHONMALLOC=malloc \
    PYTHONPATH="$PWD/$build/module:$PWD/$build/hooks${PYTHONPATH:+:$PYTHONPATH}" QUORVEX_BUILD_DIR="$PWD/$build" \
    .venv/bin/python -m pytest -q --capture=sys "${parallel[@]}" "${deselected[@]}" "$@" >"$log" 2>&1 || status=1
# pytest's own report: from its first section of failures or errors, else
# its last line (the counts).
if grep -qE '^=+ (FAILURES|ERRORS) =+$' "$log"; then
    sed -n '/^=\+ \(FAILURES\|ERRORS\) =\+$/,$p' "$log"
else
    tail -n 1 "$log"
fi
# Sanitizer reports written to standard error: each from its first line, as
# far as the line after its SUMMARY (or 60 lines).
found_in_log=$(grep -cE '(^==[0-9]+==ERROR: |: runtime error: )' "$log" || true)
if [ "$found_in_log" -gt 0 ]; then
    echo "==== $found_in_log sanitizer report(s) in $log:" >&2
    awk '/(^==[0-9]+==ERROR: |: runtime error: )/ { left = 60 }
         left > 0 { print; left--; if ($0 ~ /^SUMMARY: /) left = 0 }' "$log" >&2
    status=1
fi
if show_reports; then status=1; fi
echo "test_sanitized.sh: pytest arguments: $*; left out besides (${#deselect_reasons[@]}):"
for line in "${deselect_reasons[@]}"; do echo "    $line"; done
if [ "$status" -eq 0 ]; then
    echo "test_sanitized.sh: passed, no sanitizer report"
else
    echo "test_sanitized.sh: FAILED (a test, or a sanitizer report above)"
fi
exit $status
