#!/usr/bin/env python3
"""window_e2e.py EXE PROBE MSGSERVER [SCREENSHOT_DIR]: drvlarna.exe's operator window under wine
on Xvfb.

Windows are found by title through the X server (wine names its X windows after them);
their controls' texts and places are read with window_probe.exe; pixels from screenshots
(xwd). Without a window manager wine's X window is exactly the client area. Input is real X
input (xdotool). Cases: the window with its caption suffix at 447 x 332, the indicators'
colours with the links, the tray icon and its hint, minimising into the tray and back, the
page buttons and a start without a port, a wrong and the right close password, the end of
the session, the window at 150 % scaling. With SCREENSHOT_DIR the two
pages are saved there as PNG. WINEPREFIX must name a prefix of this run's own.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

from e2e_cases import case, summary
import zlib

EXE, PROBE, MSGSERVER = (os.path.abspath(p) for p in sys.argv[1:4])
SHOTS = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
PREFIX = os.environ["WINEPREFIX"]
WORK = os.path.join(os.path.dirname(PREFIX), "window-work")
CAPTION = "Пост 7"
TITLE = "Драйвер ПКС Ларна - " + CAPTION
GREEN, RED, WHITE = (0, 128, 0), (255, 0, 0), (255, 255, 255)
STATUS_PAGE_TOP = 135
STATION_IMAGE = (161, STATUS_PAGE_TOP + 10)
SERVER_IMAGE = (419, STATUS_PAGE_TOP + 12)
ENV = dict(os.environ, WINEDEBUG="-all")


def run(*args, timeout=60, check=True):
    done = subprocess.run(list(args), env=ENV, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: exit {done.returncode} {done.stderr.decode(errors='replace')}")
    return done.stdout.decode("utf-8", "replace")


def wait_until(what, timeout, step=0.3):
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def x_windows(name, visible=True):
    """X windows whose name matches the regular expression."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", name]
    return [int(w) for w in run(*args, check=False).split()]


def x_geometry(window):
    info = run("xwininfo", "-id", str(window))
    get = lambda key: int(next(l for l in info.splitlines() if l.strip().startswith(key)).split(":")[1])
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def x_mapped(window):
    return "IsViewable" in run("xwininfo", "-id", str(window), check=False)


def grab(window):
    """The window's pixels as rows of (r, g, b), from xwd's ZPixmap dump."""
    data = subprocess.run(["xwd", "-silent", "-id", str(window)], env=ENV, capture_output=True, check=True).stdout
    f = struct.unpack(">25I", data[:100])
    header, width, height, byte_order, bytes_per_line, colours = f[0], f[4], f[5], f[7], f[12], f[19]
    assert f[11] == 32, f"{f[11]} bits per pixel"
    pixels = data[header + colours * 12:]
    fmt = "<I" if byte_order == 0 else ">I"
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = struct.unpack_from(fmt, pixels, y * bytes_per_line + x * 4)[0]
            row.append(((v >> 16) & 255, (v >> 8) & 255, v & 255))
        rows.append(row)
    return rows


def save_png(rows, path):
    raw = b"".join(b"\0" + bytes(c for px in r for c in px) for r in rows)
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def indicator_colour(rows, place):
    """The colour of an indicator's frame, or None when the picture is not the frame drawing:
    white above the frame (rows 0..2), the 2-pixel frame from row 3 to 14 in one colour."""
    left, top = place
    px = lambda x, y: rows[top + y][left + x]
    colour = px(0, 3)
    frame = [(x, y) for y in (3, 4, 13, 14) for x in range(16)] + [(x, y) for x in (0, 1, 14, 15) for y in range(3, 15)]
    if all(px(x, y) == WHITE for x in range(16) for y in range(3)) and all(px(x, y) == colour for x, y in frame):
        return colour
    return None


