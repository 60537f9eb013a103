#!/usr/bin/python3
"""quillpost benchmark driver (started by bench/run, which prepares packages and limits).

Every load row is delivered into the same upstream sink, quillpost-capture in discard
mode: it performs a real AUTH PLAIN exchange (334 challenge, 235 success) and counts
the messages it took in a stats file, so every rate is measured end to end at the sink.
Rows of one repetition run back to back, so ratios compare figures taken moments apart.
"""

import argparse
import atexit
import json
import os
import platform
import selectors
import shutil
import signal
import smtplib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
SMALL = 1024
LARGE = 1024 * 1024

procs = []  # (Popen) started here, stopped by PID at exit
postfix_dirs = []  # config dirs of the Postfix instances started here


def env_int(name, default):
    v = os.environ.get(name)
    return int(v) if v else default


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline=15.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(512)
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"bench: nothing answers on port {port}")


def start(args, log):
    p = subprocess.Popen(args, stdout=open(log, "ab"), stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    procs.append(p)
    return p


def cleanup():
    for d in postfix_dirs:
        subprocess.run(["postfix", "-c", d, "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


# ---- /proc readings ----------------------------------------------------------------

def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime is field 14, stime 15, cutime 16, cstime 17
    return {"ppid": int(fields[1]), "utime": int(fields[11]), "stime": int(fields[12]),
            "cutime": int(fields[13]), "cstime": int(fields[14])}


def vm(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def reset_hwm(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if proc_stat(d)["ppid"] == pid:
                    out.append(int(d))
            except (OSError, IndexError):
                pass
    return out


class Relay:
    """A process (or process tree, for Postfix) whose CPU and memory are accounted."""

    def __init__(self, name, port, pid_fn, tree):
        self.name, self.port, self.pid_fn, self.tree = name, port, pid_fn, tree

    def pids(self):
        root = self.pid_fn()
        return [root] + (children(root) if self.tree else [])

    def cpu_ticks(self):
        # Exited children of the Postfix master show up in its cutime/cstime; live ones
        # are added one by one, so a child that ends during a run is counted exactly once.
        root = self.pid_fn()
        s = proc_stat(root)
        total = s["utime"] + s["stime"]
        if self.tree:
            total += s["cutime"] + s["cstime"]
            for c in children(root):
                try:
                    cs = proc_stat(c)
                    total += cs["utime"] + cs["stime"]
                except OSError:
                    pass
        return total

    def reset_peak(self):
        for p in self.pids():
            reset_hwm(p)

    def peak_rss(self):
        return sum(vm(p, "VmHWM") for p in self.pids())


# ---- the pieces under test -----------------------------------------------------------

def make_cert(tmp):
    crt, key = os.path.join(tmp, "sink.crt"), os.path.join(tmp, "sink.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-keyout", key, "-out", crt],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return crt, key


def start_quillpost(bin_dir, tmp, name, sink_port, starttls):
    port = free_port()
    cfg = {
        # All load comes from one address, and the idle test holds 10,000 sessions.
        "smtp_server": {"addr": f"127.0.0.1:{port}", "hostname": "relay.bench",
                        "allowed_networks": ["127.0.0.0/8"], "max_sessions": 100000,
                        "max_sessions_per_ip": 100000},
        "smtp_client": {"host": "127.0.0.1", "port": sink_port, "tls": starttls,
                        "insecure_skip_verify": starttls, "username": "relay",
                        "password": "bench-secret"},
    }
    path = os.path.join(tmp, f"{name}.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    # The log (one line per message) goes to a file, as a service manager would keep it.
    p = start([os.path.join(bin_dir, "quillpost"), "-config", path],
              os.path.join(tmp, f"{name}.log"))
    wait_port(port)
    return Relay(name, port, lambda: p.pid, tree=False), p


POSTFIX_MASTER_CF = """\
smtp      inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def start_postfix(tmp, name, sink_port, starttls):
    """A private Postfix smarthost: its own config, queue and data dirs, loopback only,
    relaying everything from 127.0.0.0/8 to the sink with SASL PLAIN."""
    port = free_port()
    base = os.path.join(tmp, name)
    conf, queue, data = (os.path.join(base, d) for d in ("etc", "queue", "data"))
    for d in (conf, queue, data):
        os.makedirs(d, exist_ok=True)
    shutil.chown(data, "postfix")
    main_cf = f"""\
compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = {name}.bench.localdomain
mydomain = bench.localdomain
myorigin = $myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
relayhost = [127.0.0.1]:{sink_port}
smtp_sasl_auth_enable = yes
smtp_sasl_password_maps = static:relay:bench-secret
smtp_sasl_security_options = noanonymous
smtp_sasl_mechanism_filter = plain
smtp_tls_security_level = {"encrypt" if starttls else "none"}
local_transport = error:local delivery is disabled
alias_maps =
alias_database =
biff = no
maillog_file = {base}/maillog
maillog_file_prefixes = {base}
"""
    with open(os.path.join(conf, "main.cf"), "w") as f:
        f.write(main_cf)
    with open(os.path.join(conf, "master.cf"), "w") as f:
        f.write(POSTFIX_MASTER_CF.replace("smtp      inet", f"127.0.0.1:{port} inet", 1))
    subprocess.run(["postfix", "-c", conf, "set-permissions", "create-missing"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = subprocess.run(["postfix", "-c", conf, "start"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"bench: postfix {name} did not start:\n{r.stdout}{r.stderr}")
    postfix_dirs.append(conf)
    wait_port(port)
    pidfile = os.path.join(queue, "pid", "master.pid")

    def master_pid():
        with open(pidfile) as f:
            return int(f.read().strip())

    return Relay(name, port, master_pid, tree=True)


# ---- load -----------------------------------------------------------------------------

def sink_count(stats):
    for _ in range(100):
        try:
            with open(stats) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            time.sleep(0.01)
    return 0


def run_load(relay, stats, size, conc, count, timeout):
    before = sink_count(stats)
    rss_before = sum(vm(p, "VmRSS") for p in relay.pids())
    relay.reset_peak()
    cpu0 = relay.cpu_ticks()
    t0 = time.monotonic()
    src = subprocess.run(
        ["smtp-source", "-s", str(conc), "-m", str(count), "-l", str(size), "-M",
         "client.bench", "-f", "sender@client.bench", "-t", "rcpt@upstream.bench",
         f"127.0.0.1:{relay.port}"],
        capture_output=True, text=True, timeout=timeout)
    if src.returncode != 0:
        print(f"bench: smtp-source against {relay.name} failed: {src.stdout}{src.stderr}",
              file=sys.stderr)
    end = time.monotonic() + timeout
    n = sink_count(stats) - before
    while n < count and time.monotonic() < end:
        time.sleep(0.002)
        n = sink_count(stats) - before
    t1 = time.monotonic()
    cpu = (relay.cpu_ticks() - cpu0) / CLK_TCK
    peak = relay.peak_rss()
    # What one message in flight adds to the resident size, as a multiple of its size.
    in_flight = (peak - rss_before) / min(conc, count) / size
    return {"rate": n / (t1 - t0), "cpu_per_k": cpu / max(n, 1) * 1000,
            "rss": peak, "in_flight": in_flight, "delivered": n}


# ---- memory per message in flight ------------------------------------------------------

def in_flight(bin_dir, tmp, sink_port, stats, concs):
    """What one 1 MiB message in flight adds to the resident size, as a multiple of its
    size. Each figure comes from a fresh instance: quillpost keeps the buffers of large
    messages for reuse, so on an instance that has carried large messages before, a new
    one would seem to cost nothing. A round of small messages first sets up what every
    session needs (threads' heaps, TLS state), so that only the message itself counts."""
    out = {}
    for name, starttls in (("quillpost", False), ("quillpost-starttls", True)):
        for conc in concs:
            relay, p = start_quillpost(bin_dir, tmp, f"{name}-mem{conc}", sink_port, starttls)
            run_load(relay, stats, SMALL, conc, conc * 2, timeout=120)
            res = run_load(relay, stats, LARGE, conc, conc, timeout=600)
            out[(name, conc)] = res["in_flight"]
            p.terminate()
            p.wait(10)
    return out


# ---- idle sessions --------------------------------------------------------------------

def idle_sessions(relay, want):
    """Opens `want` connections that read the greeting and stay silent, then checks that
    a new client still gets a message through."""
    pid = relay.pid_fn()
    base = vm(pid, "VmRSS")
    sel = selectors.DefaultSelector()
    socks, greeted, failed = [], 0, 0
    t0 = time.monotonic()
    pending = 0
    while (len(socks) < want or pending) and time.monotonic() - t0 < 20:
        while len(socks) < want and pending < 512:
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect_ex(("127.0.0.1", relay.port))
            except OSError:
                failed += 1
                s.close()
                continue
            sel.register(s, selectors.EVENT_READ)
            socks.append(s)
            pending += 1
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            try:
                if s.recv(512).startswith(b"220"):
                    greeted += 1
            except OSError:
                failed += 1
    opened = time.monotonic() - t0
    time.sleep(0.5)  # let freed buffers settle before reading the resident size
    rss = vm(pid, "VmRSS")
    # A new client while they all sit there: one whole message relayed to the sink.
    t1 = time.monotonic()
    ok = False
    try:
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=10) as c:
            c.sendmail("late@client.bench", ["rcpt@upstream.bench"],
                       b"Subject: late\r\n\r\nstill served\r\n")
            ok = True
    except (OSError, smtplib.SMTPException) as e:
        print(f"bench: the extra client was not served: {e}", file=sys.stderr)
    late = time.monotonic() - t1
    alive = sum(1 for s in socks if s.fileno() >= 0)
    for s in socks:
        s.close()
    sel.close()
    return {"want": want, "greeted": greeted, "failed": failed, "open_s": opened,
            "rss_base": base, "rss": rss,
            "per_session": (rss - base) / max(greeted, 1), "late_ok": ok, "late_s": late,
            "alive": alive}


# ---- micro-benchmarks -----------------------------------------------------------------

def microbench(bin_dir):
    exe = os.path.join(bin_dir, "quillpost-microbench")
    if not os.path.exists(exe):
        return []
    r = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stderr, file=sys.stderr)
        return []
    return [(b["name"], b.get("bytes_per_second", 0)) for b in json.loads(r.stdout)["benchmarks"]]


# ---- report ---------------------------------------------------------------------------

def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores ({model}), Linux {platform.release()}"


def fmt_rate(vals):
    med = statistics.median(vals)
    if len(vals) == 1:
        return f"{med:,.0f}"
    return f"{med:,.0f} ({min(vals):,.0f}–{max(vals):,.0f})"


def mib(b):
    return f"{b / 1048576:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    quick = os.environ.get("BENCH_QUICK") == "1"
    n_small = env_int("BENCH_SMALL", 300 if quick else 2000)
    # Twice the highest concurrency, so that the 100-session row really holds 100
    # messages at once, and each run lasts long enough for its rate to settle: at 50, a
    # run lasted a fraction of a second, and its start and finish weighed so much that
    # the direct path read 451-697 msg/s at 10 sessions, against 927-966 with 200
    # (interleaved runs).
    n_large = env_int("BENCH_LARGE", 10 if quick else 200)
    reps = env_int("BENCH_REPS", 1 if quick else 3)
    concs = [int(c) for c in os.environ.get("BENCH_CONC", "1 10 100").split()]
    n_idle = env_int("BENCH_IDLE", 2000 if quick else 10000)
    bin_dir = os.path.join(ROOT, args.build, "bin")

    tmp = tempfile.mkdtemp(prefix="quillpost-bench-")
    os.chmod(tmp, 0o755)
    atexit.register(shutil.rmtree, tmp, True)
    atexit.register(cleanup)  # runs first: processes stop before their files go
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    load_at_start = os.getloadavg()

    crt, key = make_cert(tmp)
    sink_port = free_port()
    stats = os.path.join(tmp, "sink.count")
    start([os.path.join(bin_dir, "quillpost-capture"), "-addr", f"127.0.0.1:{sink_port}",
           "-discard", "-stats", stats, "-tls-cert", crt, "-tls-key", key,
           "-hostname", "upstream.bench"], os.path.join(tmp, "sink.log"))
    wait_port(sink_port)

    direct = Relay("limit", sink_port, lambda: procs[0].pid, tree=False)
    qp, _ = start_quillpost(bin_dir, tmp, "quillpost", sink_port, False)
    qpt, _ = start_quillpost(bin_dir, tmp, "quillpost-starttls", sink_port, True)
    pf = start_postfix(tmp, "postfix", sink_port, False)
    pft = start_postfix(tmp, "postfix-starttls", sink_port, True)
    rows = [direct, qp, qpt, pf, pft]

    results = {}  # (size, conc, name) -> list of run dicts
    t_start = time.monotonic()
    for size, count in ((SMALL, n_small), (LARGE, n_large)):
        for conc in concs:
            for rep in range(reps):
                for r in rows:
                    res = run_load(r, stats, size, conc, count, timeout=600)
                    results.setdefault((size, conc, r.name), []).append(res)
                    print(f"  {size}B c={conc} rep={rep + 1} {r.name}: {res['rate']:,.0f}/s "
                          f"({res['delivered']}/{count})", file=sys.stderr, flush=True)

    flight = in_flight(bin_dir, tmp, sink_port, stats, concs)
    # A fresh instance, so that memory freed by the load runs does not hide what the
    # idle sessions take.
    qpi, _ = start_quillpost(bin_dir, tmp, "quillpost-idle", sink_port, False)
    idle = idle_sessions(qpi, n_idle)
    micro = microbench(bin_dir)
    load_at_end = os.getloadavg()
    elapsed = time.monotonic() - t_start

    out = []
    out.append(f"Machine: {machine()}; load average {load_at_start[0]:.2f} at start, "
               f"{load_at_end[0]:.2f} at end; {elapsed:.0f} s.")
    out.append(f"Messages per run: {n_small} of 1 KiB, {n_large} of 1 MiB; {reps} runs each "
               "(median, min–max); smtp-source opens one connection per message.")
    out.append("Upstream for every row: quillpost-capture -discard (real AUTH PLAIN, 334/235), "
               "counting at the sink. Relay CPU: utime+stime (Postfix: master and all its "
               "children); peak RSS: VmHWM (Postfix: sum over its processes).")
    # Separate paragraphs when the file is pasted into Markdown.
    out[:] = [out[0], "", out[1], "", out[2]]
    out.append("")
    out.append("| size | sessions | path | msg/s end to end | vs limit | vs Postfix | "
               "relay CPU s / 1000 msg | relay peak RSS MiB |")
    out.append("|---|---:|---|---:|---:|---:|---:|---:|")
    pf_of = {"quillpost": "postfix", "quillpost-starttls": "postfix-starttls"}
    for size, label in ((SMALL, "1 KiB"), (LARGE, "1 MiB")):
        for conc in concs:
            lim = results[(size, conc, "limit")]
            for r in rows:
                runs = results[(size, conc, r.name)]
                rates = [x["rate"] for x in runs]
                vs_lim = statistics.median(x["rate"] / max(l["rate"], 1e-9)
                                           for x, l in zip(runs, lim))
                vs_pf = "—"
                if r.name in pf_of:
                    pr = results[(size, conc, pf_of[r.name])]
                    vs_pf = "{:.1f}×".format(statistics.median(
                        x["rate"] / max(p["rate"], 1e-9) for x, p in zip(runs, pr)))
                cpu = statistics.median(x["cpu_per_k"] for x in runs)
                rss = max(x["rss"] for x in runs)
                name = "limit (direct into the sink)" if r.name == "limit" else r.name
                cpu_s = f"{cpu:.2f}" if r.name != "limit" else f"({cpu:.2f} sink)"
                rss_s = mib(rss) if r.name != "limit" else f"({mib(rss)} sink)"
                out.append(f"| {label} | {conc} | {name} | {fmt_rate(rates)} | "
                           f"{vs_lim:.2f} | {vs_pf} | {cpu_s} | {rss_s} |")
    out.append("")
    flight_txt = []
    for conc in concs:
        for name in ("quillpost", "quillpost-starttls"):
            flight_txt.append(f"{name} {conc} session{'s' if conc > 1 else ''}: "
                              f"{flight[(name, conc)]:.2f}×")
    out.append("Memory per 1 MiB message in flight (on a fresh instance after a round of small "
               "messages: peak RSS over the RSS before the run, per concurrent message, as a "
               "multiple of the message size): " + "; ".join(flight_txt) + ".")
    out.append("")
    out.append(f"Idle sessions (quillpost): {idle['greeted']:,} of {idle['want']:,} greeted "
               f"in {idle['open_s']:.1f} s ({idle['failed']} failed); resident size "
               f"{mib(idle['rss_base'])} MiB before, {mib(idle['rss'])} MiB with them open: "
               f"**{idle['per_session'] / 1024:.2f} KiB per idle session**. A new client "
               f"meanwhile relayed a message in {idle['late_s'] * 1000:.0f} ms "
               f"({'served' if idle['late_ok'] else 'NOT served'}).")
    # The goals quillpost is held to, checked on this run's figures.
    def ratio(size, conc, name, other):
        return statistics.median(x["rate"] / max(o["rate"], 1e-9) for x, o in
                                 zip(results[(size, conc, name)], results[(size, conc, other)]))
    goals = []
    for conc in [c for c in concs if c >= 10]:
        v = ratio(SMALL, conc, "quillpost", "limit")
        goals.append(f"1 KiB, {conc} sessions: {v:.2f} of the limit (goal 0.60) "
                     f"{'met' if v >= 0.6 else 'MISSED'}")
    for size, label in ((SMALL, "1 KiB"), (LARGE, "1 MiB")):
        for conc in concs:
            v = ratio(size, conc, "quillpost", "postfix")
            goals.append(f"{label}, {conc} session{'s' if conc > 1 else ''}: {v:.1f}× Postfix "
                         f"(goal 4×) {'met' if v >= 4 else 'MISSED'}")
    kib = idle["per_session"] / 1024
    goals.append(f"idle session: {kib:.2f} KiB (goal 6 KiB), {idle['greeted']:,} held "
                 f"{'met' if kib <= 6 and idle['greeted'] >= idle['want'] else 'MISSED'}")
    worst = max(flight.values())
    goals.append(f"1 MiB in flight: at most {worst:.2f}× its size (goal 1.1×) "
                 f"{'met' if worst <= 1.1 else 'MISSED'}")
    out.append("")
    out.append("Goals (plain upstream): " + "; ".join(goals) + ".")
    if micro:
        out.append("")
        out.append("| micro-benchmark | throughput |")
        out.append("|---|---:|")
        for name, bps in micro:
            out.append(f"| {name} | {bps / 1e6:,.0f} MB/s |")
    table = "\n".join(out) + "\n"
    os.makedirs(os.path.join(ROOT, "bench", "results"), exist_ok=True)
    with open(os.path.join(ROOT, "bench", "results", "latest.md"), "w") as f:
        f.write(table)
    print(table)
    cleanup()
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
