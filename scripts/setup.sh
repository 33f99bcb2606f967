#!/usr/bin/env bash
# Installs everything quorvex needs on a fresh Debian machine: the C++ libraries
# (apt-get, when missing), a virtual environment in .venv with the Python
# packages, and the module itself built from this checkout.
#
#   bash scripts/setup.sh               everything
#   bash scripts/setup.sh --no-module   all but the module (CI: the test stage
#                                       builds and tests its own copy)
set -euo pipefail
cd "$(dirname "$0")/.."

install_module=1
if [ "${1-}" = "--no-module" ]; then
    install_module=0
    shift
fi

# Each step says what it does, with the seconds since the start: the quiet
# installs and the build can take minutes.
started=$SECONDS
step() { echo "setup ($((SECONDS - started)) s): $*"; }

debian_packages=(g++ pkg-config libzstd-dev libtbb-dev libsimdjson-dev libicu-dev zlib1g-dev binutils
                 zstd
                 python3 python3-venv python3-dev)
# The fuzz targets (scripts/fuzz.sh): clang with its libFuzzer runtime. Clang 15
# or later: the core's std::source_location needs __builtin_source_location,
# which Debian 12's default clang (14) lacks.
fuzz_clang_version=16
debian_packages+=("clang-$fuzz_clang_version" "libclang-rt-$fuzz_clang_version-dev")
# gdb: the native stacks of a child process that a test finds stuck
# (tests/batch/test_limits_and_signals.py).
debian_packages+=(gdb)
missing=()
for package in "${debian_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    step "installing Debian packages (a minute or two): ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# pip keeps its cache under the home directory; without one (HOME unset or
# empty) it would fall back to the password database's or to /.cache, so the
# cache stays in the checkout instead.
if [ -z "${HOME:-}" ] && [ -z "${PIP_CACHE_DIR:-}" ]; then
    export PIP_CACHE_DIR="$PWD/build/pip-cache"
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    step "creating the virtual environment .venv"
    "$python" -m venv .venv
fi
step "installing the Python packages into .venv (numpy, awkward, pytest and the test references)"
# pytest-timeout gives every test a time limit (see pyproject.toml);
# pytest-xdist runs the Python suites on every core (scripts/test.sh).
.venv/bin/python -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "cmake>=3.26" ninja numpy pytest pytest-timeout pytest-xdist regex tiktoken tokenizers \
    awkward
if [ $install_module -eq 1 ]; then
    step "building and installing quorvex_rs from this checkout (a few minutes: the C++ core compiles quietly)"
    .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
fi

# The default rank file of BPETokenizer(): a copy of the standard r50k file,
# installed where the module will look for it (by the module's own rule, see
# rank_file_path.sh) when missing, never overwritten.
rank_file=$(bash scripts/rank_file_path.sh)
rank_sha256=306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930
if [ ! -e "$rank_file" ]; then
    step "installing the default rank file at $rank_file"
    echo "$rank_sha256  data/tokenizers/r50k_base.tiktoken" | sha256sum --check --quiet
    mkdir -p "$(dirname "$rank_file")"
    cp --no-clobber data/tokenizers/r50k_base.tiktoken "$rank_file"
fi
step "done"
