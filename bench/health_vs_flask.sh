#!/usr/bin/env bash
# GET /health: the service (Linux build, simulated desktop, pauses
# fast-forwarded) against a threaded Flask development server answering the
# same JSON, both on free loopback ports, measured in the same run with
# `wrk -t2 -c16` for the same duration. Prints one table row: requests/s of
# each, the ratio, and the 99th percentile latency of each.
#
#   bench/health_vs_flask.sh [seconds per side, default 15] [path/to/quillpost]
#
# Installs python3-flask and wrk from Debian when they are missing (as root).
# Uses the service binary of build/linux; builds that one target if it is
# not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-15}
bin=${2:-build/linux/src/service/quillpost}

missing=()
/usr/bin/python3 -c 'import flask' 2>/dev/null || missing+=(python3-flask)
command -v wrk >/dev/null || missing+=(wrk)
if ((${#missing[@]})); then
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
if [[ ! -x $bin ]]; then
  [[ -d build/linux ]] || cmake --preset linux >/dev/null
  cmake --build build/linux --target quillpost -j2 >/dev/null
fi

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() {
  for _ in $(seq 200); do
    curl -sf "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

# The service, from a copy in a scratch folder (its logs go beside it), with
# the remote services pointed at a closed local port.
cp "$bin" "$dir/quillpost"
ours_port=$(free_port)
QUILLPOST_PORT=$ours_port QUILLPOST_DESKTOP=sim QUILLPOST_FAST_SLEEP=1 \
  QUILLPOST_SLS_ENDPOINT=http://127.0.0.1:9 QUILLPOST_UPDATE_URL=http://127.0.0.1:9/api/checkUpdate \
  TMPDIR="$dir" "$dir/quillpost" >/dev/null 2>&1 &
pids+=($!)

# The peer: the same route and record, Flask's threaded development server.
cat >"$dir/peer.py" <<'PY'
import datetime, logging, sys
from flask import Flask, jsonify
app = Flask(__name__)
start = datetime.datetime.now()
logging.getLogger("werkzeug").setLevel(logging.ERROR)

@app.route("/health")
def health():
    return jsonify({"status": "healthy", "message": "服务运行正常",
                    "start_time": start.strftime("%Y-%m-%d %H:%M:%S"),
                    "uptime": str(datetime.datetime.now() - start)})

app.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False, threaded=True)
PY
peer_port=$(free_port)
/usr/bin/python3 "$dir/peer.py" "$peer_port" >/dev/null 2>&1 &
pids+=($!)

wait_up "$ours_port"
wait_up "$peer_port"

# wrk prints "Requests/sec: N" and, with --latency, a "99%  X unit" line.
measure() {
  wrk -t2 -c16 -d"${duration}s" --latency "http://127.0.0.1:$1/health" >"$dir/wrk.$1"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$dir/wrk.$1")
  p99=$(awk '$1 == "99%" {print $2}' "$dir/wrk.$1")
  grep -q 'Non-2xx' "$dir/wrk.$1" && { echo "non-2xx answers from port $1" >&2; cat "$dir/wrk.$1" >&2; exit 1; }
  echo "$rps $p99"
}
# Both warmed up the same way first.
wrk -t2 -c16 -d2s "http://127.0.0.1:$ours_port/health" >/dev/null
wrk -t2 -c16 -d2s "http://127.0.0.1:$peer_port/health" >/dev/null
read -r ours_rps ours_p99 < <(measure "$ours_port")
read -r peer_rps peer_p99 < <(measure "$peer_port")
ratio=$(awk -v a="$ours_rps" -v b="$peer_rps" 'BEGIN {printf "%.1f", a / b}')

echo "| Work | Quillpost req/s | Flask req/s | Ratio | Quillpost p99 | Flask p99 |"
echo "|---|---|---|---|---|---|"
printf '| GET /health, wrk -t2 -c16 -d%ss | %.0f | %.0f | %s× | %s | %s |\n' \
  "$duration" "$ours_rps" "$peer_rps" "$ratio" "$ours_p99" "$peer_p99"
