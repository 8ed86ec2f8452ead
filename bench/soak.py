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

Two phases put what a crash and a full disk leave to the test:
- kill/restart, from a third of the run: five times, 20 s apart, the service
  is ended with SIGKILL while a sendMessage with downloads is in flight, and
  started again; each line gives the time until /health answers and the
  download folders (clip_*) in the temporary folder. Two minutes later the
  wall clock is moved two hours forward for two minutes, so the 60 s clean-up
  sees the folders the kills left as more than an hour old: the next lines
  show whether they went.
- full disk, from two thirds of the run (only as root: the log folder is a
  64 MB tmpfs mounted for the run): the log folder's disk is filled to the
  last byte for two minutes, then emptied. The lines give what the service
  wrote to standard error, where app.log went (the temporary folder's
  Quillpost_logs), whether it came back to logs/ and whether any line there
  or in the fall-back ends cut.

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
import signal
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


def clip_dirs(tmpdir, before=None):
    """Download folders in the temporary folder; with `before` (a time.time()),
    only those made before it."""
    n = 0
    for name in os.listdir(tmpdir):
        if not name.startswith("clip_"):
            continue
        try:
            made = os.stat(os.path.join(tmpdir, name)).st_mtime
        except OSError:
            continue
        n += before is None or made < before
    return n


def cut_lines(path):
    """Lines of a log file that do not end as a record ends (a newline)."""
    try:
        data = open(path, "rb").read()
    except OSError:
        return 0
    return 0 if not data or data.endswith(b"\n") else 1


def fill(folder):
    """Writes a filler file in `folder` until its disk is full."""
    path = os.path.join(folder, "filler")
    block = b"\0" * (1 << 20)
    try:
        with open(path, "wb") as f:
            while True:
                f.write(block)
                f.flush()
    except OSError:
        pass
    # The last bytes a partial block could not take.
    try:
        with open(path, "ab") as f:
            while True:
                f.write(b"\0" * 512)
                f.flush()
    except OSError:
        pass
    return path


