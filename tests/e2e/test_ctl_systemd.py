"""Readiness for systemd: with NOTIFY_SOCKET set, quillpost sends READY=1 once its
listener accepts connections; the unit in contrib/ passes systemd's own checker."""
import os
import shutil
import socket
import subprocess

import pytest

from test_relay import start_relay

UNIT = os.path.join(os.path.dirname(__file__), "..", "..", "contrib", "systemd",
                    "quillpost.service")


def test_ready_sent_when_listening(tmp_path, procs, upstream_factory, monkeypatch):
    up = upstream_factory()
    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind(path)
        s.settimeout(30)
        monkeypatch.setenv("NOTIFY_SOCKET", path)
        p, port = start_relay(tmp_path, procs, up.port)
        msg = s.recv(4096).decode()
        assert "READY=1" in msg.split("\n")
        # Ready means connectable: the port answers at once.
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            assert c.recv(4).startswith(b"220")


def test_failed_start_is_not_restarted_by_the_unit(tmp_path, monkeypatch):
    """A start that cannot succeed ends before READY=1, which systemd counts as a
    failure; the unit must not start it again and again."""
    import json
    from conftest import binary
    prevented = [ln.split("=", 1)[1].split() for ln in open(UNIT).read().splitlines()
                 if ln.startswith("RestartPreventExitStatus=")]
    assert len(prevented) == 1
    path = str(tmp_path / "notify.sock")
    with socket.socket() as taken, socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        s.bind(path)
        s.settimeout(0.5)
        monkeypatch.setenv("NOTIFY_SOCKET", path)
        port_taken = {"smtp_server": {"addr": "127.0.0.1:%d" % taken.getsockname()[1]}}
        bad_key = {"smtp_server": {"addr": "127.0.0.1:0", "tls_cert_path": "missing.crt",
                                   "tls_key_path": "missing.key"}}
        for name, cfg in [("port taken", port_taken), ("bad key", bad_key),
                          ("not json", "{")]:
            f = tmp_path / "q.json"
            f.write_text(cfg if isinstance(cfg, str) else json.dumps(cfg))
            r = subprocess.run([binary("quillpost"), "-config", str(f)], cwd=tmp_path,
                               capture_output=True, timeout=60)
            assert str(r.returncode) in prevented[0], name
            with pytest.raises(socket.timeout):
                s.recv(4096)


def test_unit_hardening():
    text = open(UNIT).read()
    for line in ["Type=notify", "NoNewPrivileges=true", "ProtectSystem=strict", "PrivateTmp=true",
                 "AmbientCapabilities=CAP_NET_BIND_SERVICE", "User=quillpost"]:
        assert line + "\n" in text
    caps = [ln for ln in text.splitlines() if ln.startswith("AmbientCapabilities=")]
    assert caps == ["AmbientCapabilities=CAP_NET_BIND_SERVICE"]
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze not installed")
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", UNIT], capture_output=True,
                       text=True, timeout=60)
    # The binary path and the user need not exist on a build machine.
    problems = [ln for ln in r.stderr.splitlines()
                if ln and "/usr/local/bin/quillpost" not in ln and "quillpost" in ln
                and "Unknown" in ln]
    assert problems == []
