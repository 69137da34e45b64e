"""The progress display: drawn on stderr when it is a terminal, for calls longer than about a
second, and never mixed into stdout."""
import os
import re
import select
import subprocess
import time

from conftest import CLI


def run_with_terminal_stderr(args, seconds):
    """Runs the tool with stderr on a pseudo-terminal; returns (status, stdout, what the
    terminal showed)."""
    master, slave = os.openpty()
    try:
        tool = subprocess.Popen([CLI, *args], stdout=subprocess.PIPE, stderr=slave)
        shown = b""
        end = time.monotonic() + seconds
        while tool.poll() is None and time.monotonic() < end:
            if select.select([master], [], [], 0.1)[0]:
                shown += os.read(master, 4096)
        out, _ = tool.communicate(timeout=10)
        while select.select([master], [], [], 0.1)[0]:
            shown += os.read(master, 4096)
        return tool.returncode, out.decode(), shown.decode()
    finally:
        os.close(master)
        os.close(slave)


def test_a_long_measurement_draws_a_bar_on_the_terminal():
    status, out, shown = run_with_terminal_stderr(
        ["--sim", "modulated-white", "--real-time", "xyz", "150"], 30)
    assert status == 0
    bars = re.findall(r"measuring X, Y, Z \[([#.]{30})\] +(\d+\.\d) s of (\d+\.\d) s", shown)
    assert bars, shown
    assert all(expected == "2.8" for _, _, expected in bars)  # a scan of 16 periods, 150 counted
    elapsed = [float(e) for _, e, _ in bars]
    assert elapsed == sorted(elapsed) and elapsed[0] >= 1.0
    assert bars[-1][0].count("#") > bars[0][0].count("#")
    assert "measuring the refresh rate [" in shown
    assert "\r" in shown and "#" not in out and out.startswith("refresh rate 60.0000 Hz\n")


def test_no_bar_when_stderr_is_not_a_terminal():
    result = subprocess.run([CLI, "--sim", "modulated-white", "--real-time", "xyz", "90"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert result.stderr == ""


def test_the_bar_fits_the_terminal_and_follows_a_resize():
    import fcntl
    import struct
    import termios

    def set_columns(fd, columns):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    master, slave = os.openpty()
    try:
        set_columns(slave, 50)
        tool = subprocess.Popen([CLI, "--sim", "modulated-white", "--real-time", "xyz", "300"],
                                stdout=subprocess.PIPE, stderr=slave)
        shown = {50: b"", 100: b""}
        columns = 50
        end = time.monotonic() + 30
        started = time.monotonic()
        while tool.poll() is None and time.monotonic() < end:
            if columns == 50 and time.monotonic() - started > 4.0:
                columns = 100
                set_columns(slave, 100)
            if select.select([master], [], [], 0.1)[0]:
                shown[columns] += os.read(master, 4096)
        tool.communicate(timeout=10)
    finally:
        os.close(master)
        os.close(slave)
    assert tool.returncode == 0
    for width, text in shown.items():
        drawn = [d for d in text.decode().split("\r") if "measuring" in d]
        assert drawn, width
        assert all(len(d.rstrip("\n")) < width for d in drawn), (width, drawn)
    narrow = re.findall(r"\[([#.]+)\]", shown[50].decode())
    wide = re.findall(r"\[([#.]+)\]", shown[100].decode())
    assert narrow and wide and len(narrow[-1]) < len(wide[-1]) == 30
