#!/usr/bin/env python3
"""Soak: the service (Linux build, simulated desktop, pauses fast-forwarded)
under a mixed load for a while, printing once a minute what it holds: resident
memory, threads, open descriptors and the entries of its temporary folder,
and how many processes its browser runs and their proportional memory (PSS).
Flat figures over the run are what months unattended need.

    bench/soak.py [minutes, default 30] [path/to/quillpost]

The load, round after round: sendText, sendImage, sendFile and sendMessage
downloading from a local page server, a capture of a local page, hostile
requests (foreign Host, an unknown web origin, broken JSON, a refused capture
scheme, a download that is refused), and /health. The log service is an
unreachable port (every ERROR record goes to the remote queue). The wall
clock is moved through libfaketime (package faketime, which
`scripts/deps.sh --test` installs): an hour back, a day back, an hour forward, then true time, one step
every five minutes; the steady clock is left alone.

Not run by CI. Needs the Linux build and Debian's chromium.
"""
import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MINUTES = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
BIN = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build/linux/src/service/quillpost")
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PICTURE = png(320, 200, (30, 120, 200))
PAGE = ("<!doctype html><html><body><div id=box>"
        + "".join(f"<div style='width:{100 + 20 * i}px;height:40px;background:#{i}{i}8'>{i}</div>" for i in range(4))
        + "</div></body></html>").encode()


class Pages(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/page"):
            body, kind = PAGE, "text/html"
        elif self.path.startswith("/pic"):
            body, kind = PICTURE, "image/png"
        elif self.path.startswith("/file"):
            body, kind = b"quarterly figures\n" * 2000, "application/octet-stream"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=200):
    h = {"Host": f"127.0.0.1:{port}"}
    h.update(headers or {})
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        h.setdefault("Content-Type", "application/json")
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            r.read()
            return r.status
    except urllib.error.HTTPError as e:
        e.read()
        return e.code
    except Exception:
        return 0


def descendants(pid):
    """The processes started by `pid`, directly or not (its browser's)."""
    parent = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = open(f"/proc/{name}/stat").read()
            parent[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parent.items() if pp == p]
        found += kids
        todo += kids
    return found


