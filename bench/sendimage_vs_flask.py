#!/usr/bin/python3
"""sendImage end to end, side by side: the service (Linux build, simulated
desktop, pauses fast-forwarded) and a Flask + Pillow app doing the same
request (parse the JSON, clean the text, base64, verify, convert to RGB,
BMP without its file header).

The simulated chat hashes the pixels of every picture pasted into it, inside
the paste and so inside the request's time; that is work of the simulated
desktop, not of the service, and the table shows each request's time both
with it and without it (the hash time the simulated desktop reports under
/sim/clock).

Run through bench/sendimage_vs_flask.sh, which installs what is missing.

  sendimage_vs_flask.py BINARY WORKDIR [REQUESTS]
  sendimage_vs_flask.py --flask-app PORT        (the peer, started by the above)
"""
import base64
import http.client
import io
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

PREFIXES = ("data:image/png;base64,", "data:image/jpeg;base64,", "data:image/jpg;base64,", "data:image/gif;base64,")


# --- the peer ---------------------------------------------------------------

def flask_app(port):
    from flask import Flask, jsonify, request
    from PIL import Image

    app = Flask(__name__)

    @app.get("/health")
    def health():
        return jsonify(status="ok")

    @app.post("/press")
    def press():
        data = request.get_json(silent=True)
        if not isinstance(data, dict) or not data.get("key"):
            return jsonify(error="无效的JSON格式"), 400
        s = data.get("img", "").strip().replace(" ", "")
        for p in PREFIXES:
            if s.startswith(p):
                s = s.replace(p, "")
                break
        raw = base64.b64decode(s)
        if len(raw) < 100:
            return jsonify(error="decoded picture too short"), 400
        with Image.open(io.BytesIO(raw)) as im:
            im.verify()
        im = Image.open(io.BytesIO(raw))
        out = io.BytesIO()
        im.convert("RGB").save(out, format="BMP")
        dib = out.getvalue()[14:]
        return jsonify(status="success", key=data["key"], result=None, dib_bytes=len(dib))

    import logging
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    app.run(host="127.0.0.1", port=port, threaded=True)


# --- inputs -----------------------------------------------------------------

PAGE = """<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0;font:14px sans-serif;color:#222;background:#f4f5f7}
.top{height:48px;background:#2d3440;color:#fff;line-height:48px;padding-left:20px;font-size:18px}
.side{position:absolute;top:48px;left:0;width:260px;bottom:0;background:#e9ecf1}
.side div{padding:10px 20px;border-bottom:1px solid #dde1e7}
.main{position:absolute;top:48px;left:260px;right:0;bottom:0;padding:24px}
.card{background:#fff;border:1px solid #dde1e7;border-radius:6px;padding:16px;margin-bottom:16px;width:1100px}
.card h3{margin:0 0 8px 0}
.bar{height:14px;background:#4a90d9;border-radius:3px;margin:6px 0}
</style></head><body><div class="top">Daily report</div><div class="side">%s</div>
<div class="main">%s</div></body></html>"""


