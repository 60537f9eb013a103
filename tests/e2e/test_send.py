"""quillpost-send end to end: the built command against a real aiosmtpd upstream,
the delivered message read back by Python's email package."""
import email
import email.policy
import json
import subprocess

import pytest

from conftest import binary


def write_config(tmp_path, port):
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps({"smtp_client": {
        "host": "127.0.0.1", "port": port, "username": "relay", "password": "upstream-secret"}}))
    return cfg


def run(args, cwd, stdin=b""):
    return subprocess.run([binary("quillpost-send"), *args], cwd=cwd, input=stdin,
                          capture_output=True, timeout=120)


def test_delivers_body_and_attachments_with_blind_copy(tmp_path, upstream_factory):
    up = upstream_factory()
    cfg = write_config(tmp_path, up.port)
    (tmp_path / "files").mkdir()
    pdf = tmp_path / "files" / "report.pdf"
    pdf.write_bytes(bytes(range(256)) * 40)
    blob = tmp_path / "files" / "blob"
    blob.write_bytes(b"\x00\xff=\r\n. leading dot\n" * 10)
    body = "Hello,\n.a line with a dot\nequals = and ümlauts, trailing space \n" + "x" * 200 + "\n"

    r = run(["-config", str(cfg), "-from", "me@example.org", "-to", "a@example.org",
             "-to", "b@example.org", "-cc", "c@example.org", "-bcc", "hidden@example.org",
             "-subject", "Monthly report", "-body-file", "-", "-attach", str(pdf),
             "-attach", "files/blob"], cwd=str(tmp_path), stdin=body.encode())
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""

    assert len(up.messages) == 1
    got = up.messages[0]
    assert got["from"] == "me@example.org"
    assert got["to"] == ["a@example.org", "b@example.org", "c@example.org", "hidden@example.org"]
    assert up.logins and up.logins[-1][2]
    msg = email.message_from_bytes(got["data"], policy=email.policy.compat32)
    assert msg["To"] == "a@example.org;b@example.org"
    assert msg["Cc"] == "c@example.org"
    assert msg["Subject"] == "Monthly report"
    assert b"hidden@example.org" not in got["data"]
    text, p1, p2 = msg.get_payload()
    assert text.get_content_type() == "text/plain"
    assert text.get_payload(decode=True).replace(b"\r\n", b"\n") == body.encode()
    assert (p1.get_content_type(), p1.get_filename()) == ("application/pdf", "report.pdf")
    assert p1.get_payload(decode=True) == pdf.read_bytes()
    assert (p2.get_content_type(), p2.get_filename()) == ("application/octet-stream", "blob")
    assert p2.get_payload(decode=True) == blob.read_bytes()


@pytest.mark.parametrize("args,status,err", [
    (["-to", "a@example.org", "-attach", "missing.pdf"], 1,
     "Could not open attachment \"missing.pdf\": no such file or directory"),
    (["-to", "a@example.org", "-attach", "."], 1,
     "Could not open attachment \".\": not a regular file"),
    # A body that cannot be read whole must not go out short or empty.
    (["-to", "a@example.org", "-body-file", "missing.txt"], 1,
     "Could not open body file \"missing.txt\": no such file or directory"),
    (["-to", "a@example.org", "-body-file", "."], 1,
     "Could not read body file \".\": is a directory"),
    (["-to", "a@example.org", "-subject", "hi\r\nBcc: x@example.org"], 1,
     "smtp.SendMail: header field Subject must not contain CR or LF"),
    (["-to", "refused@example.org"], 1, "SMTP error (during rcpt to): 550 5.1.1 No such user here"),
    (["-subject", "no recipients"], 2, "at least one recipient is required"),
    (["-to", "a@example.org", "-body", "x", "-body-file", "f"], 2, "cannot be used together"),
    (["-h"], 0, "Usage of "),
])
def test_refusals_and_usage(tmp_path, upstream_factory, args, status, err):
    up = upstream_factory()
    up.refuse_rcpt = {"refused@example.org"}
    cfg = write_config(tmp_path, up.port)
    r = run(["-config", str(cfg), "-from", "me@example.org", *args], cwd=str(tmp_path))
    assert r.returncode == status, r.stderr.decode()
    assert err in r.stderr.decode()
    assert r.stdout == b""
    assert up.messages == []
    if status != 1 or "rcpt" not in err:
        assert up.logins == []  # refused before any connection


# The second reply holds a NUL byte: the warning must still carry the whole text.
@pytest.mark.parametrize("reply", ["554 5.0.0 QUIT went wrong", "554 5.0.0 QUIT\x00went wrong"])
def test_failed_quit_after_acceptance_is_success_with_a_warning(tmp_path, upstream_factory,
                                                                reply):
    # The message is delivered; reporting failure would make a retrying script send it twice.
    up = upstream_factory()
    up.quit_reply = reply
    cfg = write_config(tmp_path, up.port)
    r = run(["-config", str(cfg), "-from", "me@example.org", "-to", "a@example.org",
             "-body", "hi"], cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr.decode()
    assert len(up.messages) == 1
    assert r.stderr.decode() == ("warning: the message was accepted, but: smtp.dataWrapper.Close: "
                                 f"SMTP error (during quit): {reply}\n")
