"""Drives the soak of run.sh: starts velmora on the OSC show path, sends
numbered OSC messages at a steady rate, counts what comes out, applies the
reconfigurations and holds the clients that never read."""
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

VELMORA = sys.argv[1]
DURATION = float(os.environ["DURATION"])
RATE = int(os.environ["RATE"])
UPDATES = int(os.environ["UPDATES"])
WS_CLIENTS = int(os.environ["WS_CLIENTS"])
TCP_CLIENTS = int(os.environ["TCP_CLIENTS"])
# A datagram sent this long before a reconfiguration began, or after it
# ended, counts as inside its window.
WINDOW_MARGIN = 0.05


def free_port(kind=socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


IN, OUT, API, TCP = free_port(), free_port(), free_port(socket.SOCK_STREAM), free_port(socket.SOCK_STREAM)
CONFIG = {
    "api": {"enabled": True, "port": API},
    "modules": [
        {"id": "in", "type": "net.udp.server", "params": {"ip": "127.0.0.1", "port": IN}},
        {"id": "out", "type": "net.udp.client", "params": {"host": "127.0.0.1", "port": OUT}},
        {"id": "tcp", "type": "net.tcp.server", "params": {"ip": "127.0.0.1", "port": TCP, "framing": "LF"}},
    ],
    "routes": [
        {"input": "in", "processors": [
            {"type": "osc.message.decode"},
            {"type": "osc.message.create", "params": {
                "address": "/relay{{.Payload.Address}}",
                "args": ["{{with index .Payload.Args 0}}{{.Value}}{{end}}", "{{with index .Payload.Args 1}}{{.Value}}{{end}}"],
                "types": "hh"}},
            {"type": "osc.message.encode"},
            {"type": "router.output", "params": {"module": "out"}},
        ]},
        {"input": "in", "processors": [{"type": "router.output", "params": {"module": "tcp"}}]},
    ],
}


def osc(seq):
    return b"/soak\x00\x00\x00,ii\x00" + struct.pack(">ii", seq & 0x7FFFFFFF, 7)


def proc_stats(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Receiver(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.bind(("127.0.0.1", OUT))
        self.sock.settimeout(0.2)
        self.seen = bytearray()
        self.count = 0
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                data = self.sock.recv(256)
            except socket.timeout:
                continue
            if len(data) < 16:
                continue
            seq = struct.unpack(">q", data[-16:-8])[0]
            if seq >= len(self.seen):
                self.seen.extend(b"\x00" * (seq + 100000 - len(self.seen)))
            self.seen[seq] = 1
            self.count += 1


class Sender(threading.Thread):
    """RATE datagrams a second in 1 ms batches; remembers when each
    thousand was sent."""

    def __init__(self, seconds):
        super().__init__(daemon=True)
        self.seconds = seconds
        self.sent = 0
        self.times = []

    def run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dest = ("127.0.0.1", IN)
        per_ms = RATE / 1000.0
        start = time.monotonic()
        due = 0.0
        while True:
            now = time.monotonic()
            if now - start >= self.seconds:
                break
            due = (now - start) * 1000.0 * per_ms
            while self.sent < due:
                if self.sent % 1000 == 0:
                    self.times.append(time.monotonic())
                s.sendto(osc(self.sent), dest)
                self.sent += 1
            time.sleep(0.0005)
        s.close()


def hold_ws_clients():
    held = []
    for _ in range(WS_CLIENTS):
        c = socket.create_connection(("127.0.0.1", API))
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        key = base64.b64encode(os.urandom(16)).decode()
        c.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{API}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        held.append(c)
    return held


def hold_tcp_clients():
    held = []
    for _ in range(TCP_CLIENTS):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", TCP))
        held.append(c)
    return held


def put(body):
    req = urllib.request.Request(f"http://127.0.0.1:{API}/api/v1/config", data=body, method="PUT",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except Exception:
        return 0


def wait_api():
    for _ in range(200):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{API}/health", timeout=1):
                return
        except Exception:
            time.sleep(0.05)
    raise SystemExit("the control API did not come up")


def main():
    work = tempfile.mkdtemp(prefix="velmora-soak-")
    path = os.path.join(work, "soak.json")
    with open(path, "w") as f:
        json.dump(CONFIG, f)
    log = open(os.path.join(work, "velmora.log"), "w+")
    level = os.environ.get("LOG_LEVEL", "info")
    proc = subprocess.Popen([VELMORA, "--config", path, "--log-level", level], stderr=log)
    try:
        wait_api()
        receiver = Receiver()
        receiver.start()
        ws = hold_ws_clients()
        tcp = hold_tcp_clients()
        time.sleep(1)
        rss0, fds0 = proc_stats(proc.pid)

        sender = Sender(DURATION)
        began = time.monotonic()
        sender.start()
        body = json.dumps(CONFIG).encode()
        windows, statuses = [], {}
        for i in range(UPDATES):
            at = began + (i + 0.5) * DURATION / UPDATES
            time.sleep(max(0.0, at - time.monotonic()))
            t0 = time.monotonic()
            code = put(body)
            t1 = time.monotonic()
            statuses[code] = statuses.get(code, 0) + 1
            windows.append((t0 - WINDOW_MARGIN, t1 + WINDOW_MARGIN))
        sender.join()
        time.sleep(1)
        receiver.stop = True
        receiver.join()
        rss1, fds1 = proc_stats(proc.pid)

        times = sender.times
        lost_in = lost_out = 0
        w = 0
        for seq in range(sender.sent):
            if seq < len(receiver.seen) and receiver.seen[seq]:
                continue
            k = seq // 1000
            t = times[k] + (seq % 1000) / RATE if k < len(times) else times[-1]
            while w < len(windows) and windows[w][1] < t:
                w += 1
            if w < len(windows) and windows[w][0] <= t <= windows[w][1]:
                lost_in += 1
            else:
                lost_out += 1
        if os.environ.get("SHOW_LOST"):
            # Runs of lost sequence numbers, with when they were sent
            # relative to the nearest reconfiguration window.
            runs, start = [], None
            for seq in range(sender.sent + 1):
                lost = seq < sender.sent and not (seq < len(receiver.seen) and receiver.seen[seq])
                if lost and start is None:
                    start = seq
                elif not lost and start is not None:
                    runs.append((start, seq - 1))
                    start = None
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{API}/metrics", timeout=5) as r:
                    for line in r.read().decode().splitlines():
                        if line.startswith("velmora_") and ("module" in line or "route" in line or "drop" in line):
                            print(line)
            except (urllib.error.URLError, OSError) as e:
                print("metrics:", e)
            for a, b in runs[:40]:
                k = a // 1000
                t = times[k] + (a % 1000) / RATE if k < len(times) else times[-1]
                near = min(windows, key=lambda w: abs(w[0] - t)) if windows else (t, t)
                print(f"lost {a}..{b} ({b - a + 1}) at {t - near[0] - WINDOW_MARGIN:+.3f}s from a window's start"
                      f" (window {near[1] - near[0] - 2 * WINDOW_MARGIN:.3f}s)")
        log.flush()
        log.seek(0)
        text = log.read()
        kernel = text.count("datagrams dropped by the system")
        not_setup = text.count("client is not setup")
        dropped_tcp = text.count("net.tcp.server client is not reading")
        elapsed = time.monotonic() - began
        for c in ws + tcp:
            c.close()

        def row(name, value):
            print(f"| {name:<44} | {value:>16} |")
        print(f"| {'soak: OSC show path':<44} | {'':>16} |")
        print(f"|{'-' * 46}|{'-' * 18}|")
        row("duration (s)", f"{elapsed:.0f}")
        row("offered rate (datagrams/s)", f"{sender.sent / max(elapsed, 1e-9):.0f}")
        row("datagrams in (sent)", sender.sent)
        row("datagrams out (received)", receiver.count)
        row("reconfigurations (PUT status: count)", " ".join(f"{k}:{v}" for k, v in sorted(statuses.items())))
        row("lost inside reconfiguration windows", lost_in)
        row("lost per reconfiguration", f"{lost_in / max(UPDATES, 1):.1f}")
        row("lost outside reconfiguration windows", lost_out)
        row("kernel drop log lines", kernel)
        row('"client is not setup" errors', not_setup)
        row("TCP clients dropped for not reading", dropped_tcp)
        row("WebSocket / TCP clients that never read", f"{WS_CLIENTS} / {TCP_CLIENTS}")
        row("RSS before / after (KiB)", f"{rss0} / {rss1}")
        row("descriptors before / after", f"{fds0} / {fds1}")
    finally:
        proc.send_signal(2)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()


main()
