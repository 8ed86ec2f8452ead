#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# only missing packages are installed.
set -euo pipefail
want=(build-essential cmake ninja-build pkg-config git ca-certificates curl python3
      libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev libstb-dev libspng-dev libturbojpeg0-dev libcurl4-openssl-dev
      g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
      zlib1g-dev ccache wine wine64 xvfb xauth)
if [ "${1:-}" = "--all" ]; then
  want+=(chromium firefox-esr osslsigncode openssl python3-pil)  # python3-pil: bench/compare_pillow.sh
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
