#!/usr/bin/env bash
# Installs everything quorvex needs on a fresh Debian machine: the C++ libraries
# (apt-get, when missing), a virtual environment in .venv with the Python
# packages, and the module itself built from this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(g++ pkg-config libzstd-dev libtbb-dev libsimdjson-dev libicu-dev zlib1g-dev binutils)
missing=()
for package in "${debian_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "cmake>=3.26" ninja numpy pytest regex tiktoken tokenizers awkward
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