def figures(pid, tmpdir):
    status = open(f"/proc/{pid}/status").read().split("\n")
    field = {l.split(":")[0]: l.split(":")[1].strip() for l in status if ":" in l}
    browser = descendants(pid)
    return {
        "rss_kb": int(field["VmRSS"].split()[0]),
        "threads": int(field["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "temp_entries": len(os.listdir(tmpdir)),
        "clip_dirs": clip_dirs(tmpdir),
        "browser_procs": len(browser),
        "browser_pss_mb": sum(pss_kb(p) for p in browser) // 1024,
    }


def main():
    # Ended from outside (also when started in the background, where SIGINT
    # is ignored): the clean-up below still runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended by SIGTERM"))
    signal.signal(signal.SIGINT, signal.default_int_handler)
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
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    mounted = False
    if os.geteuid() == 0:
        mounted = subprocess.call(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", logs]) == 0
    stderr_path = os.path.join(work, "stderr.txt")
    stderr_file = open(stderr_path, "ab")

    def start():
        """Starts the service; the process and the seconds until /health answered."""
        began = time.monotonic()
        proc = subprocess.Popen([os.path.join(work, "quillpost")], env=env, stdout=subprocess.DEVNULL,
                                stderr=stderr_file)
        for _ in range(400):
            if request(port, "GET", "/health", timeout=2) == 200:
                return proc, time.monotonic() - began
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit("the service did not start")

    service, _ = start()
    holder = {"service": service, "started": time.time()}
    try:

        steps = [("+0", "true time"), ("-1h", "an hour back"), ("-1d", "a day back"), ("+1h", "an hour forward")]
        img = base64.b64encode(PICTURE).decode()
        rounds = {"requests": 0, "failed": 0}
        stop = time.monotonic() + MINUTES * 60
        next_report = time.monotonic()
        next_jump = time.monotonic() + 300
        jump = 0
        began = time.monotonic()
        kills_at = began + MINUTES * 60 / 3
        kills_left = 5
        sweep_at = None      # when the clock goes two hours forward after the kills
        sweep_until = None
        disk_at = began + MINUTES * 60 * 2 / 3 if mounted else None
        disk_until = None
        filler = None
        disk_check = None    # (when, logs/app.log, its size when the disk was emptied)
        stderr_seen = 0
        if not mounted:
            print("full disk phase: skipped (needs root to mount a tmpfs as the log folder)")

        def stderr_news():
            nonlocal stderr_seen
            data = open(stderr_path, "rb").read()
            news = data[stderr_seen:].decode(errors="replace").strip()
            stderr_seen = len(data)
            return news.replace("\n", " | ") if news else "(nothing)"

        def kill_during_send():
            """SIGKILL while a sendMessage downloads, then a start again."""
            body = {"key": "sendMessage", "text": "kill", "imgList": [base64.b64encode(PICTURE).decode()],
                    "urlList": [f"{site}/file/k{i}.bin" for i in range(3)]}
            t = threading.Thread(target=request, args=(port, "POST", "/press", body), daemon=True)
            t.start()
            time.sleep(0.15)
            holder["service"].send_signal(signal.SIGKILL)
            holder["service"].wait()
            t.join(timeout=5)
            started = time.time()
            proc, took = start()
            holder["service"] = proc
            holder["started"] = started
            return took

        print("minute  rss_kb  threads  fds  temp_entries  clip_dirs  browser_procs  browser_pss_mb  requests  unexpected  clock")
        while True:
            now = time.monotonic()
            if now >= next_report or now >= stop:
                f = figures(holder["service"].pid, tmpdir)
                print(f"{(now - (stop - MINUTES * 60)) / 60:6.1f}  {f['rss_kb']:6d}  {f['threads']:7d}  {f['fds']:3d}"
                      f"  {f['temp_entries']:12d}  {f['clip_dirs']:9d}  {f['browser_procs']:13d}  {f['browser_pss_mb']:14d}"
                      f"  {rounds['requests']:8d}  {rounds['failed']:10d}  {'two hours forward' if sweep_until else steps[jump][1]}",
                      flush=True)
                next_report += 60
                if now >= stop:
                    break
            minute = (now - began) / 60
            if kills_left == 5 and now >= kills_at or disk_at and now >= disk_at:
                # The phases run on the true clock (the kills' sweep moves it itself).
                jump = 0
                with open(clock_file, "w") as f:
                    f.write("+0\n")
            if kills_left and now >= kills_at:
                took = kill_during_send()
                kills_left -= 1
                kills_at = now + 20
                print(f"{minute:6.1f}  kill -9 during a sendMessage, started again: /health after {took:.2f} s,"
                      f" clip_ folders {clip_dirs(tmpdir)}, of killed runs {clip_dirs(tmpdir, holder['started'])}",
                      flush=True)
                if not kills_left:
                    sweep_at = now + 120
            if sweep_at and now >= sweep_at:
                sweep_at, sweep_until = None, now + 120
                with open(clock_file, "w") as f:
                    f.write("+2h\n")
                print(f"{minute:6.1f}  clock two hours forward: clip_ folders {clip_dirs(tmpdir)},"
                      f" of killed runs {clip_dirs(tmpdir, holder['started'])}", flush=True)
            if sweep_until and now >= sweep_until:
                sweep_until = None
                with open(clock_file, "w") as f:
                    f.write(steps[jump][0] + "\n")
                print(f"{minute:6.1f}  clock back to {steps[jump][1]}: clip_ folders {clip_dirs(tmpdir)},"
                      f" of killed runs {clip_dirs(tmpdir, holder['started'])}", flush=True)
            if disk_at and now >= disk_at:
                disk_at, disk_until = None, now + 120
                stderr_news()
                filler = fill(logs)
                print(f"{minute:6.1f}  log disk full", flush=True)
            if disk_until and now >= disk_until:
                disk_until = None
                fallback = os.path.join(tmpdir, "Quillpost_logs", "app.log")
                print(f"{minute:6.1f}  after two minutes full: stderr: {stderr_news()}; fall-back app.log"
                      f" {os.path.getsize(fallback) if os.path.exists(fallback) else 'missing'} bytes,"
                      f" cut lines {cut_lines(fallback)}", flush=True)
                os.remove(filler)
                home = os.path.join(logs, "app.log")
                disk_check = (now + 150, home, os.path.getsize(home) if os.path.exists(home) else 0)
            if disk_check and now >= disk_check[0]:
                _, home, home_size = disk_check
                size = os.path.getsize(home) if os.path.exists(home) else 0
                print(f"{minute:6.1f}  2.5 min after the disk was emptied: logs/app.log grew {size - home_size} bytes,"
                      f" cut lines {cut_lines(home)}; stderr: {stderr_news()}", flush=True)
                disk_check = None
            in_phase = (kills_left < 5 and (kills_left or sweep_at or sweep_until)) or disk_until or disk_check
            if now >= next_jump and in_phase:
                next_jump += 300
            elif now >= next_jump:
                jump = (jump + 1) % len(steps)
                with open(clock_file, "w") as f:
                    f.write(steps[jump][0] + "\n")
                next_jump += 300
            load = [
                ({"key": "sendText", "text": "soak 你好"}, {}, 200),
                ({"key": "sendImage", "img": img}, {}, 200),
                ({"key": "sendFile", "url": f"{site}/file/report.bin"}, {}, 200),
                ({"key": "sendFile", "url": f"{site}/pic/chart.png"}, {}, 200),
                ({"key": "sendMessage", "text": "soak", "imgList": [img],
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
        service = holder["service"]
        service.terminate()
        try:
            service.wait(timeout=20)
        except subprocess.TimeoutExpired:
            service.kill()
        pages.shutdown()
        if mounted:
            subprocess.call(["umount", logs])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
