"""OAuth 2.0 upstream logins end to end: a local HTTPS token endpoint (http.server with
a certificate made here and trusted through ca_file), an aiosmtpd upstream that takes
only bearer tokens (XOAUTH2 and OAUTHBEARER), and the built quillpost in between, run
with -debug so that the secret check below sees every line it can write."""
import base64
import json
import os
import re
import smtplib
import ssl
import stat
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

import pytest

from conftest import binary, bcrypt_hash, free_port, make_cert, wait_for, wait_port

PASSWORD = "client password"
USER = "relay@example.net"
CLIENT_SECRET = "cs-Zx81-very-secret"
REFRESH_TOKEN = "rt-1-Q9fe2b"
MESSAGE = b"Subject: hi\r\n\r\nbody\r\n"
GOOGLE_ERROR = '{"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"}'


class TokenEndpoint:
    """An HTTPS token endpoint. `answer(form, n)` gives (status, JSON object) for the
    n-th request (from 1); `hold`, when set to an Event, delays answers until it is set."""

    def __init__(self, tmpdir):
        self.forms = []
        self.issued = []
        self.lock = threading.Lock()
        self.hold = None
        self.answer = self.default_answer
        self.cert, key = make_cert(tmpdir, name="token-endpoint")
        ep = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}
                with ep.lock:
                    ep.forms.append(form)
                    n = len(ep.forms)
                if ep.hold is not None:
                    ep.hold.wait(30)
                status, doc = ep.answer(form, n)
                if "access_token" in doc:
                    with ep.lock:
                        ep.issued.append(doc["access_token"])
                data = json.dumps(doc).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}/token"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def default_answer(form, n):
        return 200, {"access_token": f"at-{n}-secretish", "expires_in": 3600,
                     "token_type": "Bearer", "scope": "https://mail.google.com/"}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class BearerUpstream:
    """aiosmtpd taking only XOAUTH2 and OAUTHBEARER; tokens in `valid` log in. A refused
    token gets the JSON error challenge, then 535 after the client's dummy response."""

    def __init__(self, mechanisms=("XOAUTH2", "OAUTHBEARER")):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult

        self.valid = set()
        self.busy = None   # a reply that refuses every login for now
        self.logins = []   # (mechanism, initial response, accepted, dummy response)
        self.messages = []
        self.port = free_port()
        up = self

        def check(server, args, mech, dummy):
            initial = base64.b64decode(args[1]) if len(args) > 1 else b""
            token = initial.rsplit(b"auth=Bearer ", 1)[-1].rstrip(b"\x01").decode()
            if up.busy:
                up.logins.append((mech, initial, False, None))
                return AuthResult(success=False, handled=False, message=up.busy)
            if token in up.valid:
                up.logins.append((mech, initial, True, None))
                return AuthResult(success=True)
            return refuse(server, mech, initial)

        async def refuse(server, mech, initial):
            resp = await server.challenge_auth(GOOGLE_ERROR)
            up.logins.append((mech, initial, False, resp))
            return AuthResult(success=False, handled=False,
                              message="535 5.7.8 Username and Password not accepted")

        class Handler:
            async def auth_XOAUTH2(self, server, args):
                r = check(server, args, "XOAUTH2", b"")
                return await r if not isinstance(r, AuthResult) else r

            async def auth_OAUTHBEARER(self, server, args):
                r = check(server, args, "OAUTHBEARER", b"\x01")
                return await r if not isinstance(r, AuthResult) else r

            async def handle_DATA(self, server, session, envelope):
                if not session.authenticated:
                    return "530 5.7.0 Authentication required"
                up.messages.append(envelope.original_content or envelope.content)
                return "250 2.0.0 Ok: queued upstream"

        exclude = ["LOGIN", "PLAIN", *({"XOAUTH2", "OAUTHBEARER"} - set(mechanisms))]
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port,
                                     auth_require_tls=False, auth_exclude_mechanism=exclude)
        self.controller.start()

    def stop(self):
        self.controller.stop()


@pytest.fixture
def endpoint(tmp_path):
    ep = TokenEndpoint(str(tmp_path))
    yield ep
    if ep.hold is not None:
        ep.hold.set()
    ep.stop()


