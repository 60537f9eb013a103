"""Reliability end to end: the fault harness in short, the session bounds under a flood
of idle connections, and message data that tries to end the upstream's data early."""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import binary, free_port, wait_for, wait_port

HERE = os.path.dirname(os.path.abspath(__file__))
FAULT = os.path.join(HERE, "..", "fault", "fault.py")


def test_fault_harness_short():
    # Under the sanitizers memory grows with their own bookkeeping, so only descriptors
    # are held to the baseline here; the release run checks memory too.
    p = subprocess.run(["/usr/bin/python3",
                        FAULT, "--bin", os.path.dirname(binary("quillpost")), "--messages", "300",
                        "--clients", "10", "--warmup", "40", "--rss-margin-kb", str(1 << 22)],
                       capture_output=True, text=True, timeout=500)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "mismatches: 0 " in p.stdout


class RawUpstream:
    """Records the exact bytes of every DATA stream; accepts everything."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.streams = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        f = c.makefile("rb")
        c.sendall(b"220 raw.test ESMTP\r\n")
        try:
            while True:
                line = f.readline()
                if not line:
                    return
                verb = line[:4].upper()
                if verb == b"EHLO":
                    c.sendall(b"250-raw.test\r\n250 AUTH PLAIN\r\n")
                elif verb == b"AUTH":
                    c.sendall(b"235 ok\r\n")
                elif verb == b"DATA":
                    c.sendall(b"354 go\r\n")
                    # The end as the standard has it; the stream is kept whole, so the
                    # test can look for any other end a lax server might see.
                    raw = bytearray()
                    while not raw.endswith(b"\r\n.\r\n"):
                        chunk = f.read1(65536)
                        if not chunk:
                            return
                        raw += chunk
                    with self.lock:
                        self.streams.append(bytes(raw))
                    c.sendall(b"250 queued\r\n")
                elif verb == b"QUIT":
                    c.sendall(b"221 bye\r\n")
                    return
                else:
                    c.sendall(b"250 ok\r\n")
        finally:
            c.close()

    def close(self):
        self.sock.close()


def start_relay(tmp_path, procs, upstream_port, **server):
    port = free_port()
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps({
        "smtp_server": {"addr": f"127.0.0.1:{port}", "hostname": "relay.test",
                        "allowed_networks": ["127.0.0.0/8"], **server},
        "smtp_client": {"host": "127.0.0.1", "port": upstream_port, "username": "u",
                        "password": "p"}}))
    p = procs([binary("quillpost"), "-config", str(cfg)], cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    return port


def reply(f):
    while True:
        line = f.readline()
        if not line:
            return b""
        if line[3:4] != b"-":
            return line


# Bytes a client may put in its data to make a lax upstream end the data early.
SMUGGLING = [
    b"a\r.\rMAIL FROM:<x@evil>\r\n",
    b"a\n.\nMAIL FROM:<x@evil>\r\n",
    b"a\r\n.\rMAIL FROM:<x@evil>\r\n",
    b"a\n.\r\nMAIL FROM:<x@evil>\r\n",
    b"a\r.\r\nMAIL FROM:<x@evil>\r\n",
    b"a\r\n.\nMAIL FROM:<x@evil>\r\n",
    b"bare\rcr\r.dot after cr\r..two\r",
    b"bare\nlf\n.dot after lf\n..two\n",
    b".\r\r\n.\n\r.\r\r\n\r\n",
    b"\r.\r\n\n.\n\r\n.\r",
]


def test_no_early_end_of_data_upstream(tmp_path, procs):
    up = RawUpstream()
    try:
        port = start_relay(tmp_path, procs, up.port)
        for payload in SMUGGLING:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                f = s.makefile("rb")
                reply(f)
                s.sendall(b"EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n")
                for _ in range(3):
                    reply(f)
                s.sendall(payload + b"\r\n.\r\nQUIT\r\n")
                # Whatever the server made of it, it ends the session at QUIT.
                while f.readline():
                    pass
        assert len(up.streams) >= len(SMUGGLING)
        for raw in up.streams:
            body = raw[:-3]  # without the final ".\r\n"
            # Every line ends in CR LF: no bare CR, no bare LF...
            assert re.search(rb"\r(?!\n)|(?<!\r)\n", body) is None, raw
            # ...and no line that is a single dot under any line-end convention.
            assert re.search(rb"(?:^|[\r\n])\.(?:[\r\n]|$)", body) is None, raw
    finally:
        up.close()


def test_bounds_keep_serving_other_clients(tmp_path, procs):
    up = RawUpstream()
    held = []
    try:
        port = start_relay(tmp_path, procs, up.port, max_sessions=5, max_sessions_per_ip=3)

        def connect(src):
            s = socket.socket()
            s.settimeout(30)
            s.bind((src, 0))
            s.connect(("127.0.0.1", port))
            return s, s.makefile("rb")

        def hold(src):
            # The start-up probe's session may not have ended yet: retry until served.
            def once():
                s, f = connect(src)
                if reply(f).startswith(b"220 "):
                    return s
                s.close()
            held.append(wait_for(once, timeout=30))

        # One host holds its three idle sessions; its fourth is turned away.
        for _ in range(3):
            hold("127.0.0.1")
        s, f = connect("127.0.0.1")
        assert f.readline() == b"421 4.7.0 relay.test Too many connections, try again later\r\n"
        assert f.readline() == b""
        s.close()

        # Another host is still served end to end.
        s, f = connect("127.0.0.2")
        assert reply(f).startswith(b"220 ")
        s.sendall(b"EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n")
        assert [reply(f)[:3] for _ in range(4)] == [b"250"] * 3 + [b"354"]
        s.sendall(b"Subject: t\r\n\r\nserved\r\n.\r\n")
        assert reply(f) == b"250 2.0.0 Ok: queued\r\n"
        held.append(s)

        # Five in all: a sixth, from a third host, is turned away as well.
        s, f = connect("127.0.0.2")
        assert reply(f).startswith(b"220 ")
        held.append(s)
        s, f = connect("127.0.0.3")
        assert f.readline().startswith(b"421 4.7.0 ")
        s.close()

        # Freed slots are taken again (the server notices the close on its own time).
        for h in held[:3]:
            h.close()

        def served():
            s, f = connect("127.0.0.1")
            ok = reply(f).startswith(b"220 ")
            s.close()
            return ok
        wait_for(served, timeout=30)
    finally:
        for h in held:
            h.close()
        up.close()


def test_default_per_address_bound_spares_the_allowed_networks(tmp_path, procs):
    # Without max_sessions_per_ip a host the relay serves may hold more than 50 sessions
    # (a busy application, a load test), while a host outside the allowed networks is
    # held to 50.
    up = RawUpstream()
    held = []
    started = []

    def keep(*args, **kw):
        started.append(procs(*args, **kw))
        return started[-1]
    try:
        port = start_relay(tmp_path, keep, up.port, allowed_networks=["127.0.0.1/32"])

        def greeting(src):
            s = socket.socket()
            s.settimeout(30)
            s.bind((src, 0))
            s.connect(("127.0.0.1", port))
            held.append(s)
            return s.makefile("rb").readline()

        for i in range(60):
            assert greeting("127.0.0.1").startswith(b"220 "), i
        for i in range(50):
            assert greeting("127.0.0.2").startswith(b"220 "), i
        assert greeting("127.0.0.2") == \
            b"421 4.7.0 relay.test Too many connections, try again later\r\n"
        # Refusals are logged, so that an operator sees the bound at work, but a client
        # that reconnects as fast as it can does not get a line per attempt: up to ten a
        # second, and the rest are counted in the next line written.
        refused = held[-1].getsockname()[1]
        wait_for(lambda: re.search(
            rf"^\[[^]]+\]\[warning\] SESSION FAIL: Connection from 127\.0\.0\.2:{refused} "
            r"refused: too many connections$", started[0].stdout(), re.M), timeout=10)
        for _ in range(25):
            assert greeting("127.0.0.2").startswith(b"421 ")
        time.sleep(1.2)
        assert greeting("127.0.0.2").startswith(b"421 ")

        def lines():
            out = started[0].stdout()
            each = re.findall(r"SESSION FAIL: Connection from 127\.0\.0\.2:\d+ refused", out)
            more = [int(n) for n in re.findall(r"SESSION FAIL: (\d+) more connections refused", out)]
            return len(each), sum(more)
        wait_for(lambda: sum(lines()) == 27, timeout=10)
        each, more = lines()
        assert each <= 11 + 10 and more >= 5, (each, more)
    finally:
        for h in held:
            h.close()
        up.close()
