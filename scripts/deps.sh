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
      libstb-dev libspng-dev libturbojpeg0-dev libdeflate-dev libcurl4-openssl-dev zlib1g-dev libsqlite3-dev ccache
      chromium fonts-noto-cjk)  # fonts-noto-cjk: captured Chinese pages show their characters, not empty boxes
case "${1:-}" in
  "") ;;
  --test|--all)
    want+=(git curl libgtest-dev libgmock-dev libbenchmark-dev
           g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
           wine wine64 xvfb xauth firefox-esr osslsigncode openssl wixl msitools
           python3-pil faketime  # python3-pil: bench/compare_pillow.sh; faketime: bench/soak.py
           python3-prometheus-client  # its parser reads GET /metrics in tests/metrics
           dpkg-dev tcl xz-utils)  # the Windows build's SQLite from Debian's source (scripts/sqlite-source.sh)
    source_entry=yes
    ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac
# The Windows build compiles SQLite from Debian's source package: apt needs a
# deb-src entry beside the deb one (the same archives and keyring).
added_sources=no
if [ "${source_entry:-no}" = yes ] && ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/quillpost-deb-src.sources
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/quillpost-deb-src.list
  fi
  added_sources=yes
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ "$added_sources" = yes ] && [ ${#missing[@]} -eq 0 ]; then
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The API description's check (tests/service/openapi_test.cpp): an OpenAPI validator and a
# JSON Schema checker from npm, installed outside the source tree. Debian's
# nodejs and npm when no Node.js is installed yet.
if [ "${source_entry:-no}" = yes ]; then
  if ! command -v npm >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  node_dir=/opt/quillpost-test-node
  node_packages=(@apidevtools/swagger-parser@10.1.1 ajv@8.17.1 ajv-formats@3.0.1)
  if [ "$(cat "$node_dir/.packages" 2>/dev/null)" != "${node_packages[*]}" ]; then
    echo "Installing into $node_dir: ${node_packages[*]}"
    mkdir -p "$node_dir"
    npm install --no-audit --no-fund --prefix "$node_dir" "${node_packages[@]}"
    echo "${node_packages[*]}" > "$node_dir/.packages"
  fi
fi
