#!/usr/bin/env bash
# Section capture side by side with Playwright, in one run on this machine:
# 10 local pages of 20 child divs each, captured by the service (Linux build,
# simulated desktop, fixed pauses fast-forwarded, its pool of 5 pages) and by
# playwright-core driving the same Debian chromium with 5 pages, once on flat
# pages and once on page-weight pages (noise in every div). Prints the wall
# time ratio and the service's memory against the answer's size for each.
#
#   bench/capture_vs_playwright.sh [rounds]     (default 7 rounds each, alternating)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ROUNDS="${1:-7}"
BUILD="$ROOT/build/linux"
NODE_DIR="$ROOT/build/bench-node"

need_apt=()
command -v node >/dev/null || need_apt+=(nodejs)
command -v npm >/dev/null || need_apt+=(npm)
[ -x /usr/lib/chromium/chromium ] || need_apt+=(chromium)
if [ ${#need_apt[@]} -gt 0 ]; then
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${need_apt[@]}"
fi

# playwright-core only: it brings no browser of its own and downloads none.
if [ ! -d "$NODE_DIR/node_modules/playwright-core" ]; then
  mkdir -p "$NODE_DIR"
  (cd "$NODE_DIR" && [ -f package.json ] || echo '{"private": true}' > package.json)
  (cd "$NODE_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund playwright-core)
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then (cd "$ROOT" && cmake --preset linux); fi
cmake --build "$BUILD" -j2 --target quillpost capture_bench

for kind in --flat ""; do
  NODE_PATH="$NODE_DIR/node_modules" "$BUILD/bench/capture_bench" $kind \
    --peer "$ROOT/bench/capture_playwright.cjs" --chromium /usr/lib/chromium/chromium "$ROUNDS"
  echo
done
