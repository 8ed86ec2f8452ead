#!/usr/bin/env bash
# Installs missing packages, builds, and runs the service on 127.0.0.1:5000
# (on Linux, on the simulated desktop). Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --all
cmake --preset linux
cmake --build build/linux --target quillpost
exec build/linux/src/service/quillpost "$@"
