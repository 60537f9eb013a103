"""The inbound TLS offer as an independent scanner sees it over STARTTLS, and plain text
sent behind STARTTLS before the handshake, which must never be taken as commands."""
import re
import socket
import ssl
import subprocess

import pytest



def test_sslscan_sees_only_the_configured_offer(tls_server):
    port, kind = tls_server
    out = subprocess.run(["sslscan", "--no-colour", "--starttls-smtp", f"127.0.0.1:{port}"],
                         capture_output=True, text=True, timeout=240).stdout
    for old in ("SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1"):
        assert not re.search(rf"^{re.escape(old)}\s+enabled", out, re.M), out
    assert re.search(r"^TLSv1\.2\s+enabled", out, re.M), out
    suites = re.findall(r"^(Preferred|Accepted)\s+TLSv1\.2\s+\d+ bits\s+(\S+)", out, re.M)
    assert suites == [("Preferred", f"ECDHE-{kind}-AES128-GCM-SHA256"),
                      ("Accepted", f"ECDHE-{kind}-AES256-GCM-SHA384"),
                      ("Accepted", f"ECDHE-{kind}-CHACHA20-POLY1305")], out
    groups = set(re.findall(r"^TLSv1\.[23]\s+\d+ bits\s+(\S+)", out.split("Key Exchange Group")[1], re.M))
    assert groups == {"secp256r1", "x25519"}, out


# Short, and longer than what a silent session first reads of its next command.
@pytest.mark.parametrize("padding", [0, 40])
def test_plain_text_behind_starttls_is_never_executed(tls_server, padding):
    port, _ = tls_server
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        def line():
            b = b""
            while not b.endswith(b"\r\n"):
                c = s.recv(1)
                assert c, b
                b += c
            return b

        def reply():
            while True:
                ln = line()
                if ln[3:4] != b"-":
                    return ln
        reply()
        s.sendall(b"EHLO c\r\n")
        reply()
        # An attacker on the path appends a command to the client's STARTTLS.
        s.sendall(b"STARTTLS\r\nMAIL FROM:<injected@evil>\r\n" + b"NOOP\r\n" * padding)
        assert reply().startswith(b"220 ")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        t = ctx.wrap_socket(s)
        f = t.makefile("rwb")
        f.write(b"EHLO c\r\nRCPT TO:<b@x>\r\n")
        f.flush()
        while (ln := f.readline())[3:4] == b"-":
            pass
        assert ln.startswith(b"250 "), ln
        # No sender was taken from the plain text: RCPT still needs MAIL.
        assert f.readline().startswith(b"503 "), "a command sent before the handshake ran"
