"""The command line of the built quillpost binary: options, exit statuses, and which
stream gets what; the log file option."""
import json
import os
import re
import select
import socket
import stat
import subprocess

import pytest

from conftest import binary, free_port, relay_config, wait_port

LINE = r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\]\[{level}\] "


def usage(prog):
    return (f"Usage of {prog}:\n"
            "  -config string\n"
            "    \tconfiguration file path (required) (default \"config.json\")\n"
            "  -debug\n"
            "    \tenable debug logging\n"
            "  -log string\n"
            "    \tlog file path\n"
            "  -version\n"
            "    \tprint version and exit\n")


def run(args, cwd):
    prog = binary("quillpost")
    p = subprocess.run([prog, *args], cwd=cwd, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL, preexec_fn=lambda: os.umask(0o022))
    return p.returncode, p.stdout.decode(), p.stderr.decode(), prog


def lines(out, level):
    pat = re.compile(LINE.replace("{level}", level))
    return [pat.sub("", ln) for ln in out.splitlines() if pat.match(ln)]


def test_version_ends_before_anything_is_checked(tmp_path):
    rc, out, err, _ = run(["-config=", "-log", "sub/dir/q.log", "-version"], tmp_path)
    assert rc == 0 and err == ""
    assert re.fullmatch(LINE.replace("{level}", "info") +
                        r"quillpost [a-z0-9]+/[a-z0-9]+ version [0-9a-f]{7}\.\d{8}\.\d{6}\n", out)
    assert not (tmp_path / "sub").exists()


@pytest.mark.parametrize("arg", ["-h", "-help", "--help"])
def test_help(tmp_path, arg):
    rc, out, err, prog = run([arg, "-x"], tmp_path)
    assert (rc, out, err) == (0, "", usage(prog))


@pytest.mark.parametrize("args,msg", [
    (["-x"], "flag provided but not defined: -x"),
    (["---x"], "bad flag syntax: ---x"),
    (["-config"], "flag needs an argument: -config"),
    (["-debug=yes"], "invalid boolean value \"yes\" for -debug: parse error"),
])
def test_parse_errors(tmp_path, args, msg):
    rc, out, err, prog = run(args, tmp_path)
    assert (rc, out, err) == (2, "", msg + "\n" + usage(prog))


def test_empty_config_path(tmp_path):
    rc, out, err, prog = run(["-config="], tmp_path)
    assert rc == 1
    assert lines(out, "error") == ["Configuration file path not provided"]
    assert err == usage(prog)


def test_missing_config_ends_with_status_0_and_cleaned_path(tmp_path):
    (tmp_path / "sub").mkdir()
    rc, out, err, _ = run(["-config", "../q.json"], tmp_path / "sub")
    assert rc == 0 and err == ""
    assert lines(out, "error") == [
        f"Could not open configuration file for reading: open {tmp_path}/q.json: "
        "no such file or directory"]
    assert "starting quillpost" not in out


def test_debug_line_and_parsing_stops_at_first_argument(tmp_path):
    rc, out, _, _ = run(["-debug", "-config", "./q.json"], tmp_path)
    assert rc == 0
    assert lines(out, "debug")[0] == (
        "main.app.initFlags: Command-line arguments: "
        f"{{debug:true version:false configPath:{tmp_path}/q.json logPath: action:}}")
    # "run" ends the options: -debug after it is ignored without a message.
    rc, out, err, _ = run(["run", "-debug"], tmp_path)
    assert rc == 0 and err == "" and lines(out, "debug") == []
    assert f"open {tmp_path}/config.json:" in out


def test_log_file_created_and_appended(tmp_path):
    (tmp_path / "logs").mkdir()
    rc, out, _, _ = run(["-debug", "-config", "q.json", "-log", "logs/a/b/q.log"], tmp_path)
    assert rc == 0
    d = tmp_path / "logs" / "a"
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o750
    assert stat.S_IMODE(os.stat(d / "b").st_mode) == 0o750
    f = d / "b" / "q.log"
    assert stat.S_IMODE(os.stat(f).st_mode) == 0o640
    first = f.read_text()
    assert first == out  # every line on standard output and in the file
    assert lines(first, "debug")[0].endswith(f"logPath:{f} action:}}")
    rc, out2, _, _ = run(["-config", "q.json", "-log", str(f)], tmp_path)
    assert f.read_text() == first + out2


def test_log_path_failures(tmp_path):
    (tmp_path / "adir").mkdir()
    rc, out, err, _ = run(["-log", "adir"], tmp_path)
    assert (rc, err) == (1, "")
    assert lines(out, "error") == [
        f"main.app.initFlags: Could not open logfile for writing: open {tmp_path}/adir: "
        "is a directory"]
    (tmp_path / "afile").write_text("")
    rc, out, err, _ = run(["-log", "afile/q.log"], tmp_path)
    assert (rc, err) == (1, "")
    assert lines(out, "error") == [
        f"main.app.initFlags: Could not create logfile parent directory: mkdir {tmp_path}/afile: "
        "not a directory"]


