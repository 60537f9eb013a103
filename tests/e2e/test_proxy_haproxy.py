"""PROXY protocol end to end: a real HAProxy (send-proxy and send-proxy-v2) in front of
two quillpost instances; the client's own address, not HAProxy's, is the one the
network check, the log and the Received header see."""
import json
import smtplib
import socket

import pytest

from conftest import binary, bcrypt_hash, free_port, wait_for, wait_port

PASSWORD = "proxy pass"
MESSAGE = b"Subject: via haproxy\r\n\r\nhello\r\n"


def start_relay(tmp_path, procs, name, upstream_port, allowed):
    port = free_port()
    cfg = {
        "smtp_server": {
            "addr": f"127.0.0.1:{port}",
            "allowed_users": [{"username": "demo", "password_hash": bcrypt_hash(PASSWORD)}],
            "allowed_networks": allowed,
            "proxy_protocol": {"trusted_networks": ["127.0.0.1/32"]},
        },
        "smtp_client": {"host": "127.0.0.1", "port": upstream_port, "username": "relay",
                        "password": "upstream-secret"},
    }
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(cfg))
    p = procs([binary("quillpost"), "-config", str(path)], cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    return p, port


def start_haproxy(tmp_path, procs, backends):
    front = free_port()
    servers = "\n".join(f"  server {n} 127.0.0.1:{port} {opt} check check-send-proxy inter 1s"
                        for n, port, opt in backends)
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(f"""global
  maxconn 100
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend smtp
  bind 127.0.0.1:{front}
  default_backend relays
backend relays
  balance roundrobin
  option smtpchk
{servers}
""")
    p = procs(["haproxy", "-f", str(cfg), "-db"], cwd=str(tmp_path))
    wait_port(front, proc=p.p)
    return p, front


def send(port, source):
    with smtplib.SMTP("127.0.0.1", port, timeout=30, source_address=(source, 0)) as c:
        c.ehlo("client.test")
        c.login("demo", PASSWORD)
        c.sendmail("a@example.com", ["b@example.com"], MESSAGE)


def relay_lines(p, needle):
    return [ln for ln in p.stdout().splitlines() if needle in ln]


def test_haproxy_v1_and_v2_carry_the_client_address(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    # Only the client's own address may relay: HAProxy's 127.0.0.1 is not allowed.
    a, port_a = start_relay(tmp_path, procs, "a", up.port, ["127.0.0.5/32"])
    b, port_b = start_relay(tmp_path, procs, "b", up.port, ["127.0.0.5/32"])
    _, front = start_haproxy(tmp_path, procs,
                             [("a", port_a, "send-proxy"), ("b", port_b, "send-proxy-v2")])

    for _ in range(4):
        send(front, "127.0.0.5")
    assert len(up.messages) == 4
    for m in up.messages:
        assert b"[127.0.0.5]" in m["data"].split(b"\r\n\r\n")[0]
    # Round robin: both instances relayed, each for the client's own address.
    for p in (a, b):
        ok = relay_lines(p, "RELAY OK: ")
        assert ok and all("RELAY OK: 127.0.0.5 -> 127.0.0.1" in ln for ln in ok)

    # Another client behind the same HAProxy is refused for its own address.
    with pytest.raises(smtplib.SMTPDataError) as err:
        send(front, "127.0.0.6")
    assert err.value.smtp_code == 554
    assert b"<127.0.0.6>" in err.value.smtp_error
    assert len(up.messages) == 4


def refused_without_reply(port, source, payload, half_close):
    """Sends payload; returns (bytes received until the relay closed, our host:port)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0)) as s:
        me = "%s:%d" % s.getsockname()
        s.sendall(payload)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data, me
            data += chunk


@pytest.mark.parametrize("source,payload,reason", [
    ("127.0.0.7", b"PROXY TCP4 127.0.0.5 127.0.0.1 1000 25\r\n", "not a trusted PROXY source"),
    ("127.0.0.1", b"EHLO client.test\r\n", "malformed PROXY header: no PROXY signature"),
    ("127.0.0.1", b"PROXY TCP4 127.0.0.5 127.0.0.1 99999 25\r\n",
     "malformed PROXY header: invalid port"),
    ("127.0.0.1", b"PROXY TCP4 127.0.0.5 127.0.0.1\r\n", "malformed PROXY header"),
    # A v2 header cut short: the sender stops writing, then the relay sees the end.
    ("127.0.0.1", b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c\x7f\x00",
     "connection closed before a complete PROXY header"),
])
def test_untrusted_or_malformed_is_closed_and_logged(tmp_path, procs, upstream_factory,
                                                      source, payload, reason):
    up = upstream_factory()
    p, port = start_relay(tmp_path, procs, "r", up.port, ["127.0.0.0/8"])
    data, me = refused_without_reply(port, source, payload, payload.startswith(b"\r\n"))
    assert data == b""
    wanted = f"[warning] PROXY FAIL: Connection from {me} refused: {reason}"
    wait_for(lambda: [ln for ln in p.stdout().splitlines() if wanted in ln])
    assert up.messages == []
