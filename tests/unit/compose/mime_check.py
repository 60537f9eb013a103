"""Reads a composed message back with Python's email package and compares it with
what was put in: argv[1] is the message file, argv[2] a JSON description of the
expected body and parts (contents as hex). Exit status 0 when everything matches;
otherwise the differences on standard error."""
import email
import email.policy
import json
import sys


def normalize(b):
    return b.replace(b"\r\n", b"\n").replace(b"\r", b"\n")


def main():
    raw = open(sys.argv[1], "rb").read()
    want = json.load(open(sys.argv[2]))
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    errors = []

    def check(cond, text):
        if not cond:
            errors.append(text)

    for line in raw.split(b"\r\n"):
        check(len(line) <= 998, "line longer than 998 characters")
    check(b"\n" not in raw.replace(b"\r\n", b""), "bare LF in message")
    check(b"\r" not in raw.replace(b"\r\n", b""), "bare CR in message")

    parts = want["parts"]
    body = bytes.fromhex(want["body"])
    if not parts:
        check(not msg.is_multipart(), "single-part message expected")
        texts = [msg]
        files = []
    else:
        check(msg.get_content_type() == "multipart/mixed", "multipart/mixed expected")
        check(not msg.defects, f"defects: {msg.defects}")
        sub = msg.get_payload()
        texts = sub[:1] if body else []
        files = sub[1:] if body else sub
        check(len(files) == len(parts), f"{len(files)} file parts, want {len(parts)}")

    for t in texts:
        check(t.get_content_type() == want["text_type"],
              f"text type {t.get_content_type()}, want {want['text_type']}")
        check(t.get_content_charset() == "utf-8", "text charset not utf-8")
        check(t["Content-Transfer-Encoding"] == "quoted-printable", "text not quoted-printable")
        got = t.get_payload(decode=True)
        if not parts and got.endswith(b"\r\n"):
            got = got[:-2]  # a single-part message ends with a line break of its own
        check(normalize(got) == normalize(body), f"body differs: {got!r} != {body!r}")

    for f, p in zip(files, parts):
        check(f.get_content_type() == p["type"], f"type {f.get_content_type()}, want {p['type']}")
        check(f.get_content_charset() == "utf-8", "attachment charset not utf-8")
        check(f.get_filename() == p["filename"], f"filename {f.get_filename()!r}, want {p['filename']!r}")
        check(f["Content-Transfer-Encoding"] == "base64", "attachment not base64")
        check(f.get_payload(decode=True) == bytes.fromhex(p["data"]), f"content of {p['filename']} differs")
        lines = f.get_payload().split("\r\n")
        check(all(len(l) == 76 for l in lines[:-1]) and 0 < len(lines[-1]) <= 76 or p["data"] == "",
              f"base64 lines of {p['filename']}: {[len(l) for l in lines]}")

    if errors:
        sys.stderr.write("\n".join(errors) + "\n")
        sys.exit(1)


main()
