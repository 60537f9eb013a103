"""Messages of the fault harness: each one's content follows from its token alone, so
the upstream can tell an unaltered message from an altered one without being told."""
import random
import re
import string

TOKEN = re.compile(rb"X-Token: (\S+)\r\n")


def make(token: str) -> bytes:
    rnd = random.Random(token)
    lines = [f"Subject: fault run {token}", f"X-Token: {token}", "From: <a@example.com>", ""]
    big = rnd.random() < 0.01
    for _ in range(rnd.randint(0, 60) if not big else 6000):
        k = rnd.random()
        if k < 0.1:
            lines.append("." * rnd.randint(1, 3) + rnd.choice(["", " dot", "."]))
        elif k < 0.15:
            lines.append("")
        else:
            lines.append("".join(rnd.choice(string.ascii_letters + " .,") for _ in range(rnd.randint(1, 120))))
    return ("\r\n".join(lines) + "\r\n").encode()


def stuff(msg: bytes) -> bytes:
    """The message as a client sends it after DATA: dots doubled, then the end line."""
    out = b"\r\n".join((b"." + l if l.startswith(b".") else l) for l in msg.split(b"\r\n"))
    return out + b".\r\n" if out.endswith(b"\r\n") else out + b"\r\n.\r\n"


def check(data: bytes):
    """(token, "ok" | what is wrong) for the data an upstream received."""
    m = TOKEN.search(data)
    if not m:
        return "?", "no token"
    token = m.group(1).decode()
    want = make(token)
    if not data.endswith(want):
        return token, "content differs"
    head = data[: len(data) - len(want)]
    if not head.startswith(b"Received: from ") or head.count(b"\r\n") != 3:
        return token, "trace header missing or wrong"
    return token, "ok"
