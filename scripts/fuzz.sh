#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/, clang's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer) in build/fuzz and runs each
# for the given number of seconds, starting from seeds cut from the shared
# data, the inputs earlier runs found (build/fuzz/corpus/) and the kept
# regression inputs (tests/fuzz/regressions/). Fails when any target finds
# something, and prints where the input that did it was saved. Needs the
# .venv of setup.sh and clang with its libFuzzer runtime (setup.sh installs
# both).
#
#   bash scripts/fuzz.sh                      every target, 60 s each
#   bash scripts/fuzz.sh 600                  every target, 10 minutes each
#   bash scripts/fuzz.sh 30 fuzz_charsmap     one target
#   FUZZ_JOBS=3 bash scripts/fuzz.sh 600      three targets at a time
#
# Rerun a saved input: build/fuzz/<target> <input file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
all_targets=(fuzz_rank_file fuzz_tokenizer_json fuzz_charsmap fuzz_pretokenizers fuzz_byte_level_round_trip fuzz_train_bpe fuzz_decompress fuzz_input_documents)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
jobs=${FUZZ_JOBS:-1}

# The longest input of each target: beyond these, inputs only repeat what
# shorter ones exercise, and every run gets slower.
max_len() {
    case "$1" in
        fuzz_rank_file) echo 32768 ;;
        fuzz_tokenizer_json) echo 131072 ;;
        fuzz_charsmap) echo 8192 ;;
        fuzz_pretokenizers) echo 8192 ;;
        fuzz_byte_level_round_trip) echo 4096 ;;
        fuzz_train_bpe) echo 1024 ;;
        fuzz_decompress) echo 65536 ;;
        fuzz_input_documents) echo 8192 ;;
        *) echo "fuzz.sh: unknown target $1 (targets: ${all_targets[*]})" >&2; return 1 ;;
    esac
}
for target in "${targets[@]}"; do max_len "$target" >/dev/null; done

# Clang 15 or later (see setup.sh): FUZZ_CXX, else the newest versioned
# clang++ installed, else clang++ when it is recent enough.
compiler=${FUZZ_CXX:-}
if [ -z "$compiler" ]; then
    for candidate in clang++-{20..15} clang++; do
        command -v "$candidate" >/dev/null || continue
        if [ "$("$candidate" -dumpversion | cut -d. -f1)" -ge 15 ]; then
            compiler=$(command -v "$candidate")
            break
        fi
    done
fi
if [ -z "$compiler" ]; then
    echo "fuzz.sh: no clang++ of version 15 or later; bash scripts/setup.sh installs one" >&2
    exit 1
fi

build=build/fuzz
export QUORVEX_DATA="${QUORVEX_DATA:-$(cd .. && pwd)/shared/data}"
# Under CI a compiler warning fails the build, as in scripts/test.sh.
werror=OFF
[ "${CI:-}" != "true" ] || werror=ON
.venv/bin/cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_WERROR="$werror" >/dev/null
.venv/bin/cmake --build "$build" --target "${targets[@]}"

# Seeds are cut afresh from the shared data at every run. Without the data
# the targets start from the regression inputs alone, except under CI, where
# missing data is a failure as it is for the tests.
rm -rf "$build/seeds"
if [ -d "$QUORVEX_DATA" ]; then
    .venv/bin/python tests/fuzz/make_seeds.py "$QUORVEX_DATA" "$build/seeds"
elif [ "${CI:-}" = "true" ]; then
    echo "fuzz.sh: no shared data at $QUORVEX_DATA" >&2
    exit 1
else
    echo "fuzz.sh: no shared data at $QUORVEX_DATA; starting from the regression inputs only" >&2
fi

export ASAN_OPTIONS="abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

mkdir -p "$build/logs"
run_target() {
    local target=$1 corpus="$build/corpus/$1" findings="$build/findings/$1/" dirs=()
    mkdir -p "$corpus" "$findings"
    for dir in "$build/seeds/$target" "tests/fuzz/regressions/$target"; do
        [ -d "$dir" ] && dirs+=("$dir")
    done
    # The first folder receives what the run finds; the others are read only.
    "$build/$target" "$corpus" "${dirs[@]}" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
        -timeout=60 -rss_limit_mb=4096 -artifact_prefix="$findings" -print_final_stats=1 \
        >"$build/logs/$target.log" 2>&1
}

# Prints one target's figures, or its finding; fails on a finding.
report() {
    local target=$1 status=$2 log="$build/logs/$1.log"
    if [ "$status" -eq 0 ]; then
        local runs cov
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' || true)
        printf '%-28s ok: %s runs in %s s, %s\n' "$target" "${runs:-?}" "$seconds" "${cov:-no coverage line}"
        return 0
    fi
    echo "==== $target FAILED (exit $status); the end of $log:" >&2
    tail -n 60 "$log" >&2
    local saved
    saved=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "==== $target: the input is saved in ${saved:-$build/findings/$target/ (see the log)};" \
        "rerun it: $build/$target <input>" >&2
    return 1
}

passed=0
failed=0
declare -A pids=()
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_target "$target" &
    pids[$target]=$!
done
for target in "${targets[@]}"; do
    result=0
    wait "${pids[$target]}" || result=$?
    if report "$target" "$result"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
