"""Metrics and health endpoints of the built relay, scraped with urllib while Python's
smtplib relays through it to a real aiosmtpd upstream."""
import json
import re
import smtplib
import socket
import urllib.error
import urllib.request

import pytest

from conftest import binary, free_port, wait_for
from test_relay import send, start_relay

SAMPLE = re.compile(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$")


def get(port, path):
    """(status, body) of a GET; error statuses are answers too."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=15) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def scrape(port):
    status, body = get(port, "/metrics")
    assert status == 200
    samples = {}
    for line in body.splitlines():
        if line.startswith("#") or not line:
            continue
        m = SAMPLE.match(line)
        assert m, line
        samples[m.group(1)] = float(m.group(2))
    return samples


def relay_with_metrics(tmp_path, procs, upstream_port, **server_extra):
    mport = free_port()
    server_extra["metrics_addr"] = f"127.0.0.1:{mport}"
    p, port = start_relay(tmp_path, procs, upstream_port, server_extra=server_extra)
    wait_for(lambda: get(mport, "/readyz") == (200, "ok"))
    return p, port, mport


def test_outcomes_are_counted(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    p, port, mport = relay_with_metrics(tmp_path, procs, up.port)
    before = scrape(mport)
    # Every series is there from the start, at zero.
    for key in ['quillpost_messages_total{outcome="relayed"}',
                'quillpost_messages_total{outcome="refused"}',
                'quillpost_messages_total{outcome="failed"}',
                'quillpost_refused_total{reason="network"}',
                'quillpost_refused_total{reason="auth"}',
                'quillpost_auth_total{result="ok"}', 'quillpost_auth_total{result="fail"}',
                'quillpost_upstream_failures_total{step="rcpt"}',
                'quillpost_upstream_failures_total{step="writer_close"}',
                'quillpost_upstream_failures_total{step="quit"}',
                "quillpost_relay_duration_seconds_count",
                "quillpost_message_size_bytes_count"]:
        assert before[key] == 0, key

    send(port)  # relayed
    up.refuse_rcpt = {"nobody@example.com"}
    with pytest.raises(smtplib.SMTPDataError):  # the upstream refused at RCPT: 451
        send(port, rcpts=["nobody@example.com"])
    up.refuse_rcpt = set()
    up.data_reply = "554 5.6.0 Rejected"
    with pytest.raises(smtplib.SMTPDataError):
        send(port)
    up.data_reply = None
    up.quit_reply = "500 5.5.1 Not now"
    send(port)  # taken upstream: relayed, only the QUIT failed
    # The relay answers its client before the upstream's QUIT is through.
    wait_for(lambda: scrape(mport)['quillpost_upstream_failures_total{step="quit"}'] == 1)
    up.quit_reply = None
    with pytest.raises(smtplib.SMTPAuthenticationError):
        send(port, password="wrong")
    with pytest.raises(smtplib.SMTPSenderRefused):  # MAIL without the required AUTH
        send(port, user=None)

    wait_for(lambda: scrape(mport)["quillpost_sessions_open"] == 0)
    s = scrape(mport)
    assert s['quillpost_messages_total{outcome="relayed"}'] == 2
    assert s['quillpost_messages_total{outcome="failed"}'] == 2
    assert s['quillpost_messages_total{outcome="refused"}'] == 1
    assert s['quillpost_refused_total{reason="auth"}'] == 1
    assert s['quillpost_refused_total{reason="network"}'] == 0
    assert s['quillpost_upstream_failures_total{step="rcpt"}'] == 1
    assert s['quillpost_upstream_failures_total{step="writer_close"}'] == 1
    assert s['quillpost_upstream_failures_total{step="quit"}'] == 1
    assert s['quillpost_upstream_failures_total{step="dial"}'] == 0
    assert s['quillpost_auth_total{result="ok"}'] == 4
    # smtplib tries each mechanism offered (PLAIN, LOGIN) before it gives up.
    assert s['quillpost_auth_total{result="fail"}'] == 2
    # Six sessions of ours; the start-up check's connection counts as one too.
    assert s["quillpost_sessions_total"] - before["quillpost_sessions_total"] == 6
    # Four deliveries went upstream, each timed and sized.
    assert s["quillpost_relay_duration_seconds_count"] == 4
    assert s['quillpost_relay_duration_seconds_bucket{le="+Inf"}'] == 4
    # Every documented bucket is there, not only +Inf.
    assert s['quillpost_relay_duration_seconds_bucket{le="300"}'] == 4
    assert 'quillpost_relay_duration_seconds_bucket{le="0.05"}' in s
    assert s['quillpost_message_size_bytes_bucket{le="67108864"}'] == 4
    assert s['quillpost_message_size_bytes_bucket{le="1024"}'] == 4  # all small
    assert s["quillpost_message_size_bytes_count"] == 4
    assert s["quillpost_message_size_bytes_sum"] > 4 * 60
    assert len(up.messages) == 2


def test_network_refusal_and_unreachable_upstream(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    dead = free_port()  # nothing listens here
    p, port, mport = relay_with_metrics(tmp_path, procs, up.port,
                                        allowed_networks=["10.0.0.0/8"])
    with pytest.raises(smtplib.SMTPDataError) as e:
        send(port)
    assert e.value.smtp_code == 554
    s = scrape(mport)
    assert s['quillpost_refused_total{reason="network"}'] == 1
    assert s['quillpost_messages_total{outcome="refused"}'] == 1
    assert s["quillpost_relay_duration_seconds_count"] == 0

    (tmp_path / "dead").mkdir()
    p2, port2, mport2 = relay_with_metrics(tmp_path / "dead", procs, dead)
    with pytest.raises(smtplib.SMTPDataError):
        send(port2)
    s = scrape(mport2)
    assert s['quillpost_upstream_failures_total{step="dial"}'] == 1
    assert s['quillpost_messages_total{outcome="failed"}'] == 1
    status, body = get(mport2, "/readyz?upstream=1")
    assert status == 503 and body.startswith("not ready: upstream: "), body
    assert get(mport2, "/readyz") == (200, "ok")  # without the probe: the listener alone


def test_health_endpoints(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    p, port, mport = relay_with_metrics(tmp_path, procs, up.port)
    assert get(mport, "/livez") == (200, "ok")
    assert get(mport, "/readyz?upstream=1") == (200, "ok")
    assert get(mport, "/nothing")[0] == 404
    req = urllib.request.Request(f"http://127.0.0.1:{mport}/metrics", data=b"x", method="POST")
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req, timeout=15)
    assert e.value.code == 405 and e.value.headers["Allow"] == "GET"

    # A request head beyond the bound is answered 431 and the connection closed.
    with socket.create_connection(("127.0.0.1", mport), timeout=15) as c:
        c.sendall(b"GET /metrics HTTP/1.1\r\nX-Filler: " + b"a" * 20000 + b"\r\n\r\n")
        got = b""
        while chunk := c.recv(4096):
            got += chunk
    assert got.startswith(b"HTTP/1.1 431 ")
    assert b"\r\nConnection: close\r\n" in got
    # The relay still serves mail after all of it.
    assert get(mport, "/livez") == (200, "ok")


@pytest.mark.parametrize("busy", ["metrics", "smtp", "both on one port"])
def test_busy_address_stops_the_start(tmp_path, procs, busy):
    """Whichever port cannot be had, the line after the start line names it, and nothing
    is served."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        tport = taken.getsockname()[1]
        sport = mport = free_port()
        if busy == "metrics":
            mport = tport
        elif busy == "smtp":
            sport = tport
        cfg = tmp_path / "config.json"
        cfg.write_text(json.dumps({"smtp_server": {"addr": f"127.0.0.1:{sport}",
                                                   "metrics_addr": f"127.0.0.1:{mport}"}}))
        p = procs([binary("quillpost"), "-config", str(cfg)], cwd=str(tmp_path))
        assert p.p.wait(30) == 0
    out = p.stdout().splitlines()
    assert len(out) == 2 and "[info] starting quillpost " in out[0]
    why = f"listen tcp 127.0.0.1:{tport if busy != 'both on one port' else mport}: bind: " \
          "address already in use"
    if busy == "smtp":
        assert out[1].endswith("[error] " + why)
    else:
        assert out[1].endswith("[error] Could not serve metrics: " + why)
