#!/usr/bin/env bash
# Prints where BPETokenizer() looks for its default rank file, by the module's
# own rule (home_directory and default_rank_file_path in
# src/load_tokenizer/tiktoken.cpp): the home directory is USERPROFILE when set
# and not empty, else HOME when set and not empty, else the password database's
# entry for the user running this; the file is
# <home>/data/tokenizers/r50k_base.tiktoken, with no "/" doubled after a home
# that ends in one. Fails when there is no home directory at all.
#
# setup.sh installs the rank file here; tests/load/test_default_rank_file.py
# holds this script to the module's answer, so the two cannot drift apart.
set -euo pipefail

home=${USERPROFILE:-}
[ -n "$home" ] || home=${HOME:-}
# The module asks for the real user id's entry (getpwuid(getuid())).
[ -n "$home" ] || home=$(getent passwd "$(id -ru)" | cut -d: -f6) || true
if [ -z "$home" ]; then
    echo "rank_file_path.sh: no home directory: USERPROFILE and HOME are unset or empty, and the user database names none" >&2
    exit 1
fi
case "$home" in
    */) ;;
    *) home="$home/" ;;
esac
printf '%s\n' "${home}data/tokenizers/r50k_base.tiktoken"
