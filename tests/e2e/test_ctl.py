"""quillpostctl against real peers: passwd hashes that Python's crypt verifies, and
check's diagnosis of real aiosmtpd upstreams (plain, STARTTLS, implicit TLS, a wrong
password, the wrong TLS mode for the port)."""
import json
import socket
import subprocess
import warnings

import pytest

from conftest import binary, bcrypt_hash


def ctl(*args, stdin=b""):
    return subprocess.run([binary("quillpostctl"), *args], input=stdin, capture_output=True,
                          timeout=120)


def test_passwd_reads_stdin_and_hashes_with_bcrypt():
    r = ctl("passwd", "-cost", "5", stdin=b"s3cret pass\n")
    assert r.returncode == 0, r.stderr
    h = r.stdout.decode().strip()
    assert h.startswith("$2b$05$") and len(h) == 60
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        assert crypt.crypt("s3cret pass", h) == h
        assert crypt.crypt("s3cret pas", h) != h
    assert ctl("passwd", stdin=b"x\n").stdout.decode().startswith("$2b$10$")
    # Never from the command line; no password, no hash; cost outside 4-31.
    assert ctl("passwd", "s3cret").returncode == 2
    assert ctl("passwd", stdin=b"").returncode == 1
    assert ctl("passwd", "-cost", "3", stdin=b"x\n").returncode == 2
    # bcrypt reads 72 bytes; a longer password is hashed by them, with a word about it.
    r = ctl("passwd", "-cost", "4", stdin=b"y" * 600 + b"\n")
    assert r.returncode == 0, r.stderr
    assert b"only the first 72 bytes of the password count" in r.stderr
    assert crypt.crypt("y" * 72, r.stdout.decode().strip()) == r.stdout.decode().strip()


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm", "sighup"])
def test_passwd_interrupted_at_the_prompt_gives_the_terminal_its_echo_back(how):
    import fcntl
    import os
    import pty
    import signal
    import termios
    import time
    m, s = pty.openpty()
    try:
        p = subprocess.Popen([binary("quillpostctl"), "passwd"], stdin=s, stdout=s, stderr=s,
                             start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        out, end = b"", time.monotonic() + 20
        while b"Password: " not in out and time.monotonic() < end:
            out += os.read(m, 100)
        assert not termios.tcgetattr(s)[3] & termios.ECHO
        if how == "ctrl-c":
            os.write(m, b"\x03")
        else:
            p.send_signal(signal.SIGTERM if how == "sigterm" else signal.SIGHUP)
        assert p.wait(20) < 0
        assert termios.tcgetattr(s)[3] & termios.ECHO
    finally:
        os.close(m)
        os.close(s)


def write_config(tmp_path, client, server=None):
    cfg = {"smtp_server": {"addr": "127.0.0.1:2525", "allowed_networks": ["127.0.0.0/8"],
                           "allowed_users": [{"username": "demo",
                                              "password_hash": bcrypt_hash("x")}]},
           "smtp_client": client}
    if server:
        cfg["smtp_server"].update(server)
    p = tmp_path / "config.json"
    p.write_text(json.dumps(cfg))
    return str(p)


@pytest.mark.parametrize("mode,extra,password,rc,wanted", [
    ("plain", {}, "upstream-secret", 0,
     ["ok      upstream greeting: 220 ", "ok      upstream AUTH LOGIN accepted for \"relay\"",
      "ok      upstream QUIT"]),
    ("starttls", {"tls": True, "insecure_skip_verify": True}, "upstream-secret", 0,
     ["ok      upstream TLS TLSv1.3", "(STARTTLS)", "upstream certificate [0] CN=localhost",
      "upstream AUTH"]),
    ("implicit", {"ssl": True, "insecure_skip_verify": True}, "upstream-secret", 0,
     ["(from the first byte)", "upstream certificate [0] CN=localhost", "upstream AUTH"]),
    ("plain", {}, "wrong", 1,
     ["error   upstream auth failed: 535 5.7.8",
      "hint    the upstream refused the user name or password"]),
    # Implicit TLS against a port that greets in plain text (as 587 does).
    ("starttls", {"ssl": True, "insecure_skip_verify": True}, "upstream-secret", 1,
     ["error   upstream tls failed: ", "does not speak TLS from the first byte",
      "\"tls\": true"]),
    # Plain text (then STARTTLS) against a port that expects TLS first (as 465 does).
    ("implicit", {"tls": True, "insecure_skip_verify": True}, "upstream-secret", 1,
     ["error   upstream greeting failed: ", "may expect TLS from the first byte",
      "\"ssl\": true"]),
    # Certificate checks stay on: the self-signed upstream is not trusted.
    ("implicit", {"ssl": True}, "upstream-secret", 1,
     ["error   upstream tls failed: tls: failed to verify certificate",
      "hint    the upstream's certificate is not trusted"]),
])
def test_check_probes_the_upstream(tmp_path, upstream_factory, mode, extra, password, rc,
                                   wanted):
    up = upstream_factory(mode=mode)
    client = {"host": "127.0.0.1", "port": up.port, "username": "relay", "password": password}
    client.update(extra)
    r = ctl("check", "-config", write_config(tmp_path, client), "-timeout", "2")
    out = r.stdout.decode()
    assert r.returncode == rc, out + r.stderr.decode()
    for w in wanted:
        assert w in out, out
    if any("tls failed" in w for w in wanted):
        # A handshake that did not finish is not reported as a TLS session.
        assert "ok      upstream TLS" not in out and "upstream certificate" not in out, out
    assert up.messages == []


def test_check_reports_every_problem_of_the_file(tmp_path):
    cfg = write_config(
        tmp_path, {"host": "", "username": "u"},
        server={"allowed_networks": ["10.0.0.0/8", "10.0.0.300/8", "nonsense"],
                "allowed_users": [{"username": "a", "password_hash": "$2b$10$cutshort"},
                                  {"username": "b", "password_hash": "plaintext"}],
                "tls_cert_path": str(tmp_path / "missing.crt"),
                "tls_key_path": str(tmp_path / "missing.key"),
                "proxy_protocol": {"trusted_networks": ["10.1.0.0/16"]}})
    r = ctl("check", "-config", cfg)
    out = r.stdout.decode()
    assert r.returncode == 1
    for w in ["error   Could not parse SMTP server allowed networks: invalid CIDR address: "
              "10.0.0.300/8",
              "allowed_networks[2]: invalid CIDR address: nonsense",
              "allowed_users[0] (\"a\"): bcrypt hash has",
              "allowed_users[1] (\"b\"): not a bcrypt hash",
              "missing.crt: no such file or directory",
              "smtp_client.host is missing", "smtp_client.port is missing",
              "upstream not probed: no host or port"]:
        assert w in out, out


@pytest.mark.parametrize("server,rc,want", [
    # Ports by service name are the relay's too.
    ({"addr": "127.0.0.1:submission"}, 0, None),
    ({"addr": "127.0.0.1:2525", "metrics_addr": "bogus"}, 1,
     "error   smtp_server.metrics_addr: listen tcp bogus: missing port in address"),
    ({"addr": "127.0.0.1:2525", "metrics_addr": "127.0.0.1:99999"}, 1,
     'error   smtp_server.metrics_addr: listen tcp 127.0.0.1:99999: invalid port "99999"'),
    ({"addr": "127.0.0.1:nosuchservice"}, 1,
     "error   smtp_server.addr: listen tcp 127.0.0.1:nosuchservice: lookup port nosuchservice: "
     "service not found"),
    ({"addr": ":2525", "metrics_addr": "127.0.0.1:2525"}, 1,
     'error   smtp_server.metrics_addr "127.0.0.1:2525" and addr ":2525" share a port: '
     "the relay cannot listen on both"),
    ({"addr": "127.0.0.1:2525", "metrics_addr": "127.0.0.2:2525"}, 0, None),
    ({"addr": "0.0.0.0:2525", "metrics_addr": "[::1]:2525"}, 0, None),
    ({"addr": "127.0.0.1:0", "metrics_addr": "127.0.0.1:0"}, 0, None),
    ({"addr": "127.0.0.1:0002525"}, 0, None),
    ({"addr": "127.0.0.1:2525", "proxy_protocol": {}}, 0,
     "warning smtp_server.proxy_protocol has no trusted_networks: every connection is "
     "refused"),
])
def test_check_listening_addresses(tmp_path, server, rc, want):
    cfg = write_config(tmp_path, {"host": "127.0.0.1", "port": 2526, "username": "relay",
                                  "password": "x"}, server=server)
    r = ctl("check", "-config", cfg, "-probe=false")
    out = r.stdout.decode()
    assert r.returncode == rc, out
    if want:
        assert want in out, out


@pytest.mark.parametrize("server,want,unwanted", [
    ({"allowed_networks": ["10.0.0.0/8", "0.0.0.0/0"]},
     'warning smtp_server.allowed_networks[1] "0.0.0.0/0" admits every address and '
     "auth_required is not set: anyone who reaches the port can relay",
     None),
    ({}, "warning smtp_server: allowed_users is set but auth_required is not: clients in "
         "allowed_networks may send without logging in", "admits every address"),
    ({"allowed_networks": ["::/0"], "auth_required": True}, None, "auth_required is not"),
])
def test_check_warns_of_relaying_without_login(tmp_path, server, want, unwanted):
    # Legal settings, so only warnings: but a relay open to everyone is seldom meant.
    cfg = write_config(tmp_path, {"host": "127.0.0.1", "port": 2526, "username": "relay",
                                  "password": "x"}, server=server)
    r = ctl("check", "-config", cfg, "-probe=false")
    out = r.stdout.decode()
    assert r.returncode == 0, out
    if want:
        assert want in out, out
    if unwanted:
        assert unwanted not in out, out


def test_check_binds_the_listening_addresses_as_the_start_would(tmp_path):
    client = {"host": "127.0.0.1", "port": 2526, "username": "relay", "password": "x"}
    # An address of no interface here cannot be listened on: the start would fail.
    r = ctl("check", "-config", write_config(tmp_path, client, server={
        "addr": "192.0.2.1:2525"}), "-probe=false")
    assert r.returncode == 1
    assert ("error   smtp_server.addr: listen tcp 192.0.2.1:2525: bind: cannot assign "
            "requested address") in r.stdout.decode()
    # A port in use is most often the running relay's own: a warning.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        addr = f"127.0.0.1:{s.getsockname()[1]}"
        r = ctl("check", "-config", write_config(tmp_path, client, server={"addr": addr}),
                "-probe=false")
    assert r.returncode == 0, r.stdout.decode()
    assert (f"warning smtp_server.addr: listen tcp {addr}: bind: address already in use "
            "(a running relay holds it") in r.stdout.decode()
    # "-probe false" would stop the options at "false" and probe after all.
    r = ctl("check", "-config", write_config(tmp_path, client), "-probe", "false")
    assert r.returncode == 2
    assert b'unexpected argument "false"' in r.stderr


def test_check_of_a_missing_file_says_only_that(tmp_path):
    r = ctl("check", "-config", str(tmp_path / "missing.json"))
    out = r.stdout.decode()
    assert r.returncode == 1
    assert [ln for ln in out.splitlines() if ln.startswith("error")] == [
        f"error   Could not open configuration file for reading: open {tmp_path}/missing.json: "
        "no such file or directory"], out


def test_check_names_keys_the_relay_ignores(tmp_path):
    # A misspelt key is skipped like any unknown one, and so is a null user; check says
    # so, with the likely intended key, and a file that still loads passes.
    cfg = write_config(tmp_path, {"host": "127.0.0.1", "port": 2526, "usr": "relay",
                                  "tls": True},
                       server={"allowed_network": ["10.0.0.0/8"], "comment": "spare",
                               "allowed_users": [None]})
    r = ctl("check", "-config", cfg, "-probe=false")
    out = r.stdout.decode()
    assert r.returncode == 0, out
    for w in ["warning unknown key smtp_server.allowed_network is ignored "
              "(did you mean allowed_networks?)",
              "warning unknown key smtp_server.comment is ignored\n",
              "warning unknown key smtp_client.usr is ignored",
              "warning smtp_server.allowed_users[0] is null: ignored"]:
        assert w in out, out
