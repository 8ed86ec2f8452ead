#!/usr/bin/env bash
# Installs the Debian packages the build needs. Safe to run again: only
# missing packages are installed.
#
#   scripts/deps.sh          what building and running the Linux build needs
#                            (compiler, CMake, the libraries, Chromium and a CJK
#                            font for page captures): what scripts/run.sh installs
#   scripts/deps.sh --test   and what the tests, the Windows build and its
#                            installer need (GoogleTest, mingw-w64, Wine, Xvfb,
#                            Firefox, osslsigncode, wixl/msitools, ...): what
#                            scripts/test.sh installs
set -euo pipefail
want=(build-essential cmake ninja-build pkg-config ca-certificates python3
      libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
      libstb-dev libspng-dev libturbojpeg0-dev libcurl4-openssl-dev zlib1g-dev ccache
      chromium fonts-noto-cjk)  # fonts-noto-cjk: captured Chinese pages show their characters, not empty boxes
case "${1:-}" in
  "") ;;
  --test|--all)
    want+=(git curl libgtest-dev libgmock-dev libbenchmark-dev
           g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
           wine wine64 xvfb xauth firefox-esr osslsigncode openssl wixl msitools
           python3-pil faketime)  # python3-pil: bench/compare_pillow.sh; faketime: bench/soak.py
    ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac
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
