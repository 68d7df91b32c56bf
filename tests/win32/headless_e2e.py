#!/usr/bin/env python3
"""headless_e2e.py EXE MSGSERVER: drvlarna.exe --headless and as a service, under wine.

A Linux pty is mapped as COM1 (HKLM\\Software\\Wine\\Ports), the Linux build's msgserver
listens on loopback. Cases: delivery with the greeting and the metrics file, an outage with
spooling and replay told by the backlog and drain lines, a clean stop on Ctrl-C (wine turns SIGINT into a console Ctrl-C event), the service's
install, start, stop and uninstall. WINEPREFIX must name a prefix of this run's own: the
script ends its wine session with `wineserver -k` at the end.
"""
import glob
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty

from e2e_cases import case, skip, summary

EXE, MSGSERVER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PREFIX = os.environ["WINEPREFIX"]
ENV = dict(os.environ, WINEDEBUG="-all")
WORK = os.path.join(os.path.dirname(PREFIX), "e2e-work")
SERVICE = "drvtest"


def wine(*args, timeout=120, check=True):
    """Runs a wine program to its end; its output goes through files, since a helper process
    that wine starts would hold a pipe open long after the program ended."""
    with tempfile.TemporaryFile() as out:
        run = subprocess.run(["wine", *args], env=ENV, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             timeout=timeout)
        out.seek(0)
        run.stdout = out.read()
    if check and run.returncode != 0:
        raise AssertionError(f"wine {' '.join(args)}: exit {run.returncode}\n{run.stdout.decode(errors='replace')}")
    return run


