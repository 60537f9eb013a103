"""The demo that `make run` starts without a configuration: a capture upstream and the
relay in front of it, with a generated user."""
import os
import signal
import smtplib
import ssl
import subprocess

from conftest import BIN_DIR, free_port, wait_for, wait_port

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def start_demo(demo_dir, relay_port, sink_port, log):
    env = dict(os.environ, BIN_DIR=BIN_DIR, DEMO_DIR=str(demo_dir),
               DEMO_RELAY_PORT=str(relay_port), DEMO_SINK_PORT=str(sink_port))
    # Its own process group, so that stopping it stops the relay and the sink as well.
    return subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run")], env=env,
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def stop_demo(p):
    os.killpg(p.pid, signal.SIGTERM)
    p.wait(20)


def test_demo_relays_and_follows_ports_chosen_on_a_later_run(tmp_path):
    demo = tmp_path / "demo"
    # The second run must move the relay and the sink even though the first run has
    # already written the demo's configuration.
    for n in (1, 2):
        relay_port, sink_port = free_port(), free_port()
        with open(tmp_path / f"run{n}.log", "wb") as log:
            p = start_demo(demo, relay_port, sink_port, log)
            try:
                wait_port(relay_port, proc=p)
                password = (demo / "password").read_text().strip()
                with smtplib.SMTP("127.0.0.1", relay_port, timeout=30) as c:
                    c.starttls(context=ssl._create_unverified_context())
                    c.login("demo", password)
                    c.sendmail("me@example.com", ["you@example.com"],
                               f"Subject: run {n}\r\n\r\nhello\r\n".encode())
                wait_for(lambda: len(os.listdir(demo / "mail")) == n)
            finally:
                stop_demo(p)
    # Credentials and stored mail are readable by their owner alone, on every run.
    for f in [demo / "config.json", demo / "password", *(demo / "mail").iterdir()]:
        assert f.stat().st_mode & 0o777 == 0o600, f