def pss_kb(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def figures(pid, tmpdir):
    status = open(f"/proc/{pid}/status").read().split("\n")
    field = {l.split(":")[0]: l.split(":")[1].strip() for l in status if ":" in l}
    browser = descendants(pid)
    return {
        "rss_kb": int(field["VmRSS"].split()[0]),
        "threads": int(field["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "temp_entries": len(os.listdir(tmpdir)),
        "browser_procs": len(browser),
        "browser_pss_mb": sum(pss_kb(p) for p in browser) // 1024,
    }


def main():
    if not os.path.exists(FAKETIME):
        sys.exit(f"no {FAKETIME}: run scripts/deps.sh --test (it installs faketime)")
    if not os.access(BIN, os.X_OK):
        sys.exit(f"no service binary at {BIN}: build the Linux preset first")
    work = tempfile.mkdtemp(prefix="qp-soak-")
    tmpdir = os.path.join(work, "tmp")
    os.makedirs(tmpdir)
    shutil.copy(BIN, work)
    for extra in ("templates", "static"):
        src = os.path.join(os.path.dirname(BIN), extra)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(work, extra))
    # A web origin the user already refused: its requests get 403 without a box.
    consent = os.path.join(work, "data", "Quillpost")
    os.makedirs(consent)
    with open(os.path.join(consent, "origin_consent.json"), "w") as f:
        json.dump({"allowed": [], "denied": ["http://evil.example"]}, f)
    clock_file = os.path.join(work, "faketime")
    with open(clock_file, "w") as f:
        f.write("+0\n")

    pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    site = f"http://127.0.0.1:{pages.server_address[1]}"

    # The browser runs on the true clock: a wrapper drops libfaketime before
    # it starts Chromium.
    wrapper = os.path.join(work, "chromium")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nunset LD_PRELOAD FAKETIME_TIMESTAMP_FILE FAKETIME_NO_CACHE FAKETIME_DONT_FAKE_MONOTONIC\n"
                "exec /usr/lib/chromium/chromium \"$@\"\n")
    os.chmod(wrapper, 0o755)

    port = free_port()
    env = dict(os.environ, QUILLPOST_PORT=str(port), QUILLPOST_DESKTOP="sim", QUILLPOST_FAST_SLEEP="1",
               QUILLPOST_SLS_ENDPOINT="http://127.0.0.1:9", QUILLPOST_UPDATE_URL="http://127.0.0.1:9/update",
               TMPDIR=tmpdir, XDG_DATA_HOME=os.path.join(work, "data"), QUILLPOST_BROWSER=wrapper,
               LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=clock_file, FAKETIME_NO_CACHE="1",
               FAKETIME_DONT_FAKE_MONOTONIC="1",
               # File times as the disk holds them, as after a real change of
               # the clock. libfaketime would otherwise move the times stat()
               # reads by the current offset but store the times the service
               # sets (a download touched before its paste) unmoved, so such a
               # file would look an hour old (or an hour ahead) the moment it
               # is touched.
               NO_FAKE_STAT="1")
    service = subprocess.Popen([os.path.join(work, "quillpost")], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if request(port, "GET", "/health", timeout=2) == 200:
                break
            time.sleep(0.1)
        else:
            sys.exit("the service did not start")

        steps = [("+0", "true time"), ("-1h", "an hour back"), ("-1d", "a day back"), ("+1h", "an hour forward")]
        img = base64.b64encode(PICTURE).decode()
        rounds = {"requests": 0, "failed": 0}
        stop = time.monotonic() + MINUTES * 60
        next_report = time.monotonic()
        next_jump = time.monotonic() + 300
        jump = 0
        print("minute  rss_kb  threads  fds  temp_entries  browser_procs  browser_pss_mb  requests  unexpected  clock")
        while True:
            now = time.monotonic()
            if now >= next_report or now >= stop:
                f = figures(service.pid, tmpdir)
                print(f"{(now - (stop - MINUTES * 60)) / 60:6.1f}  {f['rss_kb']:6d}  {f['threads']:7d}  {f['fds']:3d}"
                      f"  {f['temp_entries']:12d}  {f['browser_procs']:13d}  {f['browser_pss_mb']:14d}"
                      f"  {rounds['requests']:8d}  {rounds['failed']:10d}  {steps[jump][1]}",
                      flush=True)
                next_report += 60
                if now >= stop:
                    break
            if now >= next_jump:
                jump = (jump + 1) % len(steps)
                with open(clock_file, "w") as f:
                    f.write(steps[jump][0] + "\n")
                next_jump += 300
            load = [
                ({"key": "sendText", "text": "soak 你好"}, {}, 200),
                ({"key": "sendImage", "img": img}, {}, 200),
                ({"key": "sendFile", "url": f"{site}/file/report.bin"}, {}, 200),
                ({"key": "sendFile", "url": f"{site}/pic/chart.png"}, {}, 200),
                ({"key": "sendMessage", "text": "soak", "imgList": [f"{site}/pic/a.png"],
                  "urlList": [f"{site}/file/b.bin"]}, {}, 200),
                ({"key": "sendDrawIamge", "url": f"{site}/page", "screenId": "box"}, {}, 200),
                ({"key": "sendDrawIamge", "url": "file:///etc/passwd", "screenId": "box"}, {}, 400),
                ({"key": "sendText", "text": "x"}, {"Origin": "http://evil.example"}, 403),
                ({"key": "sendText", "text": "x"}, {"Host": "evil.example"}, 403),
            ]
            for body, headers, want in load:
                got = request(port, "POST", "/press", body, headers)
                rounds["requests"] += 1
                if got != want:
                    rounds["failed"] += 1
            for raw in (b"{not json", b"[" * 100 + b"]" * 100):
                request(port, "POST", "/press", raw)
                rounds["requests"] += 1
            request(port, "GET", "/health")
            rounds["requests"] += 1
    finally:
        service.terminate()
        try:
            service.wait(timeout=20)
        except subprocess.TimeoutExpired:
            service.kill()
        pages.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
