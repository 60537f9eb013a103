"""The fail2ban filter in contrib/ against the relay's own refusal lines: fail2ban-regex
must find each one and take the client's address from it, and nothing else."""
import os
import smtplib
import subprocess

import pytest

from conftest import wait_for
from test_relay import PASSWORD, send, start_relay

FILTER = os.path.join(os.path.dirname(__file__), "..", "..", "contrib", "fail2ban", "filter.d",
                      "quillpost.conf")


def banned_hosts(log_text, tmp_path):
    path = tmp_path / "quillpost.log"
    path.write_text(log_text)
    r = subprocess.run(["fail2ban-regex", "-o", "ip", str(path), FILTER], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def test_filter_matches_the_relays_refusals(tmp_path, procs, upstream_factory):
    up = upstream_factory()
    p, port = start_relay(tmp_path, procs, up.port,
                          server_extra={"allowed_networks": ["10.0.0.0/8"]})
    for user, password in [("demo", "wrong"), ('nobody" (192.0.2.9:1)', PASSWORD)]:
        with pytest.raises(smtplib.SMTPAuthenticationError):
            send(port, user=user, password=password)
    with pytest.raises(smtplib.SMTPDataError):
        send(port)  # right login, but 127.0.0.1 is outside allowed_networks
    wait_for(lambda: "is not allowed" in p.stdout())
    out = p.stdout()
    assert "RELAY FAIL: User" in out
    # Every refusal (smtplib tries two mechanisms per login) names the client
    # 127.0.0.1; the start line is not matched, and a user name cannot smuggle in
    # another address.
    refusals = [ln for ln in out.splitlines() if "RELAY FAIL: " in ln]
    assert len(refusals) >= 3
    assert banned_hosts(out, tmp_path) == ["127.0.0.1"] * len(refusals)

    # IPv6 clients are written in brackets with their port.
    v6 = ('[2026-12-15T14:06:02+01:00][warning] RELAY FAIL: User "x" matched, but password '
          'did not match ([2001:db8::7]:40112)\n'
          '[2026-12-15T14:06:03+01:00][warning] RELAY FAIL: User "y" did not match any '
          'configured users ([2001:db8::8]:40113)\n'
          '[2026-12-15T14:06:04+01:00][warning] RELAY FAIL: IP 2001:db8::9 is not allowed\n'
          '[2026-12-15T14:06:05+01:00][info] RELAY OK: 2001:db8::9 -> up / <a@b> -> <[c@d]>\n')
    assert banned_hosts(v6, tmp_path) == ["2001:db8::7", "2001:db8::8", "2001:db8::9"]