def make_inputs(work):
    from PIL import Image, ImageChops, ImageFilter

    side = "".join("<div>Project %d</div>" % i for i in range(1, 9))
    cards = []
    for i in range(1, 4):
        bars = "".join('<div class="bar" style="width:%dpx"></div>' % (180 + 97 * ((i * 7 + k * 5) % 9)) for k in range(3))
        cards.append('<div class="card"><h3>Section %d — status</h3><p>Orders shipped today: %d. Open tickets: %d. '
                     'All services are running.</p>%s</div>' % (i, 120 + 17 * i, 9 - i, bars))
    page = os.path.join(work, "page.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(PAGE % (side, "".join(cards)))
    shot = os.path.join(work, "screenshot.png")
    cmd = ["chromium", "--headless", "--disable-gpu", "--hide-scrollbars", "--window-size=1920,1080",
           "--screenshot=" + shot, "file://" + page]
    if os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def photo(w, h, seed, grain):
        # smooth light and colour (small random pictures blown up), with
        # fine grain on top, like a camera photo
        import random
        rnd = random.Random(seed)
        chans = []
        for c in range(3):
            small = Image.new("L", (16, 12))
            small.putdata([rnd.randrange(40, 220) for _ in range(16 * 12)])
            base = small.resize((w, h), Image.BICUBIC)
            detail = Image.effect_noise((w // 8, h // 8), 60).resize((w, h), Image.BICUBIC)
            grain_layer = Image.effect_noise((w, h), grain)
            chans.append(ImageChops.add(ImageChops.blend(base, detail, 0.25), grain_layer, scale=1.0, offset=-128))
        return Image.merge("RGB", chans).filter(ImageFilter.SMOOTH)

    png = os.path.join(work, "photo.png")
    photo(1920, 1080, 1, 18).save(png, format="PNG")
    jpg = os.path.join(work, "photo.jpg")
    photo(4000, 3000, 2, 16).save(jpg, format="JPEG", quality=90)
    return [("1920×1080 screenshot PNG", shot, "image/png", 4.0),
            ("1920×1080 photo PNG", png, "image/png", 2.0),
            ("4000×3000 photo JPEG", jpg, "image/jpeg", 2.0)]


# --- running both sides -----------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def wait_health(port, proc, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("%s ended at start (exit %s)" % (what, proc.returncode))
        try:
            if request(port, "GET", "/health")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("%s did not answer /health" % what)


def peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def timed_press(port, body):
    t0 = time.perf_counter()
    status, answer = request(port, "POST", "/press", body)
    elapsed = (time.perf_counter() - t0) * 1000
    if status != 200 or json.loads(answer).get("status") != "success":
        sys.exit("request failed on port %d: %d %s" % (port, status, answer[:200]))
    return elapsed


def pixel_hash_ms(port):
    """All the time the simulated chat has spent hashing pasted pictures
    (None from a service that does not report it)."""
    status, answer = request(port, "GET", "/sim/clock")
    return json.loads(answer).get("pixel_hash_ms") if status == 200 else None


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--flask-app":
        flask_app(int(sys.argv[2]))
        return
    binary, work = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20

    inputs = make_inputs(work)

    # the service in a folder of its own (its logs go beside the executable)
    svc_dir = os.path.join(work, "service")
    os.makedirs(svc_dir)
    shutil.copy2(binary, svc_dir)
    for res in ("templates", "static"):
        src = os.path.join(os.path.dirname(binary), res)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(svc_dir, res))
    ours_port, peer_port = free_port(), free_port()
    env = dict(os.environ, QUILLPOST_PORT=str(ours_port), QUILLPOST_DESKTOP="sim", QUILLPOST_FAST_SLEEP="1",
               QUILLPOST_SLS_ENDPOINT="http://127.0.0.1:9", QUILLPOST_UPDATE_URL="http://127.0.0.1:9/api/checkUpdate")
    ours = subprocess.Popen([os.path.join(svc_dir, os.path.basename(binary))], cwd=svc_dir, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flask-app", str(peer_port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_health(ours_port, ours, "the service")
        wait_health(peer_port, peer, "the Flask app")
        rows = []
        sent = 0
        for label, path, mime, aim in inputs:
            with open(path, "rb") as f:
                data = f.read()
            body = json.dumps({"key": "sendImage",
                               "img": "data:%s;base64,%s" % (mime, base64.b64encode(data).decode())}).encode()
            for port in (ours_port, peer_port, ours_port, peer_port):  # warm-up
                timed_press(port, body)
            sent += 2
            times = {ours_port: [], peer_port: []}
            hashing = []  # per request of ours: the simulated chat's hash of the pasted picture
            for _ in range(rounds):  # alternating, so both sides see the same machine
                before = pixel_hash_ms(ours_port)
                times[ours_port].append(timed_press(ours_port, body))
                after = pixel_hash_ms(ours_port)
                if before is not None and after is not None:
                    hashing.append(after - before)
                times[peer_port].append(timed_press(peer_port, body))
            sent += rounds
            o, p = statistics.median(times[ours_port]), statistics.median(times[peer_port])
            if len(hashing) == rounds:
                h = statistics.median(hashing)
                o_own = statistics.median(t - x for t, x in zip(times[ours_port], hashing))
            else:
                h = o_own = None
            rows.append((label, len(data), o, h, o_own, p, aim))

        # every request of ours must have put its picture in the chat
        chat = json.loads(request(ours_port, "GET", "/sim/chat")[1])
        messages = chat.get("messages", chat) if isinstance(chat, dict) else chat
        pictures = sum(1 for m in messages for part in m if part.get("type") == "image" and part.get("hash"))
        ours_mb, peer_mb = peak_mb(ours.pid), peak_mb(peer.pid)
    finally:
        for proc in (ours, peer):
            proc.terminate()
        for proc in (ours, peer):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()

    print("sendImage end to end, %d requests a side per picture (median of each side, one at a time)" % rounds)
    print()
    # The simulated chat hashes every pasted picture inside the paste, so its
    # hash is part of each request's time; a real client's handling of the
    # pasted picture is not. Both figures are shown.
    print("| Work | Input size | Quillpost ms | of it the simulated chat's pixel hash, ms | Quillpost without it, ms "
          "| Flask + Pillow ms | Ratio | Ratio without the hash | Aim |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, size, o, h, o_own, p, aim in rows:
        size_text = "%.0f KB" % (size / 1024) if size < 1 << 20 else "%.1f MB" % (size / (1 << 20))
        if h is None:
            own = ("not reported", "not reported", "not reported")
        else:
            own = ("%.1f" % h, "%.1f" % o_own, "%.2f×" % (p / o_own))
        print("| sendImage end to end, %s | %s | %.1f | %s | %s | %.1f | %.2f× | %s | ≥ %g× |"
              % (label, size_text, o, own[0], own[1], p, p / o, own[2], aim))
    print("(medians of each column; the middle one is the median of each request's time less its hash)")
    print()
    print("peak memory: Quillpost %.0f MB, Flask + Pillow %.0f MB (whole run)" % (ours_mb, peer_mb))
    print("pictures in the simulated chat: %d of %d sent" % (pictures, sent))
    if pictures != sent:
        sys.exit("some pictures did not arrive")


if __name__ == "__main__":
    main()
