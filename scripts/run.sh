#!/usr/bin/env bash
# Installs what building and running need (scripts/deps.sh), builds the
# service alone (no tests), and runs it on 127.0.0.1:5000 (on Linux, on the
# simulated desktop). Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset linux -DQUILLPOST_TESTS=OFF
cmake --build build/linux --target quillpost
exec build/linux/src/service/quillpost "$@"
