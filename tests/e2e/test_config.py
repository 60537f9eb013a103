"""Loading the configuration file and wiring the server, through the built binary:
load failures end the run with status 0 before anything listens, a TLS key pair that
does not load ends it with status 1, and the server announces the configured names."""
import json
import os
import re
import socket
import subprocess

import pytest

from conftest import binary, free_port, make_cert, wait_for, wait_port

LINE = re.compile(r"^\[[^]]+\]\[(\w+)\] (.*)$")


def run(cfg_path, cwd, timeout=60):
    p = subprocess.run([binary("quillpost"), "-config", str(cfg_path)], cwd=cwd,
                       capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, parse(p.stdout.decode()), p.stderr.decode()


def parse(out):
    return [LINE.match(ln).groups() for ln in out.splitlines()]


def write(tmp_path, doc, name="q.json"):
    f = tmp_path / name
    f.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return f


@pytest.mark.parametrize("doc,msg", [
    ("", r"Could not decode configuration: parse error at line 1, column 1: .*"),
    ('{"smtp_server": {', r"Could not decode configuration: parse error .*"),
    ('{"smtp_client": {"port": "587"}}',
     r"Could not decode configuration: smtp_client\.port: expected a whole number from 0 to 65535"),
    ('{"smtp_server": {"allowed_networks": ["192.0.2.0/24", "10.0.0.1"]}}',
     r"Could not parse SMTP server allowed networks: invalid CIDR address: 10\.0\.0\.1"),
])
def test_load_failure_ends_with_status_0(tmp_path, doc, msg):
    rc, out, err = run(write(tmp_path, doc), tmp_path)
    assert rc == 0 and err == ""
    assert len(out) == 1 and out[0][0] == "error"
    assert re.fullmatch(msg, out[0][1]), out[0][1]


def test_directory_fails_at_decoding(tmp_path):
    rc, out, _ = run(tmp_path, tmp_path)
    assert rc == 0
    assert out == [("error", f"Could not decode configuration: read {tmp_path}: is a directory")]


def test_mismatched_key_pair_ends_with_status_1(tmp_path):
    crt, _ = make_cert(str(tmp_path), name="a")
    _, key = make_cert(str(tmp_path), name="b")
    rc, out, _ = run(write(tmp_path, {"smtp_server": {
        "addr": f"127.0.0.1:{free_port()}", "tls_cert_path": crt, "tls_key_path": key}}), tmp_path)
    assert rc == 1
    assert len(out) == 1 and out[0][0] == "error"
    assert out[0][1].startswith("Unable to load X.509 keypair for TLS: ")
    assert "key values mismatch" in out[0][1]

    # A key of another type is named as a mismatch too, not as a missing certificate.
    ec = tmp_path / "ec.key"
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", ec], check=True, capture_output=True)
    rc, out, _ = run(write(tmp_path, {"smtp_server": {
        "addr": f"127.0.0.1:{free_port()}", "tls_cert_path": crt, "tls_key_path": str(ec)}}),
        tmp_path)
    assert rc == 1
    assert len(out) == 1 and out[0][0] == "error"
    assert out[0][1].startswith(f"Unable to load X.509 keypair for TLS: {ec}: ")
    assert re.search(r"different key types|key type mismatch", out[0][1]), out[0][1]


def test_nul_in_a_key_pair_path_names_no_file(tmp_path):
    # The part before the NUL names a good certificate, which must not be loaded instead.
    crt, key = make_cert(str(tmp_path))
    rc, out, _ = run(write(tmp_path, {"smtp_server": {
        "addr": f"127.0.0.1:{free_port()}", "tls_cert_path": crt + "\0junk",
        "tls_key_path": key}}), tmp_path)
    assert rc == 1
    assert out == [("error", f"Unable to load X.509 keypair for TLS: open {crt}\0junk: "
                             "invalid argument")]


def test_encrypted_key_fails_without_asking_for_a_passphrase(tmp_path):
    key, crt = tmp_path / "enc.key", tmp_path / "enc.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-passout", "pass:secret",
                    "-keyout", key, "-out", crt, "-subj", "/CN=localhost", "-days", "2"],
                   check=True, capture_output=True)
    cfg = write(tmp_path, {"smtp_server": {
        "addr": f"127.0.0.1:{free_port()}", "tls_cert_path": str(crt), "tls_key_path": str(key)}})
    # The passphrase waiting on standard input must not be read.
    p = subprocess.run([binary("quillpost"), "-config", str(cfg)], cwd=tmp_path,
                       input=b"secret\n", capture_output=True, timeout=20)
    out = parse(p.stdout.decode())
    assert (p.returncode, p.stderr) == (1, b"")
    assert len(out) == 1 and out[0][0] == "error"
    assert out[0][1].startswith(f"Unable to load X.509 keypair for TLS: {key}: ")
    assert "protected by a passphrase" in out[0][1], out[0][1]


