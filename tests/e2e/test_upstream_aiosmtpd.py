"""The upstream client against a real, independent SMTP server (aiosmtpd): every
opening (plain, STARTTLS, implicit TLS) with AUTH LOGIN and PLAIN, through the
test driver qp-smtp-driver, which makes one delivery and prints OK or the error."""
import os
import subprocess

import pytest

from conftest import binary

MESSAGE = (b"From: a@example.org\r\nTo: b@example.net\r\nSubject: e2e\r\n\r\n"
           b"first line\n.leading dot\r\nlast line without newline")


def deliver(tmp_path, upstream, *flags, user="relay", password="upstream-secret"):
    msg = tmp_path / "message.eml"
    msg.write_bytes(MESSAGE)
    args = [binary("qp-smtp-driver"), "--host", "127.0.0.1", "--port", str(upstream.port),
            "--user", user, "--pass", password, "--from", "a@example.org",
            "--to", "b@example.net", "--to", "c@example.net", "--message", str(msg), *flags]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1")
    return subprocess.run(args, capture_output=True, timeout=60, env=env)


@pytest.mark.parametrize("mode,flags", [
    ("plain", []),
    ("starttls", ["--starttls", "--insecure"]),
    ("implicit", ["--ssl", "--insecure"]),
])
@pytest.mark.parametrize("mechanism", ["LOGIN", "PLAIN"])
def test_delivery(tmp_path, upstream_factory, mode, flags, mechanism):
    up = upstream_factory(mode=mode, mechanisms=(mechanism,))
    r = deliver(tmp_path, up, *flags)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == b"OK\n"
    assert up.logins == [(mechanism, "relay", True)]
    assert len(up.messages) == 1
    m = up.messages[0]
    assert m["from"] == "a@example.org"
    assert m["to"] == ["b@example.net", "c@example.net"]
    # The server undid the dot-stuffing; bare line feeds arrived as CR LF.
    assert m["data"].rstrip(b"\r\n") == MESSAGE.replace(b"line\n", b"line\r\n")
    stderr = r.stderr.decode()
    assert f'smtp.MultiAuth.Start: Authenticating using mechanism "{mechanism}"' in stderr
    assert "upstream-secret" not in stderr


def test_trusted_certificate_verifies(tmp_path, upstream_factory):
    up = upstream_factory(mode="implicit", mechanisms=("PLAIN",))
    r = deliver(tmp_path, up, "--ssl", "--cafile", up.cert)
    assert r.returncode == 0, r.stdout + r.stderr


def test_untrusted_certificate_fails(tmp_path, upstream_factory):
    up = upstream_factory(mode="starttls", mechanisms=("PLAIN",))
    r = deliver(tmp_path, up, "--starttls")
    assert r.returncode == 1
    assert r.stdout.startswith(b"SMTP error (during STARTTLS): tls: failed to verify certificate: ")
    assert up.messages == []


def test_wrong_password(tmp_path, upstream_factory):
    up = upstream_factory(mode="plain", mechanisms=("PLAIN",))
    r = deliver(tmp_path, up, password="wrong")
    assert r.returncode == 1
    assert r.stdout == b"SMTP error (during auth): 535 5.7.8 Authentication credentials invalid\n"
    assert up.messages == []
