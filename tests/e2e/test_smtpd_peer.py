"""quillpost-capture (built on the inbound server) against independent peers:
Python's smtplib and openssl s_client."""
import glob
import os
import smtplib
import ssl
import subprocess

from conftest import binary, free_port, make_cert, wait_for, wait_port


def start_sink(procs, tmp_path, *extra):
    port = free_port()
    crt, key = make_cert(str(tmp_path))
    store = tmp_path / "mail"
    p = procs([binary("quillpost-capture"), "-addr", f"127.0.0.1:{port}", "-dir", str(store),
               "-tls-cert", crt, "-tls-key", key, "-hostname", "capture.test", *extra], str(tmp_path))
    wait_port(port, proc=p.p)
    return p, port, store


def no_verify():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


MESSAGE = "Subject: hello\r\n\r\n.leading dot\r\nline two\r\n"


def test_smtplib_starttls_auth_and_delivery(procs, tmp_path):
    p, port, store = start_sink(procs, tmp_path)
    assert f"quillpost-capture listening on 127.0.0.1:{port}, storing in {store}" in p.stdout()
    for mech in ("PLAIN", "LOGIN"):
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
            code, _ = s.ehlo("e2e.client")
            assert code == 250 and s.has_extn("starttls")
            s.starttls(context=no_verify())
            s.ehlo("e2e.client")
            assert set(s.esmtp_features["auth"].split()) == {"LOGIN", "PLAIN"}
            s.user, s.password = "alice", "secret pass"
            code, text = s.auth(mech, s.auth_plain if mech == "PLAIN" else s.auth_login)
            assert (code, text) == (235, b"2.7.0 Authentication successful")
            refused = s.sendmail("a@example.org", ["b@example.org", "c@example.org"], MESSAGE)
            assert refused == {}
    files = wait_for(lambda: sorted(glob.glob(str(store / "*.eml"))) if len(glob.glob(str(store / "*.eml"))) == 2 else None)
    for f in files:
        data = open(f, "rb").read()
        assert data.startswith(b"Received: from e2e.client (")
        assert b"        by capture.test (quillpost-capture) with SMTP\r\n        for <b@example.org>; " in data
        assert data.endswith(MESSAGE.encode())
        assert f"stored {f} from a@example.org to [b@example.org c@example.org]" in p.stdout()


def test_implicit_tls(procs, tmp_path):
    p, port, store = start_sink(procs, tmp_path, "-implicit-tls")
    with smtplib.SMTP_SSL("127.0.0.1", port, timeout=10, context=no_verify()) as s:
        s.ehlo("tls.client")
        assert not s.has_extn("starttls")
        s.login("u", "p")
        s.sendmail("", ["x@example.org"], "Subject: t\r\n\r\nbody\r\n")
    wait_for(lambda: glob.glob(str(store / "*.eml")))


def test_openssl_s_client_starttls(procs, tmp_path):
    p, port, _ = start_sink(procs, tmp_path)
    r = subprocess.run(["openssl", "s_client", "-starttls", "smtp", "-connect", f"127.0.0.1:{port}",
                        "-brief", "-crlf", "-ign_eof"], input=b"NOOP\nQUIT\n", capture_output=True, timeout=30)
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert "CONNECTION ESTABLISHED" in out, out
    assert "221 2.0.0 capture.test quillpost-capture ESMTP Service closing transmission channel" in out, out
