"""A misbehaving upstream SMTP server for the fault harness.

Every connection draws one fault (or none) and acts it out at its step: refusing or
dropping the connection, a malformed or slow reply. Each message it accepts is checked
against the content its token stands for; what it injected and accepted is written to
an event file, one line per event, before the reply that depends on it is sent.
"""
import argparse
import asyncio
import base64
import random
import re
import ssl
import sys

import message

STEPS = ["greeting", "ehlo", "starttls", "auth", "mail", "rcpt", "data", "enddata", "quit"]
FAULTS = (
    [f"{s}_refuse" for s in STEPS]
    + [f"{s}_drop" for s in STEPS]
    + [f"{s}_malformed" for s in ("greeting", "ehlo", "auth", "mail", "rcpt", "data", "enddata")]
    + ["middata_drop", "slow"]
)
MALFORMED = [
    b"hello there\r\n",
    b"22\r\n",
    b"2x0 almost\r\n",
    b"250-first line only\r\n",  # a reply that never ends
    b"\x00\xff\xfe binary\r\n",
    b"99 too small\r\n",
    b"250" + b"x" * 70000,  # an endless line, no line end
]
USER, PASSWORD = "relay", "relay-secret"


class Session:
    def __init__(self, reader, writer, args, events):
        self.r, self.w, self.args, self.events = reader, writer, args, events
        rnd = random.random()
        self.fault = "none" if rnd < args.clean else random.choice(FAULTS)
        self.slowStep = random.choice(STEPS) if self.fault == "slow" else None
        events.write(f"F {self.fault}\n")

    def fails(self, step):
        return self.fault.startswith(step + "_")

    async def reply(self, step, line):
        """Sends the proper reply unless this step's fault says otherwise; False: stop."""
        if self.slowStep == step:
            await asyncio.sleep(random.uniform(0.05, 0.4))
        if self.fails(step):
            kind = self.fault[len(step) + 1:]
            if kind == "refuse":
                self.w.write(random.choice([b"554 5.0.0 Refused\r\n", b"451 4.3.0 Try later\r\n",
                                            b"421 4.3.2 Closing\r\n", b"535 5.7.8 No\r\n"]))
                await self.w.drain()
                if random.random() < 0.5:
                    return False  # and closes
                self.fault = "none"  # a refusal the client may react to, then go on
                return None
            if kind == "malformed":
                self.w.write(random.choice(MALFORMED))
                await self.w.drain()
                return False
            return False  # drop
        self.w.write(line)
        await self.w.drain()
        return True

    async def close(self):
        if random.random() < 0.5:
            self.w.transport.abort()  # reset, not a clean close
        else:
            self.w.close()

    async def readData(self):
        buf = bytearray()
        cut = None
        if self.fault == "middata_drop":
            cut = random.randint(0, 4000)
        while True:
            line = await self.r.readline()
            if not line:
                return None
            if line == b".\r\n":
                return bytes(buf)
            if line.startswith(b"."):
                line = line[1:]
            buf += line
            if cut is not None and len(buf) >= cut:
                return None

    async def run(self):
        ok = await self.reply("greeting", b"220 upstream.test ESMTP fault harness\r\n")
        if not ok:
            return
        while True:
            line = await self.r.readline()
            if not line:
                return
            cmd = line.decode("latin-1").strip()
            verb = cmd.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                caps = b"250-upstream.test\r\n250-8BITMIME\r\n"
                if not isinstance(self.w.get_extra_info("ssl_object"), ssl.SSLObject):
                    caps += b"250-STARTTLS\r\n"
                caps += b"250 AUTH PLAIN LOGIN\r\n"
                res = await self.reply("ehlo", caps)
            elif verb == "STARTTLS":
                res = await self.reply("starttls", b"220 2.0.0 Go ahead\r\n")
                if res:
                    await self.w.start_tls(self.args.tls)
            elif verb == "AUTH":
                res = await self.auth(cmd)
            elif verb == "MAIL":
                res = await self.reply("mail", b"250 2.1.0 Ok\r\n")
            elif verb == "RCPT":
                res = await self.reply("rcpt", b"250 2.1.5 Ok\r\n")
            elif verb == "DATA":
                res = await self.reply("data", b"354 End data with <CR><LF>.<CR><LF>\r\n")
                if res:
                    res = await self.endData()
            elif verb == "QUIT":
                await self.reply("quit", b"221 2.0.0 Bye\r\n")
                return
            elif verb == "RSET":
                self.w.write(b"250 2.0.0 Ok\r\n")
                res = True
            else:
                self.w.write(b"502 5.5.2 Unknown command\r\n")
                res = True
            if res is False:
                return

    async def auth(self, cmd):
        parts = cmd.split()
        try:
            if parts[1].upper() == "PLAIN":
                if len(parts) < 3:
                    self.w.write(b"334 \r\n")
                    parts.append((await self.r.readline()).decode().strip())
                _, user, pw = base64.b64decode(parts[2]).split(b"\0")
            else:
                self.w.write(b"334 VXNlcm5hbWU6\r\n")
                user = base64.b64decode((await self.r.readline()).strip())
                self.w.write(b"334 UGFzc3dvcmQ6\r\n")
                pw = base64.b64decode((await self.r.readline()).strip())
        except (ValueError, IndexError):
            self.w.write(b"501 5.5.2 Cannot decode\r\n")
            return True
        if (user.decode(), pw.decode()) != (USER, PASSWORD):
            self.events.write("E bad credentials\n")
            self.w.write(b"535 5.7.8 Bad credentials\r\n")
            return True
        return await self.reply("auth", b"235 2.7.0 Authenticated\r\n")

    async def endData(self):
        data = await self.readData()
        if data is None:
            return False  # dropped in the middle of the data
        token, verdict = message.check(data)
        if self.slowStep == "enddata":
            await asyncio.sleep(random.uniform(0.05, 0.4))
        if verdict != "ok":
            self.events.write(f"X {token} {verdict}\n")
            self.w.write(b"554 5.6.0 Message altered\r\n")
            return True
        if self.fails("enddata"):
            return await self.reply("enddata", b"")
        self.events.write(f"A {token}\n")
        self.events.flush()
        self.w.write(b"250 2.0.0 Ok: queued as " + token.encode() + b"\r\n")
        await self.w.drain()
        return True


async def serve(args):
    events = open(args.events, "w", buffering=1)

    async def handle(reader, writer):
        s = Session(reader, writer, args, events)
        try:
            await s.run()
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError):
            pass
        finally:
            await s.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, limit=1 << 20, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--clean", type=float, default=0.35, help="share of connections without a fault")
    args = p.parse_args()
    args.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    args.tls.load_cert_chain(args.cert, args.key)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