def test_busy_port_logs_start_line_then_error(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        addr = f"127.0.0.1:{s.getsockname()[1]}"
        rc, out, _ = run(write(tmp_path, {"smtp_server": {"addr": addr}}), tmp_path)
    assert rc == 0
    assert len(out) == 2
    assert out[0][0] == "info"
    assert re.fullmatch(rf"starting quillpost \S+/\S+ version \S+ at {addr}\.\.\.", out[0][1])
    assert out[1][0] == "error" and out[1][1]


def greet(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        f = c.makefile("rb")
        banner = f.readline().decode()
        c.sendall(b"EHLO client.test\r\n")
        ehlo = []
        while True:
            ln = f.readline().decode()
            ehlo.append(ln.rstrip("\r\n"))
            if ln[3:4] != "-":
                break
        c.sendall(b"QUIT\r\n")
        f.readline()
        return banner, ehlo


@pytest.mark.parametrize("hostname", [None, "relay.example.test"])
def test_server_announces_names_and_no_tls_with_one_path(tmp_path, procs, hostname):
    port = free_port()
    crt, _ = make_cert(str(tmp_path))
    server = {"addr": f"127.0.0.1:{port}", "tls_cert_path": crt, "unknown_key": 1}
    if hostname:
        server["hostname"] = hostname
    p = procs([binary("quillpost"), "-config", str(write(tmp_path, {"Smtp_Server": server}))],
              cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    banner, ehlo = greet(port)
    name = hostname or socket.gethostname() or "localhost"
    assert re.fullmatch(rf"220 {re.escape(name)} quillpost/[0-9a-f]{{7}}\.\d{{8}}\.\d{{6}} "
                        r"ESMTP Service ready\r\n", banner), banner
    assert ehlo[0].startswith(f"250-{name}")
    assert not any("STARTTLS" in ln for ln in ehlo)
    assert any(re.fullmatch(r"250.AUTH (LOGIN PLAIN|PLAIN LOGIN)", ln) for ln in ehlo), ehlo
    start = [ln for ln in parse(p.stdout()) if ln[1].startswith("starting quillpost")]
    assert start and start[0][1].endswith(f" at 127.0.0.1:{port}...")


def test_debug_turns_on_protocol_trace(tmp_path, procs):
    port = free_port()
    cfg = write(tmp_path, {"smtp_server": {"addr": f"127.0.0.1:{port}"}})
    p = procs([binary("quillpost"), "-debug", "-config", str(cfg)], cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    greet(port)
    wait_for(lambda: "EHLO client.test" in p.stderr())
    assert "EHLO client.test" not in p.stdout()


def test_long_trace_lines_of_concurrent_sessions_stay_whole(tmp_path):
    # Trace lines longer than a pipe's atomic write, from sessions on different threads,
    # read by a slow consumer: every line must still come out whole.
    import threading
    import time
    port = free_port()
    cfg = write(tmp_path, {"smtp_server": {"addr": f"127.0.0.1:{port}"}})
    p = subprocess.Popen([binary("quillpost"), "-debug", "-config", str(cfg)], cwd=tmp_path,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    chunks = []

    def drain():
        while True:
            b = p.stderr.read1(4096)
            if not b:
                return
            chunks.append(b)
            time.sleep(0.005)

    reader = threading.Thread(target=drain)
    reader.start()

    def client(letter):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            f = s.makefile("rb")
            f.readline()
            for _ in range(8):
                s.sendall(b"HELO " + letter * 12000 + b"\r\n")
                f.readline()
            s.sendall(b"QUIT\r\n")
            f.readline()

    try:
        wait_port(port, proc=p)
        clients = [threading.Thread(target=client, args=(bytes([c]),)) for c in b"abcdef"]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        wait_for(lambda: b"".join(chunks).count(b" QUIT\n") == 6)
    finally:
        p.terminate()
        p.wait(10)
        reader.join()
    shape = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 (READ|WROTE) "
                       rb"(HELO |250 \S+ greets )?(.*)")
    trace = b"".join(chunks).split(b"\n")[:-1]
    assert len(trace) >= 6 * 18
    for ln in trace:
        m = shape.fullmatch(ln)
        assert m, ln[:80]
        if m.group(2):
            assert len(set(m.group(3))) == 1 and len(m.group(3)) == 12000, ln[:80]
