"""The TLS settings offered on STARTTLS: TLS 1.2 at least, the server's order of the
TLS 1.2 suites, the two key exchange groups P-256 and X25519 only."""
import re
import smtplib
import ssl
import subprocess

import pytest


pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def client_ctx(lo, hi, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version, ctx.maximum_version = lo, hi
    ctx.set_ciphers(ciphers or "DEFAULT:@SECLEVEL=0")
    return ctx


def starttls(port, ctx):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        c.ehlo("client.test")
        assert c.has_extn("starttls")
        c.starttls(context=ctx)
        c.ehlo("client.test")
        return c.sock.version(), c.sock.cipher()[0]


def test_old_versions_refused(tls_server):
    port, _ = tls_server
    for v in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
        with pytest.raises(ssl.SSLError, match="(?i)protocol version|no protocols"):
            starttls(port, client_ctx(v, v))
    # The refused handshakes cost the server nothing: the next client gets TLS 1.3.
    assert starttls(port, client_ctx(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.MAXIMUM_SUPPORTED))[0] \
        == "TLSv1.3"


def test_tls12_server_order_decides(tls_server):
    port, kind = tls_server
    # The client prefers ChaCha20 and AES-256; the server's order puts AES-128-GCM first.
    offer = ":".join(f"ECDHE-{kind}-{s}" for s in
                     ("CHACHA20-POLY1305", "AES256-GCM-SHA384", "AES128-GCM-SHA256"))
    got = starttls(port, client_ctx(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2, offer))
    assert got == ("TLSv1.2", f"ECDHE-{kind}-AES128-GCM-SHA256")
    # Suites outside the list are not taken.
    with pytest.raises((ssl.SSLError, OSError, smtplib.SMTPException)):
        starttls(port, client_ctx(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2,
                                  f"ECDHE-{kind}-AES128-SHA256:AES128-GCM-SHA256"))


def s_client(port, *args):
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                        "-starttls", "smtp", *args], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    return p.stdout.decode(errors="replace")


def test_groups(tls_server):
    port, _ = tls_server
    out = s_client(port, "-tls1_2", "-groups", "X25519:P-256")
    assert re.search(r"Server Temp Key: ECDH, prime256v1, 256 bits", out), out
    out = s_client(port, "-tls1_3", "-groups", "X25519")
    assert re.search(r"Server Temp Key: X25519", out), out
    out = s_client(port, "-tls1_2", "-groups", "P-384")
    assert "Server Temp Key" not in out


def test_dropped_tls_stream_in_data_ends_the_session(tls_server):
    # A client that goes away in the middle of the data without a TLS close_notify has
    # ended the stream: it gets the 451 and the session ends at once, not after the 30 s
    # command timeout with an extra 421.
    import socket
    port, _ = tls_server
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        f = raw.makefile("rb")
        assert f.readline().startswith(b"220 ")
        raw.sendall(b"STARTTLS\r\n")
        assert f.readline() == b"220 2.0.0 Ready to start TLS\r\n"
        t = client_ctx(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.MAXIMUM_SUPPORTED).wrap_socket(raw)
        t.settimeout(10)
        tf = t.makefile("rb")
        t.sendall(b"EHLO x\r\n")
        while not tf.readline().startswith(b"250 "):
            pass
        t.sendall(b"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n")
        assert [tf.readline() for _ in range(3)] == [
            b"250 2.1.0 Ok\r\n", b"250 2.1.5 Ok\r\n",
            b"354 Start mail input; end with <CR><LF>.<CR><LF>\r\n"]
        t.sendall(b"partial\r\n")
        with socket.fromfd(t.fileno(), socket.AF_INET, socket.SOCK_STREAM) as dup:
            dup.shutdown(socket.SHUT_WR)
        assert tf.read() == b"451 4.3.0 Requested action aborted: local error in processing\r\n"
        t.close()
    finally:
        raw.close()