@pytest.fixture
def bearer_upstream():
    made = []

    def make(**kw):
        u = BearerUpstream(**kw)
        made.append(u)
        return u

    yield make
    for u in made:
        u.stop()


def secret_file(tmp_path, name, text, mode=0o600):
    f = tmp_path / name
    f.write_text(text + "\n")
    os.chmod(f, mode)
    return str(f)


def config(tmp_path, ep, up_port, oauth_extra=None, token_url=None):
    port = free_port()
    oauth = {"token_url": token_url or ep.url, "client_id": "quillpost-test",
             "client_secret": CLIENT_SECRET, "refresh_token": REFRESH_TOKEN,
             "ca_file": ep.cert}
    oauth.update(oauth_extra or {})
    oauth = {k: v for k, v in oauth.items() if v is not None}
    doc = {
        "smtp_server": {"addr": f"127.0.0.1:{port}", "auth_required": True,
                        "allowed_users": [{"username": "demo",
                                           "password_hash": bcrypt_hash(PASSWORD)}],
                        "allowed_networks": ["127.0.0.0/8"]},
        "smtp_client": {"host": "127.0.0.1", "port": up_port, "username": USER,
                        "oauth2": oauth},
    }
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps(doc))
    return cfg, port


def start(tmp_path, procs, ep, up_port, **kw):
    cfg, port = config(tmp_path, ep, up_port, **kw)
    p = procs([binary("quillpost"), "-config", str(cfg), "-debug"], cwd=str(tmp_path))
    wait_port(port, proc=p.p)
    return p, port


def send(port, data=MESSAGE):
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as c:
        c.login("demo", PASSWORD)
        c.sendmail("a@example.com", ["b@example.com"], data)


def expect_451(port):
    with pytest.raises(smtplib.SMTPDataError) as e:
        send(port)
    assert (e.value.smtp_code, e.value.smtp_error) == (451, b"4.3.5 Unable to process mail")


def relay_fail_line(p):
    wait_for(lambda: [ln for ln in p.stdout().splitlines() if "RELAY FAIL" in ln])
    return [ln for ln in p.stdout().splitlines() if "RELAY FAIL" in ln][0]


def assert_no_secrets(p, ep, *more):
    out = p.stdout() + p.stderr()
    assert "[debug]" in out  # the run was verbose: the check below means something
    for s in (CLIENT_SECRET, REFRESH_TOKEN, *ep.issued, *more):
        assert s not in out, f"secret {s!r} appears in the output"


@pytest.mark.parametrize("mech", ["XOAUTH2", "OAUTHBEARER"])
def test_first_login_fetches_a_token_and_later_ones_reuse_it(tmp_path, procs, endpoint,
                                                            bearer_upstream, mech):
    up = bearer_upstream(mechanisms=(mech,))
    up.valid = {"at-1-secretish"}
    p, port = start(tmp_path, procs, endpoint, up.port)
    for _ in range(3):
        send(port)
    assert len(up.messages) == 3
    assert endpoint.forms == [{"grant_type": "refresh_token", "refresh_token": REFRESH_TOKEN,
                               "client_id": "quillpost-test", "client_secret": CLIENT_SECRET}]
    want = {
        "XOAUTH2": f"user={USER}\x01auth=Bearer at-1-secretish\x01\x01",
        "OAUTHBEARER": f"n,a={USER},\x01host=127.0.0.1\x01port={up.port}\x01"
                       "auth=Bearer at-1-secretish\x01\x01",
    }[mech]
    assert [(m, i.decode(), ok) for m, i, ok, _ in up.logins] == [(mech, want, True)] * 3
    assert_no_secrets(p, endpoint)


def test_server_order_decides_between_the_two(tmp_path, procs, endpoint, bearer_upstream):
    # aiosmtpd lists its mechanisms sorted: OAUTHBEARER comes first.
    up = bearer_upstream()
    up.valid = {"at-1-secretish"}
    p, port = start(tmp_path, procs, endpoint, up.port)
    send(port)
    assert [m for m, *_ in up.logins] == ["OAUTHBEARER"]


