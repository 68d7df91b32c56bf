#!/usr/bin/env python3
"""The spool's cost against the size of its backlog, with the built driver: builds a backlog
of N event spool files (200,000 by default), starts `drvlarna --headless` on it with the
server away and measures the start-up time and the idle CPU, then starts msgserver and
drains the backlog, printing the drain rate by fifths. Never part of ctest.

Usage: spool_backlog_bench.py --build DIR [--files N] [--idle-seconds S] [--keep]
"""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from system_bench import (FIRST_NUMBER, STORED_EVENT, CpuWindow, Driver, MsgServer, Pty,  # noqa: E402
                          free_port, load1, machine)

BYTES_PER_FILE = 4096  # a 24-byte file still takes a block


def check_room(folder, files):
    """Free space and inodes for the backlog, with a margin; the reason when there are not."""
    st = os.statvfs(folder)
    need_bytes = files * BYTES_PER_FILE * 2
    if st.f_bavail * st.f_frsize < need_bytes:
        return f"{need_bytes / 1e9:.1f} GB free needed, {st.f_bavail * st.f_frsize / 1e9:.1f} GB there"
    if st.f_files and st.f_favail < files * 2:
        return f"{files * 2:,} free inodes needed, {st.f_favail:,} there"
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--files", type=int, default=200000)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    drvlarna = os.path.join(args.build, "src", "drvlarna")
    msgserver = os.path.join(args.build, "tools", "msgserver", "msgserver")

    root = os.environ.get("DRV_BENCH_DIR", "/tmp")
    problem = check_room(root, args.files)
    if problem:
        print(f"not enough room in {root}: {problem}")
        return 2
    work = os.path.join(root, f"drvbacklog-{os.getpid()}")
    spool = os.path.join(work, "spool")
    os.makedirs(spool)
    print(f"machine: {machine()}; load {load1()} at start")
    t0 = time.monotonic()
    build_backlog(spool, args.files)
    print(f"backlog of {args.files:,} files built in {time.monotonic() - t0:.1f} s")

    port = free_port()
    pty = Pty()
    driver = None
    server = None
    try:
        started = time.monotonic()
        driver = Driver(drvlarna, work, pty.name, True, port)
        print(f"start-up with {args.files:,} files waiting: {time.monotonic() - started:.3f} s to the open port")
        time.sleep(5)  # the start-up scan and the first connection attempts settle
        window = CpuWindow(driver.pid)
        window.start()
        time.sleep(args.idle_seconds)
        idle = window.stop()
        print(f"idle CPU, server away, {args.files:,} files: {idle:.2f} % of a core ({window.wakeups_text()})")

        server = MsgServer(msgserver, port=port)
        began = time.monotonic()
        deadline = began + max(600, args.files / 50)
        while time.monotonic() < deadline and len(server.of_type("mtStoredEvent")) < args.files:
            time.sleep(0.2)
        # Each fifth's rate from the arrival times the server's lines were stamped with.
        arrivals = sorted(t for t, _, _ in server.of_type("mtStoredEvent"))
        if len(arrivals) < args.files:
            print(f"drain not finished: {len(arrivals):,} of {args.files:,} delivered")
        else:
            fifth = args.files // 5
            rates = []
            previous = arrivals[0]  # from the first delivery: the connection's own start is not the drain
            for i in range(1, 6):
                mark = arrivals[min(len(arrivals) - 1, i * fifth - 1)]
                rates.append(fifth / max(mark - previous, 1e-6))
                previous = mark
            print("drain rate by fifths: " + ", ".join(f"{r:,.0f}" for r in rates) + " files/s")
            print(f"last fifth / first fifth: {100 * rates[4] / rates[0]:.0f} % (target ≥ 90 %); "
                  f"all drained in {arrivals[-1] - began:.0f} s")
        print(f"load {load1()} at the end")
    finally:
        if driver:
            driver.stop()
        if server:
            server.stop()
        pty.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
