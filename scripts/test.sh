#!/usr/bin/env bash
# Installs what the tests need, builds both targets (Linux native and the
# Windows .exe), and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
# ccache keys relative to the checkout, so a clone in another folder reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset windows
cmake --build build/windows
cmake --build build/windows --target installer  # Quillpost-<version>-x64.msi
cmake --preset linux -DQUILLPOST_TESTS=ON
cmake --build build/linux
ctest --test-dir build/linux --output-on-failure -j "${QP_TEST_JOBS:-2}"