def test_expiry_gives_one_refresh_for_fifty_concurrent_deliveries(tmp_path, procs, endpoint,
                                                                  bearer_upstream):
    up = bearer_upstream()
    # The first token lives 30 seconds, inside the margin kept before expiry: the next
    # delivery must fetch again. The second lives an hour.
    endpoint.answer = lambda form, n: (200, {"access_token": f"at-{n}-secretish",
                                             "expires_in": 30 if n == 1 else 3600})
    up.valid = {"at-1-secretish", "at-2-secretish"}
    p, port = start(tmp_path, procs, endpoint, up.port)
    send(port)
    assert len(endpoint.forms) == 1

    # The endpoint holds its answer until every client has handed over its message.
    endpoint.hold = threading.Event()
    n = 50
    sent, errors = [], []

    def deliver(i):
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as c:
                c.login("demo", PASSWORD)
                c.mail("a@example.com")
                c.rcpt("b@example.com")
                code, _ = c.docmd("DATA")
                assert code == 354
                c.send(b"Subject: %d\r\n\r\nbody\r\n.\r\n" % i)
                sent.append(i)
                code, msg = c.getreply()
                if code != 250:
                    errors.append((code, msg))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=deliver, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    wait_for(lambda: len(sent) + len(errors) >= n, timeout=60)
    endpoint.hold.set()
    for t in threads:
        t.join(60)
    assert errors == []
    assert len(up.messages) == n + 1
    assert len(endpoint.forms) == 2
    assert [m[1].endswith(b"at-2-secretish\x01\x01") for m in up.logins[1:]] == [True] * n
    assert_no_secrets(p, endpoint)


def test_rotated_refresh_token_is_written_back(tmp_path, procs, endpoint, bearer_upstream):
    up = bearer_upstream()
    path = secret_file(tmp_path, "refresh_token", REFRESH_TOKEN)
    secret = secret_file(tmp_path, "client_secret", CLIENT_SECRET, mode=0o400)
    new_refresh = "rt-2-rotated-Mk3"
    endpoint.answer = lambda form, n: (200, {"access_token": f"at-{n}-secretish",
                                             "expires_in": 30, "refresh_token": new_refresh})
    up.valid = {"at-1-secretish", "at-2-secretish"}
    p, port = start(tmp_path, procs, endpoint, up.port,
                    oauth_extra={"refresh_token": None, "refresh_token_file": path,
                                 "client_secret": None, "client_secret_file": secret})
    send(port)
    with open(path) as f:
        assert f.read() == new_refresh + "\n"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)).count("refresh_token") == 1
    assert not [f for f in os.listdir(tmp_path) if f.startswith("refresh_token.")]
    send(port)  # the 30-second token is due again: the next request uses the new one
    assert [f["refresh_token"] for f in endpoint.forms] == [REFRESH_TOKEN, new_refresh]
    assert endpoint.forms[0]["client_secret"] == CLIENT_SECRET
    assert_no_secrets(p, endpoint, new_refresh)


def test_refused_token_is_replaced_once_and_the_retry_delivers(tmp_path, procs, endpoint,
                                                              bearer_upstream):
    up = bearer_upstream()
    up.valid = {"at-2-secretish"}  # the first token was revoked before it expired
    p, port = start(tmp_path, procs, endpoint, up.port)
    send(port)
    assert len(up.messages) == 1
    assert len(endpoint.forms) == 2
    # The error report was answered with OAUTHBEARER's dummy response.
    assert [(ok, dummy) for _, _, ok, dummy in up.logins] == [(False, b"\x01"), (True, None)]
    warn = [ln for ln in p.stdout().splitlines() if "retrying with a new one" in ln]
    assert warn and "535 5.7.8" in warn[0] and GOOGLE_ERROR in warn[0]
    assert_no_secrets(p, endpoint)


