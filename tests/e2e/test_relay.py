"""The relay end to end: Python's smtplib as the client, a real aiosmtpd upstream, the
built quillpost binary in between."""
import json
import os
import re
import smtplib
import ssl
import subprocess

import pytest

from conftest import (binary, bcrypt_hash, free_port, make_cert, relay_config, sanitized,
                      wait_for, wait_port)

PASSWORD = "correct horse"
MESSAGE = (b"Subject: hello\r\nFrom: a@example.com\r\n\r\n"
           b"line one\r\n.leading dot\r\nbare lf\nlast line\r\n")


def start_relay(tmp_path, procs, upstream_port, client_extra=None, server_extra=None):
    port = free_port()
    server = {
        "addr": f"127.0.0.1:{port}",
        "auth_required": True,
        "allowed_users": [None, {"username": "demo", "password_hash": bcrypt_hash(PASSWORD)}],
        "allowed_networks": ["127.0.0.0/8"],
    }
    server.update(server_extra or {})
    client = {"host": "127.0.0.1", "port": upstream_port, "username": "relay",
              "password": "upstream-secret"}
    client.update(client_extra or {})
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps({"smtp_server": server, "smtp_client": client}))
    p = procs([binary("quillpost"), "-config", str(cfg)], cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    return p, port


def send(port, user="demo", password=PASSWORD, rcpts=("b@example.com", "c@example.com"),
         sender="a@example.com", data=MESSAGE, starttls=False):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        c.ehlo("client.test")
        if starttls:
            c.starttls(context=ssl._create_unverified_context())
            c.ehlo("client.test")
        if user is not None:
            c.login(user, password)
        c.sendmail(sender, list(rcpts), data)


def log_lines(p, needle):
    return [ln for ln in p.stdout().splitlines() if needle in ln]


# A message in wire form already (CR LF lines only, no leading dot) goes upstream
# without being looked at again, in blocks: several of them, and a short tail.
CLEAN = b"Subject: clean\r\n\r\n" + b"".join(
    b"%05d " % i + b"x" * (i % 97) + b"\r\n" for i in range(3000))


@pytest.mark.parametrize("data", [MESSAGE, CLEAN], ids=["dots_and_bare_lf", "wire_form"])
@pytest.mark.parametrize("mode,client_extra", [
    ("plain", {}),
    ("starttls", {"tls": True, "insecure_skip_verify": True}),
    ("implicit", {"ssl": True, "insecure_skip_verify": True}),
])
def test_relays_unchanged_behind_trace_header(tmp_path, procs, upstream_factory, mode, client_extra,
                                              data):
    up = upstream_factory(mode=mode)
    p, port = start_relay(tmp_path, procs, up.port, client_extra)
    send(port, data=data)
    wait_for(lambda: up.messages)
    msg = up.messages[0]
    assert msg["from"] == "a@example.com"
    assert msg["to"] == ["b@example.com", "c@example.com"]
    lines = msg["data"].split(b"\r\n", 3)
    assert re.match(rb"Received: from client\.test \(\S+ \[127\.0\.0\.1\]\)$", lines[0])
    assert re.match(rb"        by \S+ \(quillpost/[0-9a-f]{7}\.\d{8}\.\d{6}\) with SMTP$", lines[1])
    assert re.match(rb"        for <b@example\.com>; \w{3}, [ \d]\d \w{3} \d{4} ", lines[2])
    # smtplib turned the bare LF into CR LF itself; everything else arrives as sent.
    assert lines[3] == data.replace(b"bare lf\n", b"bare lf\r\n")
    wait_for(lambda: log_lines(p, "RELAY OK"))
    assert log_lines(p, "[info] RELAY OK: 127.0.0.1 -> 127.0.0.1 / <a@example.com> -> "
                        "<[b@example.com c@example.com]>")


@pytest.mark.parametrize("mech", ["LOGIN", "PLAIN"])
def test_swaks_after_starttls(tmp_path, procs, upstream_factory, mech):
    """The README's first message: swaks with STARTTLS and a login, as a user types it."""
    crt, key = make_cert(str(tmp_path))
    up = upstream_factory()
    p, port = start_relay(tmp_path, procs, up.port,
                          server_extra={"tls_cert_path": crt, "tls_key_path": key})
    r = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--tls", "--auth", mech,
                        "--auth-user", "demo", "--auth-password", PASSWORD,
                        "--from", "me@example.com", "--to", "you@example.com"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "<~  235 2.7.0 Authentication successful" in r.stdout
    assert "<~  250 2.0.0 Ok: queued" in r.stdout
    wait_for(lambda: up.messages)
    assert up.messages[0]["from"] == "me@example.com"
    assert up.messages[0]["to"] == ["you@example.com"]


def test_network_refusal_after_data(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    p, port = start_relay(tmp_path, procs, up.port,
                          server_extra={"allowed_networks": ["10.0.0.0/8"]})
    with pytest.raises(smtplib.SMTPDataError) as e:
        send(port)
    assert e.value.smtp_code == 554
    assert e.value.smtp_error == b"5.7.1 <127.0.0.1>: Relay access denied"
    assert not up.messages
    wait_for(lambda: log_lines(p, "[warning] RELAY FAIL: IP 127.0.0.1 is not allowed"))


def test_credentials_and_auth_required(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    p, port = start_relay(tmp_path, procs, up.port)
    with pytest.raises(smtplib.SMTPAuthenticationError) as e:
        send(port, password="wrong")
    assert e.value.smtp_code == 535
    with pytest.raises(smtplib.SMTPAuthenticationError):
        send(port, user="Demo")
    with pytest.raises(smtplib.SMTPSenderRefused) as e:
        send(port, user=None)
    assert e.value.smtp_code == 530
    assert e.value.smtp_error == b"5.7.0 Authentication required"
    wait_for(lambda: log_lines(p, 'RELAY FAIL: User "Demo" did not match any configured users'))
    assert re.search(r'\[warning\] RELAY FAIL: User "demo" matched, but password did not match '
                     r'\(127\.0\.0\.1:\d+\)', p.stdout())
    assert not up.messages


@pytest.mark.parametrize("fault,step", [
    ("down", "SMTP dial error: "),
    ("password", "SMTP error (during auth): 535 "),
    ("rcpt", "SMTP error (during rcpt to): 550 5.1.1 No such user here"),
    ("data", "smtp.dataWrapper.Close: SMTP error (during writer close): 554 5.6.0 rejected"),
])
def test_upstream_failures_answer_451(tmp_path, procs, upstream_factory, fault, step):
    up = upstream_factory()
    port_up, extra = up.port, {}
    if fault == "down":
        port_up = free_port()
    elif fault == "password":
        extra = {"password": "not-the-password"}
    elif fault == "rcpt":
        up.refuse_rcpt = {"c@example.com"}
    elif fault == "data":
        up.data_reply = "554 5.6.0 rejected"
    p, port = start_relay(tmp_path, procs, port_up, client_extra=extra)
    with pytest.raises(smtplib.SMTPDataError) as e:
        send(port)
    assert (e.value.smtp_code, e.value.smtp_error) == (451, b"4.3.5 Unable to process mail")
    assert not up.messages
    wait_for(lambda: log_lines(p, "RELAY FAIL"))
    line = log_lines(p, "RELAY FAIL")[0]
    assert "[error] RELAY FAIL: 127.0.0.1 -> 127.0.0.1 / <a@example.com> -> " \
           "<[b@example.com c@example.com]>: " + step in line, line


def test_quit_failure_after_accepted_data_is_delivered(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    up.quit_reply = "421 4.3.0 closing anyway"
    p, port = start_relay(tmp_path, procs, up.port)
    send(port)  # 250: the upstream took the message
    assert len(up.messages) == 1
    wait_for(lambda: log_lines(p, "RELAY WARN"))
    ok, warn = log_lines(p, "RELAY OK"), log_lines(p, "RELAY WARN")
    assert len(ok) == 1 and len(warn) == 1
    assert warn[0].endswith("RELAY WARN: 127.0.0.1 -> 127.0.0.1 / <a@example.com> -> "
                            "<[b@example.com c@example.com]>: message accepted upstream, but: "
                            "smtp.dataWrapper.Close: SMTP error (during quit): "
                            "421 4.3.0 closing anyway"), warn[0]
    lines = p.stdout().splitlines()
    assert lines.index(ok[0]) < lines.index(warn[0])


def test_client_answer_does_not_wait_for_upstream_quit(tmp_path, procs, upstream_factory):
    # An upstream that sits on its answer to QUIT already has the message: the client
    # must hear 250 now, not when (or whether) the upstream ends its session.
    import threading
    up = upstream_factory()
    up.quit_hold = threading.Event()
    p, port = start_relay(tmp_path, procs, up.port)
    try:
        send(port)
        assert len(up.messages) == 1
        wait_for(lambda: up.quits_seen == 1)  # QUIT was sent and is still unanswered
        assert log_lines(p, "RELAY OK") and not log_lines(p, "RELAY WARN")
    finally:
        up.quit_hold.set()


def test_unanswered_quits_stay_bounded(tmp_path, procs, upstream_factory):
    """An upstream that takes every message but never answers QUIT: the connections left
    waiting for it are bounded (here an eighth of 512 descriptors, 64), so the relay
    does not run out of descriptors; past the bound, a client's 250 waits for its QUIT."""
    import threading
    import time
    up = upstream_factory()
    up.quit_hold = threading.Event()
    cfg, port = relay_config(tmp_path, up.port)
    p = procs(["prlimit", "--nofile=512", binary("quillpost"), "-config", str(cfg)],
              cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    answered = []

    def client():
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as c:
            for i in range(70):
                c.sendmail("a@example.com", [f"r{i}@example.com"], MESSAGE)
                answered.append(i)

    t = threading.Thread(target=client)
    t.start()
    try:
        wait_for(lambda: up.quits_seen >= 65 and len(up.messages) >= 65, timeout=60)
        time.sleep(0.5)
        assert len(answered) == 64
    finally:
        up.quit_hold.set()
        t.join(60)
    assert len(answered) == 70 and len(up.messages) == 70
    assert len(log_lines(p, "RELAY OK")) == 70 and not log_lines(p, "RELAY WARN")


def test_out_of_descriptors_names_the_cause(tmp_path, procs, upstream_factory):
    """Client sessions that take every descriptor leave none for the upstream connection:
    the message fails with 451 and the log says why, not "operation aborted"."""
    if sanitized():
        # UBSan's type checks open a pipe of their own, which fails while the process has
        # no descriptor left, and then report a false error; run this on the release build
        # (QUILLPOST_BIN_DIR=build/bin).
        pytest.skip("needs a build without sanitizers")
    import select
    import socket
    import time
    up = upstream_factory()
    cfg, port = relay_config(tmp_path, up.port)
    p = procs(["prlimit", "--nofile=40", binary("quillpost"), "-config", str(cfg)],
              cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(60)]
    try:
        greeted, end = [], time.monotonic() + 3
        while time.monotonic() < end:
            ready, _, _ = select.select([s for s in socks if s not in greeted], [], [], 0.2)
            greeted += [s for s in ready if s.recv(512).startswith(b"220")]
        assert 0 < len(greeted) < 60
        c = greeted[0]
        for cmd in (b"HELO client.test", b"MAIL FROM:<a@example.com>", b"RCPT TO:<b@example.com>",
                    b"DATA"):
            c.sendall(cmd + b"\r\n")
            assert c.recv(512)[:1] in (b"2", b"3")
        c.sendall(b"Subject: x\r\n\r\nhi\r\n.\r\n")
        assert c.recv(512) == b"451 4.3.5 Unable to process mail\r\n"
    finally:
        for s in socks:
            s.close()
    assert not up.messages
    wait_for(lambda: log_lines(p, "RELAY FAIL"))
    assert log_lines(p, "RELAY FAIL")[0].endswith(
        f"SMTP dial error: dial tcp 127.0.0.1:{up.port}: socket: too many open files")
