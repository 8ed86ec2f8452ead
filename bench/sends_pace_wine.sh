#!/usr/bin/env bash
# The sends at both paces, side by side in one run: quillpost.exe under Wine
# + Xvfb against the fake WeCom client (each pace in a Wine session of its
# own). Builds what it needs in the given builds (Linux build for the
# harness, its Windows build for the .exe and the fake client).
#
#   bench/sends_pace_wine.sh [ROUNDS]   (default 5; builds build/linux and build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
cd "$root"
cmake --build build/windows -j2 --target quillpost fake_wecom desktop_probe >/dev/null
cmake --build build/linux -j2 --target sends_pace_bench >/dev/null
exec build/linux/bench/sends_pace_bench "$rounds"
