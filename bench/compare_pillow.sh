#!/usr/bin/env bash
# Runs picture_to_dib_bench and Pillow (Debian's python3-pil) on the same two
# inputs, the same work (clean the text, base64, check, decode, 24-bit
# RGB, BMP without its file header), and prints the medians and the peak
# memory side by side. Also checks that both give the same bytes for the
# lossless screenshot.
#
#   bench/compare_pillow.sh [path/to/picture_to_dib_bench]
set -euo pipefail
bench=${1:-build/linux/bench/picture_to_dib_bench}
python=/usr/bin/python3
if ! "$python" -c 'import PIL' 2>/dev/null; then
  echo "Pillow is missing: apt-get install python3-pil" >&2
  exit 2
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$bench" --write-inputs "$dir" --benchmark_out="$dir/ours.json" --benchmark_out_format=json >/dev/null 2>&1

"$python" - "$dir" <<'PY'
import base64, io, json, os, resource, statistics, sys, time
from PIL import Image

d = sys.argv[1]
PREFIXES = ("data:image/png;base64,", "data:image/jpeg;base64,", "data:image/jpg;base64,", "data:image/gif;base64,")

def convert(text):
    s = text.strip().replace(" ", "")
    for p in PREFIXES:
        if s.startswith(p):
            s = s.replace(p, "")
            break
    data = base64.b64decode(s)
    with Image.open(io.BytesIO(data)) as im:
        im.verify()
    im = Image.open(io.BytesIO(data))
    out = io.BytesIO()
    im.convert("RGB").save(out, format="BMP")
    return out.getvalue()[14:]

def median_ms(text, rounds=9):
    convert(text)  # warm-up, like the benchmark's first iteration
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        convert(text)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)

def child_peak_kb(work):
    pid = os.fork()
    if pid == 0:
        work()
        os._exit(0)
    _, _, ru = os.wait4(pid, 0)
    return ru.ru_maxrss

def added_peak_mb(text):
    idle = child_peak_kb(lambda: None)
    busy = child_peak_kb(lambda: convert(text))
    return (busy - idle) / 1024

ours = {}
for b in json.load(open(os.path.join(d, "ours.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].split("/")[0]] = b

cases = [("BM_ScreenshotPngToDib", "screenshot.b64", "screenshot 1920x1080 PNG"),
         ("BM_PhotoJpegToDib", "photo.b64", "photo 4000x3000 JPEG")]
print(f"{'case':28} {'ours ms':>9} {'Pillow ms':>10} {'speed-up':>9} {'ours MB':>8} {'Pillow MB':>10}")
for name, file, label in cases:
    text = open(os.path.join(d, file)).read()
    p_ms = median_ms(text)
    p_mb = added_peak_mb(text)
    o = ours[name]
    o_ms = o["real_time"] if o["time_unit"] == "ms" else o["real_time"] / 1e6
    print(f"{label:28} {o_ms:9.1f} {p_ms:10.1f} {p_ms / o_ms:8.2f}x {o['peak_MB']:8.1f} {p_mb:10.1f}")

same = convert(open(os.path.join(d, "screenshot.b64")).read()) == open(os.path.join(d, "screenshot.dib"), "rb").read()
print("screenshot DIB identical to Pillow's:", "yes" if same else "NO")
sys.exit(0 if same else 1)
PY
