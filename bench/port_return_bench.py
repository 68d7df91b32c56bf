#!/usr/bin/env python3
"""port_return_bench.py --build DIR [--returns N]

How long the built driver takes to open the receiver's port again after its USB adapter
comes back, and after its [ComMap] link is re-pointed: a pty behind a link, pulled (hung up,
link removed) and plugged in again (a new pty, the link renamed into place as udev does).
Prints one figure a line: name=value (milliseconds from the link's arrival to the driver's
operator line)."""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
import tty


class Line:
    """A pty standing in for the adapter; the test end is the master."""

    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.name = os.ttyname(slave)
        os.close(slave)

    def close(self):
        os.close(self.master)


def point(link, target):
    temporary = link + ".tmp-udev"
    if os.path.lexists(temporary):
        os.unlink(temporary)
    os.symlink(target, temporary)
    os.rename(temporary, link)


class Driver:
    def __init__(self, exe, workdir, device):
        with open(os.path.join(workdir, "drvlarna.ini"), "w") as f:
            f.write(f"[port]\nComPort=COM1\n[main]\nSendK8=0\nLog=0\nPathForSoob=spool/\n[ComMap]\nCOM1={device}\n")
        self.proc = subprocess.Popen([exe, "--headless"], cwd=workdir, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode(errors="replace")))

    def count(self, text):
        with self.lock:
            return sum(text in line for _, line in self.lines)

    def wait_next(self, text, seen, timeout=15.0):
        """The time of the (seen+1)-th line holding text, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                hits = [t for t, line in self.lines if text in line]
            if len(hits) > seen:
                return hits[seen]
            time.sleep(0.005)
        return None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def figures(name, values):
    if not values:
        print(f"{name}_missed=all")
        return
    values = sorted(values)
    print(f"{name}_count={len(values)}")
    print(f"{name}_median_ms={values[len(values) // 2]:.0f}")
    print(f"{name}_max_ms={values[-1]:.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--returns", type=int, default=10)
    args = parser.parse_args()
    exe = os.path.abspath(os.path.join(args.build, "src", "drvlarna"))
    workdir = tempfile.mkdtemp(prefix="drvbench-port-")
    link = os.path.join(workdir, "usb-adapter")
    line = Line()
    point(link, line.name)
    driver = Driver(exe, workdir, link)
    returns, repoints = [], []
    try:
        time.sleep(1.0)
        for _ in range(args.returns):
            lost = driver.count("потерян")
            os.unlink(link)
            line.close()
            if driver.wait_next("потерян", lost) is None:
                sys.exit("the driver never saw the device go")
            time.sleep(0.3)
            back = driver.count("снова открыт")
            line = Line()
            point(link, line.name)
            arrived = time.monotonic()
            opened = driver.wait_next("снова открыт", back)
            if opened is not None:
                returns.append((opened - arrived) * 1000)
            time.sleep(0.2)
        for _ in range(args.returns):
            moved = driver.count("указывает на другое устройство")
            other = Line()
            point(link, other.name)
            arrived = time.monotonic()
            followed = driver.wait_next("указывает на другое устройство", moved)
            if followed is not None:
                repoints.append((followed - arrived) * 1000)
            line.close()
            line = other
            time.sleep(0.2)
    finally:
        driver.stop()
        line.close()
    figures("port_return", returns)
    figures("link_repoint", repoints)


if __name__ == "__main__":
    main()
