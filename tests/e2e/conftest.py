"""Shared helpers for the end-to-end tests: ports, certificates, bcrypt hashes,
processes of the built binaries and a real aiosmtpd upstream."""
import json
import os
import socket
import subprocess
import sys
import time
import warnings

import pytest

BIN_DIR = os.environ.get(
    "QUILLPOST_BIN_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "asan", "bin"))


def binary(name):
    return os.path.join(BIN_DIR, name)


def sanitized():
    """True when the binaries were built with the sanitizers (they link their runtime)."""
    with open(binary("quillpost"), "rb") as f:
        return b"libasan.so" in f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=20.0, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode}")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port}")


def wait_for(pred, timeout=20.0, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    raise TimeoutError("condition not met in time")


def make_cert(dirpath, name="server", cn="localhost", key="rsa", san="DNS:localhost,IP:127.0.0.1"):
    """A self-signed certificate and key made with the openssl command."""
    crt = os.path.join(dirpath, name + ".crt")
    keyf = os.path.join(dirpath, name + ".key")
    if key == "rsa":
        newkey = ["-newkey", "rsa:2048"]
    else:
        newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(["openssl", "req", "-x509", "-nodes", *newkey, "-keyout", keyf, "-out", crt,
                    "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True)
    return crt, keyf


def relay_config(tmp_path, upstream_port, name="q.json"):
    """A configuration for a relay on a free loopback port that relays for 127.0.0.0/8
    without AUTH to the test upstream (the Upstream below); returns its path and port."""
    port = free_port()
    cfg = tmp_path / name
    cfg.write_text(json.dumps({
        "smtp_server": {"addr": f"127.0.0.1:{port}", "allowed_networks": ["127.0.0.0/8"]},
        "smtp_client": {"host": "127.0.0.1", "port": upstream_port, "username": "relay",
                        "password": "upstream-secret"}}))
    return cfg, port


def bcrypt_hash(password, cost=4):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** cost))


class Proc:
    """A started binary with its output collected in files."""

    def __init__(self, args, cwd, env=None):
        self.out_path = os.path.join(cwd, f"stdout.{time.time_ns()}")
        self.err_path = self.out_path.replace("stdout", "stderr")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        if env:
            full_env.update(env)
        self.p = subprocess.Popen(args, cwd=cwd, stdout=self.out, stderr=self.err,
                                  stdin=subprocess.DEVNULL, env=full_env)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()
        self.err.close()


@pytest.fixture
def procs():
    started = []

    def start(args, cwd, env=None):
        pr = Proc(args, cwd, env)
        started.append(pr)
        return pr

    yield start
    for pr in started:
        pr.stop()


class Upstream:
    """A real SMTP server (aiosmtpd) on loopback with AUTH, recording what it takes.

    mode: "plain", "starttls" or "implicit". Refusals are set through the attributes
    refuse_rcpt (a set of addresses answered 550), data_reply (a reply for the end
    of data instead of 250) and quit_reply (a reply to QUIT instead of 221). While
    quit_hold (a threading.Event) is clear, QUIT gets no answer; quits_seen counts the
    QUITs received."""

    def __init__(self, tmpdir, mode="plain", user="relay", password="upstream-secret",
                 mechanisms=("LOGIN", "PLAIN")):
        import ssl
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult

        self.messages = []
        self.logins = []
        self.refuse_rcpt = set()
        self.data_reply = None
        self.quit_reply = None
        self.quit_hold = None
        self.quits_seen = 0
        self.user, self.password = user, password
        self.port = free_port()
        self.cert, self.key = make_cert(tmpdir, name=f"upstream-{self.port}")
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.cert, self.key)
        up = self

        class Handler:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                if address in up.refuse_rcpt:
                    return "550 5.1.1 No such user here"
                envelope.rcpt_tos.append(address)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                if up.data_reply:
                    return up.data_reply
                up.messages.append({"from": envelope.mail_from, "to": list(envelope.rcpt_tos),
                                    "data": envelope.original_content or envelope.content})
                return "250 2.0.0 Ok: queued upstream"

            async def handle_QUIT(self, server, session, envelope):
                import asyncio
                from aiosmtpd.smtp import MISSING
                up.quits_seen += 1
                while up.quit_hold is not None and not up.quit_hold.is_set():
                    await asyncio.sleep(0.01)
                return up.quit_reply or MISSING

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (auth_data.login.decode() == up.user and auth_data.password.decode() == up.password)
            up.logins.append((mechanism, auth_data.login.decode(), ok))
            return AuthResult(success=ok, handled=False)

        all_mechs = {"LOGIN", "PLAIN", "CRAM-MD5"}
        kwargs = dict(authenticator=authenticator, auth_require_tls=False,
                      auth_exclude_mechanism=list(all_mechs - set(mechanisms)),
                      server_hostname="upstream.test")
        if mode == "starttls":
            kwargs["tls_context"] = ctx
        ctrl_kwargs = {}
        if mode == "implicit":
            ctrl_kwargs["ssl_context"] = ctx
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port,
                                     **kwargs, **ctrl_kwargs)
        self.controller.start()

    def stop(self):
        self.controller.stop()


@pytest.fixture
def upstream_factory(tmp_path):
    made = []

    def make(**kw):
        u = Upstream(str(tmp_path), **kw)
        made.append(u)
        return u

    yield make
    for u in made:
        u.stop()


@pytest.fixture(params=["rsa", "ec"])
def tls_server(request, tmp_path, procs):
    """quillpost offering STARTTLS with an RSA or an EC certificate made for the test;
    yields (port, "RSA" or "ECDSA")."""
    import json
    crt, key = make_cert(str(tmp_path), key=request.param)
    port = free_port()
    cfg = tmp_path / "q.json"
    cfg.write_text(json.dumps({"smtp_server": {
        "addr": f"127.0.0.1:{port}", "tls_cert_path": crt, "tls_key_path": key}}))
    p = procs([binary("quillpost"), "-config", str(cfg)], cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    return port, "RSA" if request.param == "rsa" else "ECDSA"