@pytest.mark.parametrize("args,msg", [
    (["-config", "q.json"], "Configuration file path not valid"),
    (["-config", "/nonexistent/q.json", "-log", "q.log"],
     "Logfile path not valid: getwd: no such file or directory"),
])
def test_relative_paths_in_a_removed_directory(tmp_path, args, msg):
    # The working directory is gone, so a relative path cannot be made absolute.
    prog = binary("quillpost")
    gone = tmp_path / "gone"
    gone.mkdir()
    p = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && shift && exec "$@"', "sh",
                        str(gone), prog, *args],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert p.returncode == 1
    assert lines(p.stdout.decode(), "error") == [msg]
    assert p.stderr.decode() == usage(prog)


def test_closed_or_broken_standard_output(tmp_path):
    prog = binary("quillpost")
    # Started with standard output closed: the log file must not take descriptor 1 and
    # then receive every line twice.
    p = subprocess.run(["bash", "-c", 'exec "$0" -config nope.json -log q.log >&-', prog],
                       cwd=tmp_path, timeout=60, stdin=subprocess.DEVNULL)
    assert p.returncode == 0
    assert len(lines((tmp_path / "q.log").read_text(), "error")) == 1

    # Standard output a pipe nobody reads any more: the relay keeps serving.
    port = free_port()
    cfg = tmp_path / "q.json"
    cfg.write_text(json.dumps({"smtp_server": {"addr": f"127.0.0.1:{port}"}}))
    r, w = os.pipe()
    os.close(r)
    proc = subprocess.Popen([prog, "-config", str(cfg)], cwd=tmp_path, stdout=w,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    os.close(w)
    try:
        wait_port(port, proc=proc)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            assert s.recv(512).startswith(b"220 ")
            s.sendall(b"QUIT\r\n")
            assert s.recv(512).startswith(b"221 ")
        assert proc.poll() is None
    finally:
        proc.terminate()
        proc.wait(10)


def relay_messages(port, n):
    """n messages, one per session, to r0@example.com ... r{n-1}@example.com."""
    import smtplib
    for i in range(n):
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as c:
            c.sendmail("a@example.com", [f"r{i}@example.com"], b"Subject: x\r\n\r\nbody\r\n")


def test_stalled_log_reader_holds_up_no_mail(tmp_path, upstream_factory):
    """Standard output a pipe whose reader has stopped (a journal that stalls): clients
    are still greeted and their mail relayed, and once the reader comes back every log
    line is there, whole and in order."""
    import fcntl
    up = upstream_factory()
    cfg, port = relay_config(tmp_path, up.port)
    r, w = os.pipe()
    filler = b"f" * fcntl.fcntl(w, 1032)  # F_GETPIPE_SZ: the pipe is full before the start
    os.write(w, filler)
    proc = subprocess.Popen([binary("quillpost"), "-config", str(cfg)], cwd=tmp_path, stdout=w,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    os.close(w)
    got = b""
    try:
        wait_port(port, proc=proc)
        relay_messages(port, 20)
        assert len(up.messages) == 20
        # The reader comes back: the waiting lines follow.
        while b"r19@example.com" not in got:
            ready, _, _ = select.select([r], [], [], 10)
            assert ready, "log lines never came"
            got += os.read(r, 65536)
    finally:
        proc.terminate()
        proc.wait(10)
        os.close(r)
    assert got.startswith(filler)
    relayed = [ln for ln in got[len(filler):].decode().splitlines() if "RELAY OK" in ln]
    assert [re.search(r"<\[(r\d+)@", ln).group(1) for ln in relayed] == [f"r{i}" for i in range(20)]


def test_log_file_at_the_size_limit_costs_only_log_lines(tmp_path, upstream_factory):
    """A log file that reaches the process's file-size limit (ulimit -f, LimitFSIZE):
    the writes that no longer fit fail and are dropped; the relay goes on relaying, and
    every client hears the outcome of its message."""
    import resource
    up = upstream_factory()
    cfg, port = relay_config(tmp_path, up.port)
    limit = 1024

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    proc = subprocess.Popen([binary("quillpost"), "-config", str(cfg), "-log", "q.log"],
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, preexec_fn=small_files)
    try:
        wait_port(port, proc=proc)
        relay_messages(port, 20)
        assert len(up.messages) == 20
        assert proc.poll() is None
    finally:
        proc.terminate()
        proc.wait(10)
    log = (tmp_path / "q.log").read_bytes()
    assert 0 < len(log) <= limit
    assert log.count(b"RELAY OK") < 20