@pytest.mark.parametrize("fault,text", [
    ("down", "oauth2 token: Failed to connect to 127.0.0.1 port"),
    ("invalid_grant", "oauth2 token: 400 invalid_grant Token has been expired or revoked."),
    ("untrusted", "oauth2 token: SSL certificate problem"),
    ("refused twice", "SMTP error (during auth): 535 5.7.8 Username and Password not accepted "
                      f"(server error: {GOOGLE_ERROR})"),
    # The server's passing trouble is no reason to doubt the token, nor to log in again.
    ("busy", "SMTP error (during auth): 454 4.7.0 Too many login attempts, try later"),
])
def test_failures_answer_451_with_a_clear_log_line(tmp_path, procs, endpoint, bearer_upstream,
                                                   fault, text):
    up = bearer_upstream(mechanisms=("XOAUTH2",))
    kw = {}
    if fault == "down":
        kw["token_url"] = f"https://127.0.0.1:{free_port()}/token"
    elif fault == "invalid_grant":
        endpoint.answer = lambda form, n: (400, {
            "error": "invalid_grant", "error_description": "Token has been expired or revoked."})
    elif fault == "untrusted":
        kw["oauth_extra"] = {"ca_file": None}
    elif fault == "busy":
        up.busy = "454 4.7.0 Too many login attempts, try later"
    p, port = start(tmp_path, procs, endpoint, up.port, **kw)
    expect_451(port)
    line = relay_fail_line(p)
    assert "[error] RELAY FAIL: 127.0.0.1 -> 127.0.0.1 / <a@example.com> -> " \
           "<[b@example.com]>: " + text in line, line
    assert not up.messages
    if fault == "refused twice":
        assert [dummy for *_, dummy in up.logins] == [b"", b""]
    if fault == "busy":
        assert (len(up.logins), len(endpoint.forms)) == (1, 1)
        assert "retrying with a new one" not in p.stdout()
    assert_no_secrets(p, endpoint)


@pytest.mark.parametrize("mode", [0o644, 0o640])
def test_secret_file_readable_by_others_stops_the_start(tmp_path, endpoint, mode):
    path = secret_file(tmp_path, "refresh_token", REFRESH_TOKEN, mode=mode)
    cfg, _ = config(tmp_path, endpoint, free_port(),
                    oauth_extra={"refresh_token": None, "refresh_token_file": path})
    r = subprocess.run([binary("quillpost"), "-config", str(cfg), "-debug"], cwd=tmp_path,
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    out = r.stdout.decode()
    last = out.strip().splitlines()[-1]
    assert r.returncode == 0
    assert last.endswith(f"[error] Could not load OAuth 2.0 settings: oauth2.refresh_token_file: "
                         f"{path} is readable by group or others (mode 0{mode:o}); it holds a "
                         "secret: make it readable by its owner only (chmod 600)"), last
    assert REFRESH_TOKEN not in out + r.stderr.decode()
    assert endpoint.forms == []


def test_ctl_check_probe_fetches_a_token_and_shows_what_was_granted(tmp_path, endpoint,
                                                                    bearer_upstream):
    up = bearer_upstream()
    up.valid = {"at-1-secretish"}
    cfg, _ = config(tmp_path, endpoint, up.port)
    r = subprocess.run([binary("quillpostctl"), "check", "-config", str(cfg)], cwd=tmp_path,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    out = r.stdout.decode() + r.stderr.decode()
    assert f'oauth2 token from {endpoint.url}: valid for 3600s, scope "https://mail.google.com/"' \
        in out, out
    assert "upstream AUTH OAuth 2.0 accepted" in out, out
    assert len(endpoint.forms) == 1  # the login took the token the probe fetched
    assert [ok for _, _, ok, _ in up.logins] == [True]
    for s in (CLIENT_SECRET, REFRESH_TOKEN, *endpoint.issued):
        assert s not in out


def test_ctl_check_names_an_upstream_without_oauth_login(tmp_path, endpoint, upstream_factory):
    up = upstream_factory()  # password logins only
    cfg, _ = config(tmp_path, endpoint, up.port)
    r = subprocess.run([binary("quillpostctl"), "check", "-config", str(cfg)], cwd=tmp_path,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    out = r.stdout.decode()
    assert r.returncode == 1
    assert re.search(r"^hint    the upstream offers no OAuth 2\.0 login \(XOAUTH2 or OAUTHBEARER\), "
                     r"only \[(LOGIN PLAIN|PLAIN LOGIN)\]: use a password", out, re.M), out
