#!/usr/bin/env python3
"""The spool's cost against the size of its backlog, with the built driver: checks that the
disk has room for the backlog, builds N event spool files (200,000 by default), starts
`drvlarna --headless` on them with the server away and measures the start-up time and the
idle CPU, then starts msgserver and drains the backlog, printing the drain rate by fifths
and the whole drain's time. Every figure is printed with the machine's load average beside
it. Never part of ctest.

Usage: spool_backlog_bench.py --build DIR [--files N] [--dir FOLDER] [--idle-seconds S]
                              [--startups K] [--keep]

The backlog goes to FOLDER (default $DRV_BENCH_DIR, else /var/tmp: /tmp is often a small
RAM disk) and is removed afterwards unless --keep is given.
"""

import argparse
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from system_bench import (FIRST_NUMBER, STORED_EVENT, CpuWindow, Driver, MsgServer, Pty,  # noqa: E402
                          build_commit, free_port, machine)

BYTES_PER_FILE = 4096  # a 24-byte file still takes a block
# Left free beyond the backlog: the driver itself warns when its spool disk runs low (1 % or
# 100 MB), and the machine's other users need room too.
MARGIN_BYTES = 1 << 30
MARGIN_INODES = 100_000


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def figure(text):
    """One measured figure, with the load average it was taken under."""
    print(f"{text}  [load {load()}]", flush=True)


def check_room(folder, files):
    """Free space and inodes for the backlog and a margin; the reason when there are not."""
    st = os.statvfs(folder)
    need_bytes = files * BYTES_PER_FILE + max(MARGIN_BYTES, files * BYTES_PER_FILE // 2)
    free_bytes = st.f_bavail * st.f_frsize
    if free_bytes < need_bytes:
        return (f"{files:,} files need {need_bytes / 1e9:.1f} GB free (backlog and margin), "
                f"{free_bytes / 1e9:.1f} GB there")
    need_inodes = files + max(MARGIN_INODES, files // 2)
    if st.f_files and st.f_favail < need_inodes:
        return f"{files:,} files need {need_inodes:,} free inodes (backlog and margin), {st.f_favail:,} there"
    return None


def build_backlog(spool, files):
    """N event files named like the driver names them (unique hex values), oldest first."""
    record = bytearray(20)
    record[4] = 2
    record[19] = 0x27
    base = 0x5265C00
    now = time.time()
    for n in range(files):
        record[0:4] = (FIRST_NUMBER * 10000 + n % 90000).to_bytes(4, "little")
        path = os.path.join(spool, f"{base + n:X}.dd8")
        with open(path, "wb") as f:
            f.write(STORED_EVENT + bytes(record))
        # A second apart, so that the oldest-first order is the order of the names.
        t = now - files + n
        os.utime(path, (t, t))


def measure_startups(drvlarna, work, pty, port, files, count):
    """Time from the start to the open port, `count` times; each driver is stopped again."""
    times = []
    for _ in range(count):
        started = time.monotonic()
        driver = Driver(drvlarna, work, pty.name, True, port)
        times.append(time.monotonic() - started)
        driver.stop()
    figure(f"start-up with {files:,} files waiting (to the open port): median {statistics.median(times):.3f} s "
           f"of {count} (" + ", ".join(f"{t:.3f}" for t in times) + ")")


def drain(server, files, began):
    """Waits for the whole backlog at the server and prints the rate by fifths."""
    deadline = began + max(600, files / 50)
    while time.monotonic() < deadline and len(server.of_type("mtStoredEvent")) < files:
        time.sleep(0.5)
    # Each fifth's rate from the arrival times the server's lines were stamped with.
    arrivals = sorted(t for t, _, _ in server.of_type("mtStoredEvent"))
    if len(arrivals) < files:
        figure(f"drain not finished: {len(arrivals):,} of {files:,} delivered in {time.monotonic() - began:.0f} s")
        return
    fifth = files // 5
    rates = []
    previous = arrivals[0]  # from the first delivery: the connection's own start is not the drain
    for i in range(1, 6):
        mark = arrivals[min(len(arrivals) - 1, i * fifth - 1)]
        rates.append(fifth / max(mark - previous, 1e-6))
        previous = mark
    figure("drain rate by fifths: " + " / ".join(f"{r:,.0f}" for r in rates) + " files/s")
    figure(f"last fifth / first fifth: {100 * rates[4] / rates[0]:.0f} % (target ≥ 90 %)")
    figure(f"whole drain of {files:,} files: {arrivals[-1] - began:.1f} s from the server's start "
           f"(first file after {arrivals[0] - began:.1f} s), {files / (arrivals[-1] - began):,.0f} files/s on average")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--files", type=int, default=200000)
    parser.add_argument("--dir", default=os.environ.get("DRV_BENCH_DIR", "/var/tmp"))
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--startups", type=int, default=3)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    drvlarna = os.path.join(args.build, "src", "drvlarna")
    msgserver = os.path.join(args.build, "tools", "msgserver", "msgserver")
    for exe in (drvlarna, msgserver):
        if not os.access(exe, os.X_OK):
            print(f"{exe} is missing; build it first (cmake --build {args.build} --target drvlarna msgserver)")
            return 2

    if not os.path.isdir(args.dir):
        print(f"{args.dir} is no folder; name an existing one with --dir")
        return 2
    problem = check_room(args.dir, args.files)
    if problem:
        print(f"refusing to build the backlog in {args.dir}: {problem}; free some room or choose "
              f"another folder with --dir")
        return 2
    work = os.path.join(args.dir, f"drvbacklog-{os.getpid()}")
    spool = os.path.join(work, "spool")
    os.makedirs(spool)
    print(f"build {args.build} (source {build_commit(args.build)}); backlog in {work}", flush=True)
    port = free_port()
    pty = Pty()
    driver = None
    server = None
    try:
        t0 = time.monotonic()
        build_backlog(spool, args.files)
        figure(f"backlog of {args.files:,} files built in {time.monotonic() - t0:.1f} s")

        measure_startups(drvlarna, work, pty, port, args.files, args.startups)
        driver = Driver(drvlarna, work, pty.name, True, port)
        time.sleep(5)  # the start-up pass over the folder and the first connection attempts settle
        window = CpuWindow(driver.pid)
        window.start()
        time.sleep(args.idle_seconds)
        idle = window.stop()
        figure(f"idle CPU, server away, {args.files:,} files waiting: {idle:.2f} % of a core over "
               f"{window.wall:.0f} s ({window.wakeups_text()})")

        server = MsgServer(msgserver, port=port)
        drain(server, args.files, time.monotonic())
    finally:
        if driver:
            driver.stop()
        if server:
            server.stop()
        pty.close()
        if not args.keep:
            t0 = time.monotonic()
            shutil.rmtree(work, ignore_errors=True)
            print(f"backlog folder removed in {time.monotonic() - t0:.1f} s")
        print(f"machine: {machine()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
