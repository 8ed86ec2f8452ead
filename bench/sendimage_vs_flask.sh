#!/usr/bin/env bash
# sendImage end to end against Flask + Pillow, one command: installs the peer
# (python3-flask, python3-pil) and chromium from Debian if missing, makes the
# three pictures (a page screenshot taken by headless chromium, a photo-like
# PNG and a photo-like JPEG), starts the service (Linux build, simulated
# desktop, pauses fast-forwarded, free port) and the Flask app, sends the
# same requests to both and prints the table with the ratios. Debian's own
# python3 runs the peer (the packages above are installed for it).
#
#   bench/sendimage_vs_flask.sh [BUILD_DIR] [REQUESTS]   (defaults build/linux, 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux}
rounds=${2:-20}
bin=$build/src/service/quillpost
if [ ! -x "$bin" ]; then
  echo "no service binary at $bin: cmake --preset linux && cmake --build build/linux --target quillpost" >&2
  exit 2
fi
missing=()
for p in python3-flask python3-pil chromium; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(. /etc/os-release; echo "$PRETTY_NAME")"
/usr/bin/python3 "$root/bench/sendimage_vs_flask.py" "$bin" "$work" "$rounds"