def start_session():
    # One persistent session, started with its output discarded (its helpers inherit it).
    subprocess.Popen(["wineserver", "-p", "600"], env=ENV, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=ENV, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def end_session():
    subprocess.run(["wineserver", "-k"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Lines:
    """A child's output, read line by line without blocking; every wait is bounded."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""
        self.lines = []

    def poll(self, timeout=0.1):
        ready, _, _ = select.select([self.stream], [], [], timeout)
        if ready:
            chunk = os.read(self.stream.fileno(), 65536)
            self.buffer += chunk
            *complete, self.buffer = self.buffer.split(b"\n")
            self.lines += [c.rstrip(b"\r").decode("utf-8", "replace") for c in complete]
            return bool(chunk)
        return True

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.lines):
                return True
            if not self.poll(0.2):
                time.sleep(0.1)
        return predicate(self.lines)


class MsgServer:
    def __init__(self, port=0):
        self.process = subprocess.Popen([MSGSERVER, "--port", str(port)], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.out = Lines(self.process.stdout)
        assert self.out.wait_for(lambda ls: any(l.startswith("listening on ") for l in ls), 10), "msgserver did not start"
        self.port = int(next(l for l in self.out.lines if l.startswith("listening on "))[len("listening on "):].split()[0])

    def count(self, kind):
        self.out.poll(0)
        return sum(1 for l in self.out.lines if l.startswith(kind + " "))

    def kill(self):
        self.process.kill()
        self.process.wait()


def write_ini(folder, port, com="COM1", main_extra=""):
    os.makedirs(folder, exist_ok=True)
    text = (f"[port]\r\nComPort={com}\r\nBaudRate=9600\r\n[main]\r\nLog=1\r\nSendK8=1\r\nPathForSoob=\r\n"
            f"Attention=00:10:00\r\n{main_extra}[ServerHost]\r\nAddress=127.0.0.1\r\nPort={port}\r\n")
    with open(os.path.join(folder, "drvlarna.ini"), "wb") as f:
        f.write(text.encode("cp1251"))


def event_line(account):
    return f"R A800{account:05d}67\r\n".encode()


def file_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def spool_files(folder):
    return [n for n in os.listdir(folder) if n.endswith(".dd8")]


def main():
    master, slave = os.openpty()
    tty.setraw(slave)  # no CR/LF translation on the line
    pty_name = os.ttyname(slave)

    end_session()
    start_session()
    # A service left by an interrupted run would start with the session and read COM1 too.
    wine(EXE, "--uninstall-service", SERVICE, check=False)
    wine("reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/d", pty_name, "/f")
    # The port mapping is read when the session starts.
    end_session()
    start_session()
    link = os.path.join(PREFIX, "dosdevices", "com1")
    if os.path.realpath(link) != os.path.realpath(pty_name):
        print(f"COM1 is {os.path.realpath(link)}, not {pty_name}", flush=True)

    server = MsgServer()
    work = os.path.join(WORK, "headless")
    if os.path.isdir(work):
        subprocess.run(["rm", "-rf", work])
    write_ini(work, server.port, main_extra="MetricsFile=drvlarna.prom\r\n")
    driver = subprocess.Popen(["wine", EXE, "--headless"], cwd=work, env=ENV, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Lines(driver.stdout), Lines(driver.stderr)
    state = {"server": server, "account": 0}

    def feed(count):
        for _ in range(count):
            state["account"] += 1
            os.write(master, event_line(state["account"]))
            time.sleep(0.05)

    def delivery():
        assert out.wait_for(lambda ls: any("работает без окна: порт COM1 открыт" in l for l in ls), 60), \
            f"no start line: {err.lines} {out.lines}"
        assert server.out.wait_for(lambda ls: any("version=8.15.3.15" in l for l in ls), 30), \
            f"no greeting with the resource's version: {server.out.lines}"
        feed(5)
        assert server.out.wait_for(lambda ls: sum(l.startswith("mtEvent ") for l in ls) >= 5, 30), \
            f"events not delivered: {server.out.lines[-10:]}"
        assert any(l.startswith("mtPortState ") and "port=COM1 open=1" in l for l in server.out.lines), \
            "greeting without the open port"

    def metrics():
        path = os.path.join(work, "drvlarna.prom")
        assert wait_until(lambda: 'drvlarna_port_open{instance="headless"} 1\n' in file_text(path), 30), \
            f"no metrics file with the open port: {file_text(path)[:500]!r} {out.lines[-5:]}"
        def sent():
            found = re.search(r'^drvlarna_events_sent_total\{instance="headless"\} (\d+)$', file_text(path), re.M)
            return int(found.group(1)) if found else 0
        assert wait_until(lambda: sent() >= 5, 30), f"delivered events not counted: {file_text(path)[:1500]!r}"

    def outage_and_replay():
        state["server"].kill()
        feed(5)
        assert out.wait_for(lambda ls: len(spool_files(work)) >= 5, 60), \
            f"not spooled: {spool_files(work)} {out.lines[-5:]}"
        # The spool is listed every 10 s: the backlog shows before the server returns.
        assert out.wait_for(lambda ls: any(" Есть неотправленные события: " in l for l in ls), 40), \
            f"no backlog line: {out.lines[-5:]}"
        state["server"] = MsgServer(server.port)
        s = state["server"]
        assert s.out.wait_for(lambda ls: sum(l.startswith("mtStoredEvent ") for l in ls) >= 5, 90), \
            f"not replayed: {s.out.lines[-10:]}"
        assert out.wait_for(lambda ls: not spool_files(work), 30), f"spool files left: {spool_files(work)}"
        assert out.wait_for(lambda ls: any(" Отправка спула закончена: доставлено файлов " in l for l in ls), 40), \
            f"no drain end line: {out.lines[-5:]}"
        assert out.wait_for(lambda ls: any(l.endswith(" Очередь неотправленных событий пуста.") for l in ls), 40), \
            f"no drained backlog line: {out.lines[-5:]}"

    def ctrl_c():
        feed(2)
        assert state["server"].out.wait_for(lambda ls: sum(l.startswith("mtEvent ") for l in ls) >= 2, 30), \
            "events before Ctrl-C not delivered"
        driver.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 30
        while driver.poll() is None and time.monotonic() < deadline:
            err.poll(0.2)
            out.poll(0)
        assert driver.poll() is not None, "still running 30 s after Ctrl-C"
        out.wait_for(lambda ls: False, 1)
        assert driver.returncode == 0, f"exit code {driver.returncode}"
        assert any(l.endswith(" drvlarna остановлен") for l in out.lines), f"no orderly stop: {out.lines[-5:]}"

    case("headless delivers events with the greeting", delivery)
    case("headless writes the metrics file", metrics)
    case("headless spools through an outage and replays", outage_and_replay)
    case("headless stops cleanly on Ctrl-C", ctrl_c)
    if driver.poll() is None:
        driver.kill()

    def service():
        folder = os.path.join(WORK, "service")
        if os.path.isdir(folder):
            subprocess.run(["rm", "-rf", folder])
        s = state["server"]
        write_ini(folder, s.port)
        before = s.count("mtHello")
        wine(EXE, "--install-service", SERVICE, "--dir", windows_path(folder))
        try:
            run_service(s, folder, before)
        finally:
            wine(EXE, "--uninstall-service", SERVICE, check=False)
        query = wine("sc", "query", SERVICE, check=False)
        assert query.returncode != 0, "still registered"

    def run_service(s, folder, before):
        def port_opened(ls):
            return sum(l.startswith("mtPortState ") and "port=COM1 open=1" in l for l in ls)
        s.out.poll(0)
        ports_open = port_opened(s.out.lines)
        wine("net", "start", SERVICE)
        assert s.out.wait_for(lambda ls: sum(l.startswith("mtHello ") for l in ls) > before, 60), \
            "the service did not greet the server"
        # Lines written before the port is open are lost on the line, not by the driver.
        assert s.out.wait_for(lambda ls: port_opened(ls) > ports_open, 60), \
            f"the service did not open the port: {s.out.lines[-10:]}"
        feed(3)
        assert s.out.wait_for(lambda ls: sum(l.startswith("mtEvent ") for l in ls) >= 5, 30), \
            "the service delivered no events"
        log = os.path.join(folder, "drvlarna-operator.log")
        assert os.path.exists(log), "no operator log"

        def log_says(text):
            with open(log, "rb") as f:
                return text.encode("cp1251") in f.read()
        assert log_says("работает без окна: порт COM1 открыт, связь с сервером включена"), "no start line in the log"
        wine("net", "stop", SERVICE)
        query = wine("sc", "query", SERVICE, check=False).stdout.decode(errors="replace")
        assert "STOPPED" in query, f"not stopped: {query}"
        assert log_says("drvlarna остановлен"), "no stop line in the log"

    case("service installs, starts, delivers, stops and uninstalls", service)
    # What wine lacks on a pty-mapped port.
    for name, reason in (("second open of the port is refused", "wine does not open COM ports exclusively"),
                         ("DTR and RTS reach the line", "EscapeCommFunction fails on a pty under wine (error 50)")):
        skip(name, reason)
    state["server"].kill()
    end_session()
    return summary("windows end-to-end")


if __name__ == "__main__":
    sys.exit(main())
