"""Fault harness: many concurrent clients relay through quillpost to an upstream that
misbehaves at random steps. For every message the client must have got 250 if and only
if the upstream accepted it complete and unaltered; quillpost must not crash, and its
open file descriptors (and, within a margin, its memory) must come back to where they
were before the run.

    fault.py --bin build/rel/bin [--messages 20000] [--clients 50]

Prints the counts and exits 1 on any mismatch, crash or leak.
"""
import argparse
import asyncio
import collections
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import message

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"


def poll(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise SystemExit(f"fault: timed out waiting for {what}")


def process_usage(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, rss


class Client:
    """Sends messages over one connection at a time; records every message's outcome."""

    def __init__(self, port, outcomes, counter, total):
        self.port, self.outcomes, self.counter, self.total = port, outcomes, counter, total

    async def reply(self, r):
        lines = []
        while True:
            line = await r.readline()
            if not line:
                raise ConnectionError("closed")
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                return int(line[:3]) if line[:3].isdigit() else 0

    def next_token(self):
        if self.counter[0] >= self.total:
            return None
        self.counter[0] += 1
        return f"{self.counter[1]}-{self.counter[0]}"

    async def run(self):
        while True:
            token = self.next_token()
            if token is None:
                return
            try:
                r, w = await asyncio.open_connection("127.0.0.1", self.port, limit=1 << 20)
            except OSError as e:
                self.outcomes[token] = f"connect failed: {e}"
                continue
            try:
                if await self.reply(r) != 220:
                    self.outcomes[token] = "no greeting"
                    continue
                w.write(b"EHLO fault.client\r\n")
                await self.reply(r)
                for i in range(random.randint(1, 3)):
                    if i > 0:
                        token = self.next_token()
                        if token is None:
                            break
                    self.outcomes[token] = "closed"
                    w.write(b"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n")
                    codes = [await self.reply(r) for _ in range(3)]
                    if codes != [250, 250, 354]:
                        self.outcomes[token] = f"envelope {codes}"
                        break
                    w.write(message.stuff(message.make(token)))
                    self.outcomes[token] = await self.reply(r)
                w.write(b"QUIT\r\n")
                await self.reply(r)
            except (ConnectionError, OSError, ValueError):
                pass
            finally:
                w.close()


async def drive(port, messages, clients, runid):
    outcomes = {}
    counter = [0, runid]
    await asyncio.gather(*(Client(port, outcomes, counter, messages).run() for _ in range(clients)))
    return outcomes


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True, help="folder with the quillpost binary")
    p.add_argument("--messages", type=int, default=20000)
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--warmup", type=int, default=300)
    p.add_argument("--clean", type=float, default=0.35)
    p.add_argument("--rss-margin-kb", type=int, default=65536)
    args = p.parse_args()

    tmp = tempfile.mkdtemp(prefix="qp-fault-")
    cert, key = os.path.join(tmp, "up.crt"), os.path.join(tmp, "up.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    events = os.path.join(tmp, "events")
    up = subprocess.Popen([PY, os.path.join(HERE, "upstream.py"), "--events", events, "--cert", cert,
                           "--key", key, "--clean", str(args.clean)], stdout=subprocess.PIPE, text=True)
    qp = None
    try:
        up_port = int(up.stdout.readline())
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        cfg = {
            "smtp_server": {"addr": f"127.0.0.1:{port}", "hostname": "relay.test",
                            "allowed_networks": ["127.0.0.0/8"], "max_sessions_per_ip": 0},
            "smtp_client": {"host": "127.0.0.1", "port": up_port, "tls": True,
                            "insecure_skip_verify": True, "username": "relay",
                            "password": "relay-secret"},
        }
        cfgpath = os.path.join(tmp, "config.json")
        with open(cfgpath, "w") as f:
            json.dump(cfg, f)
        log = open(os.path.join(tmp, "quillpost.log"), "w")
        qp = subprocess.Popen([os.path.join(args.bin, "quillpost"), "-config", cfgpath],
                              stdout=log, stderr=subprocess.STDOUT)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return qp.poll() is not None and SystemExit("quillpost exited at start")
        poll(listening, 30, "quillpost to listen")
        # Descriptors of an idle relay: its listener, logs and one event loop per core.
        time.sleep(0.5)  # the probe's session ends
        idle_fds = process_usage(qp.pid)[0]

        asyncio.run(drive(port, args.warmup, min(args.clients, 20), "warm"))
        # Upstream sessions may still be finishing their QUIT after the clients had
        # their answers.
        poll(lambda: process_usage(qp.pid)[0] <= idle_fds or None, 30, "warm-up sessions to end")
        base_fds, base_rss = process_usage(qp.pid)
        events_from = os.path.getsize(events)  # the warm-up's faults are not counted

        t0 = time.monotonic()
        outcomes = asyncio.run(drive(port, args.messages, args.clients, "run"))
        elapsed = time.monotonic() - t0
        if qp.poll() is not None:
            raise SystemExit(f"fault: quillpost died with status {qp.returncode}")

        def settled():
            fds, rss = process_usage(qp.pid)
            return (fds, rss) if fds <= base_fds else None
        try:
            end_fds, end_rss = poll(settled, 30, "file descriptors to return to the baseline")
        except SystemExit:
            end_fds, end_rss = process_usage(qp.pid)

        accepted, altered, faults = collections.Counter(), [], collections.Counter()
        with open(events) as f:
            f.seek(events_from)
            for line in f:
                kind, _, rest = line.rstrip("\n").partition(" ")
                if kind == "A":
                    accepted[rest] += 1
                elif kind == "X":
                    altered.append(rest)
                elif kind == "F":
                    faults[rest] += 1
        run_tokens = {t for t in outcomes}
        got250 = {t for t, o in outcomes.items() if o == 250}
        ok_up = {t for t in accepted if t in run_tokens}
        mismatches = sorted(got250 ^ ok_up)
        dups = [t for t, n in accepted.items() if n > 1]
        replies = collections.Counter(str(o) if isinstance(o, int) else o.split(" [")[0] for o in outcomes.values())

        print(f"messages tried: {len(outcomes)} in {elapsed:.1f}s ({len(outcomes) / elapsed:.0f}/s), "
              f"{args.clients} clients")
        print(f"client replies: {dict(sorted(replies.items()))}")
        print(f"upstream accepted: {len(ok_up)}; client got 250: {len(got250)}")
        print(f"upstream connections by injected fault: {dict(sorted(faults.items()))}")
        print(f"faults injected: {sum(n for k, n in faults.items() if k != 'none')}")
        print(f"mismatches: {len(mismatches)} {mismatches[:10]}")
        print(f"altered messages: {len(altered)} {altered[:10]}; accepted twice: {len(dups)}")
        print(f"quillpost fds: {base_fds} before, {end_fds} after; "
              f"RSS: {base_rss} kB before, {end_rss} kB after")
        bad = mismatches or altered or dups or end_fds > base_fds or \
            end_rss > base_rss + args.rss_margin_kb or qp.poll() is not None
        if bad:
            print(f"fault: FAILED (logs in {tmp})")
            sys.exit(1)
        print("fault: OK")
    finally:
        for proc in (qp, up):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()


if __name__ == "__main__":
    main()