def probe(title):
    """The controls of the top window whose title starts with `title`: (class, text, (l, t, w, h), visible)."""
    out = run("wine", PROBE, "list", title, check=False)
    controls = []
    for line in out.splitlines():
        parts = line.rstrip("\r").split("\t")
        if len(parts) == 5:
            controls.append((parts[0], parts[1], tuple(int(v) for v in parts[2].split(",")), parts[3] == "1"))
    return controls


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_ini(folder, port):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    text = (f"[port]\r\nComPort=COM255\r\n[main]\r\nSendK8=1\r\nCaption={CAPTION}\r\nPathForSoob=\r\n"
            f"[ServerHost]\r\nAddress=127.0.0.1\r\nPort={port}\r\n")
    with open(os.path.join(folder, "drvlarna.ini"), "wb") as f:
        f.write(text.encode("cp1251"))


def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        xvfb.kill()
        return None, None
    return xvfb, ":" + number.decode().strip()


def end_session():
    subprocess.run(["wineserver", "-k"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Driver:
    def __init__(self, folder):
        self.log = open(os.path.join(folder, "wine-output.txt"), "wb")
        self.process = subprocess.Popen(["wine", EXE], cwd=folder, env=ENV, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log)
        windows = wait_until(lambda: x_windows("^" + TITLE + "$"), 90)
        assert windows, "no window titled " + TITLE
        self.window = windows[0]

    def ended(self, timeout):
        try:
            self.process.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def hover_tooltip(tray):
    """Moves the mouse onto the tray's first icon; returns the height of the tooltip that
    appears (an unnamed window of wine's own), then moves the mouse away."""
    before = set(x_windows("^$"))

    def tips():
        # Small moves on the icon, as a hand makes: the tooltip waits for the mouse to rest.
        for x in (8, 10, 12):
            run("xdotool", "mousemove", "--window", str(tray), str(x), "10")
            time.sleep(0.2)
        return [w for w in x_windows("^$") if w not in before and x_geometry(w)[3] < 200]

    tips = wait_until(tips, 15)
    height = x_geometry(tips[0])[3] if tips else 0
    run("xdotool", "mousemove", "600", "700")
    wait_until(lambda: not any(x_mapped(w) for w in tips), 10)
    return height


def check_labels(controls, scale):
    """Every label of the status page ends before the next control on its line."""
    by_text = {c[1]: c[2] for c in controls}
    for label, right in (("Контроль связи со станцией", STATION_IMAGE[0]), ("Связь с сервером сообщений", SERVER_IMAGE[0]),
                         ("Дата и время запуска", 127), ("Пароль для закрытия", 127)):
        assert label in by_text, f"no {label!r}"
        left, _, width, _ = by_text[label]
        assert left + width <= round(right * scale), f"{label!r} runs to {left + width}, past {round(right * scale)}"


def set_dpi(dpi):
    """The scaling of the screen, read when a wine session starts."""
    end_session()
    run("wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f",
        timeout=120)
    end_session()


def type_into(title, text):
    dialog = wait_until(lambda: x_windows("^" + title + "$"), 20)
    assert dialog, f"no {title}"
    run("xdotool", "windowfocus", "--sync", str(dialog[0]))
    time.sleep(0.3)
    run("xdotool", "type", "--delay", "60", text)
    run("xdotool", "key", "Return")


def main():
    if not shutil.which("Xvfb") or not shutil.which("xdotool") or not shutil.which("xwd"):
        print("skip window tests: Xvfb, xdotool or xwd missing", flush=True)
        return 0
    xvfb, display = start_xvfb()
    if xvfb is None:
        print("skip window tests: Xvfb did not start", flush=True)
        return 0
    ENV["DISPLAY"] = display
    end_session()  # a session started without this display would show nothing on it
    # One session for the cases; the server is up when this returns, so that ending it at the
    # end cannot miss it.
    subprocess.run(["wineserver", "-p", "600"], env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    port = free_port()
    folder = os.path.join(WORK, "window")
    write_ini(folder, port)
    server = None
    driver = None
    try:
        driver = Driver(folder)
        state = {}

        def appears():
            x, y, width, height = x_geometry(driver.window)
            assert (width, height) == (447, 332), f"client area {width} x {height}"
            controls = probe(TITLE)
            assert controls and controls[0][1] == TITLE, f"title {controls[:1]}"
            texts = [c[1] for c in controls]
            assert "КПО Миреол 2008 - Драйвер ПКС Ларна - " + CAPTION in texts, "no title band with the caption"
            for text in ("Контроль связи со станцией", "Связь с сервером сообщений", "Дата и время запуска",
                         "Пароль для закрытия", "Состояние", "Настройки", "Com порт", "Запустить",
                         "Сканировать заново"):
                assert text in texts, f"no {text!r}"
            password = controls[texts.index("Пароль для закрытия") + 1]
            assert len(password[1]) == 5 and password[1].isdigit() and password[2][:2] == (127, STATUS_PAGE_TOP + 66), \
                f"close password label {password}"
            state["password"] = password[1]
            check_labels(controls, 1)

        def indicators_follow_links():
            rows = wait_until(lambda: (lambda r: r if indicator_colour(r, STATION_IMAGE) == RED
                                       and indicator_colour(r, SERVER_IMAGE) == RED else None)(grab(driver.window)), 20)
            assert rows, "station and server indicators not red without receiver and server"
            state["tip_both_down"] = hover_tooltip(state["tray"])
            nonlocal server
            server = subprocess.Popen([MSGSERVER, "--port", str(port)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            rows = wait_until(lambda: (lambda r: r if indicator_colour(r, SERVER_IMAGE) == GREEN else None)(
                grab(driver.window)), 40)
            assert rows, "server indicator not green with the server up"
            assert indicator_colour(rows, STATION_IMAGE) == RED, "station indicator not red without the receiver"
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                save_png(rows, os.path.join(SHOTS, "window-win32-status.png"))

        def tray_icon_with_hint():
            trays = x_windows("^Wine System Tray$")
            assert trays, "no tray window"
            state["tray"] = trays[0]
            icon = grab(trays[0])
            assert any(px not in (icon[0][0],) for row in icon[2:18] for px in row[2:18]), "tray shows no icon"

        def hint_follows_links():
            both_down, station_down = state["tip_both_down"], hover_tooltip(state["tray"])
            assert both_down > 0 and station_down > 0, f"no tooltip on the tray icon ({both_down}, {station_down})"
            # The caption line and one line per link down: one line fewer once the server is up.
            assert both_down > station_down, f"hint heights {both_down} with both links down, {station_down} with one"

        def minimise_and_restore():
            run("wine", PROBE, "minimise", TITLE)
            assert wait_until(lambda: not x_mapped(driver.window), 15), "still shown after minimising"
            run("xdotool", "mousemove", "--window", str(state["tray"]), "10", "10", "click", "--repeat", "2",
                "--delay", "80", "1")
            assert wait_until(lambda: x_mapped(driver.window), 15), "not back after a double click on the tray icon"
            run("xdotool", "mousemove", "600", "700")

        def setup_page():
            run("xdotool", "mousemove", "--window", str(driver.window), "120", "96", "click", "1")
            shown = wait_until(lambda: [c for c in probe(TITLE) if c[1] == "setup" and c[3]], 10)
            assert shown, "page setup not shown"
            time.sleep(0.5)
            if SHOTS:
                save_png(grab(driver.window), os.path.join(SHOTS, "window-win32-setup.png"))
            # "Запустить" with no port in the list: the port group's message in advsm, then a rescan.
            run("xdotool", "mousemove", "--window", str(driver.window), "212", "181", "click", "1")
            message = wait_until(lambda: x_windows("^advsm$"), 20)
            assert message, "no advsm after starting without a port"
            texts = [c[1] for c in probe("advsm")]
            width = x_geometry(message[0])[2]
            assert "Порт уже занят!" in texts and width == 150, f"advsm {width} wide with {texts}"
            run("xdotool", "windowfocus", "--sync", str(message[0]))
            run("xdotool", "key", "Return")
            assert wait_until(lambda: not x_windows("^advsm$"), 10), "advsm stays"
            assert "Запустить" in [c[1] for c in probe(TITLE)], "run button changed after a failed start"
            run("xdotool", "mousemove", "--window", str(driver.window), "44", "96", "click", "1")
            assert wait_until(lambda: [c for c in probe(TITLE) if c[1] == "Default" and c[3]], 10), "no way back"

        def wrong_password():
            run("wine", PROBE, "close", TITLE)
            type_into("Закрытый доступ", "00000")
            message = wait_until(lambda: x_windows("^advsm$"), 20)
            assert message, "no advsm after a wrong password"
            width = x_geometry(message[0])[2]
            texts = [c[1] for c in probe("advsm")]
            assert "Не правильный пароль." in texts and width == 210, f"advsm {width} wide with {texts}"
            run("xdotool", "windowfocus", "--sync", str(message[0]))
            run("xdotool", "key", "Return")
            assert wait_until(lambda: not x_windows("^advsm$"), 10), "advsm stays"
            assert driver.process.poll() is None and x_mapped(driver.window), "the driver did not stay"

        def right_password_from_tray():
            # The tray menu: Up from nothing selects its last item, "Закрыть".
            run("xdotool", "mousemove", "--window", str(state["tray"]), "10", "10", "click", "3")
            time.sleep(1)
            run("xdotool", "key", "Up", "Return")
            type_into("Закрытый доступ", state["password"])
            assert driver.ended(30), "still running after the right password"
            assert not x_windows("^" + TITLE + "$", visible=False), "window left"

        case("window appears with its caption at 447 x 332", appears)
        case("tray icon exists", tray_icon_with_hint)
        if "tray" in state:
            case("indicators follow the links (red, then the server green)", indicators_follow_links)
            case("tray hint follows the links", hint_follows_links)
            case("minimise hides into the tray, a double click brings it back", minimise_and_restore)
        case("page buttons switch the pages; a start without a port says so", setup_page)
        case("wrong close password shows advsm and the driver stays", wrong_password)
        if "tray" in state:
            case("right close password from the tray menu ends it", right_password_from_tray)
        driver.stop()

        def session_end():
            second = Driver(folder)
            try:
                time.sleep(2)
                began = time.monotonic()
                subprocess.Popen(["wine", "wineboot", "--end-session"], env=ENV, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                assert second.ended(20), "still running after the end of the session"
                took = time.monotonic() - began
                print(f"     ended {took:.1f} s after the session's end began", flush=True)
                assert took < 5 + 3, f"took {took:.1f} s"  # the 5 s limit, plus wine's own start of wineboot
                assert second.process.returncode == 0, f"exit code {second.process.returncode}"
                assert not x_windows("^Закрытый доступ$"), "asked for the password"
            finally:
                second.stop()

        case("end of the session stops it without the password", session_end)

        def scaled_150_percent():
            set_dpi(144)
            try:
                third = Driver(folder)
                try:
                    _, _, width, height = x_geometry(third.window)
                    assert (width, height) == (671, 498), f"client area {width} x {height} at 150 %"
                    check_labels(probe(TITLE), 1.5)
                finally:
                    third.stop()
            finally:
                set_dpi(96)

        case("at 150 % the window and its places scale and the labels fit", scaled_150_percent)
    finally:
        if driver:
            driver.stop()
        if server:
            server.kill()
            server.wait()
        end_session()
        xvfb.kill()
        xvfb.wait()
    return summary("windows window tests")


if __name__ == "__main__":
    sys.exit(main())
