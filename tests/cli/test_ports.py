"""Serial ports: only terminal devices, one program at a time, measurements over a
pseudo-terminal, and clear words when the line goes away."""
import fcntl
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import (CLI, FRAMING, REQUESTS, TRUTH, pending_bytes, pseudo_terminal, Lines, run,
                      run_json, simulator, within, xyz)


@pytest.mark.parametrize("path", ["regular", "/dev/null"])
def test_only_a_terminal_device_is_a_serial_port(tmp_path, path):
    if path == "regular":
        path = tmp_path / "not-a-port"
        path.write_bytes(b"calibration notes\n")
    before = open(path, "rb").read()
    result = run("--port", path, "xyz")
    assert result.returncode == 3
    assert f"{path} is not a serial port (not a terminal device)" in result.stderr
    assert open(path, "rb").read() == before


def test_a_port_that_does_not_exist_is_named():
    result = run("--port", "/dev/no-such-tty", "info")
    assert result.returncode == 3
    assert "cannot open /dev/no-such-tty: No such file or directory (errno 2)" in result.stderr


def test_a_busy_port_names_who_holds_it():
    with pseudo_terminal() as (master, port):
        with open(port, "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            result = run("--port", port, "xyz")
        assert result.returncode == 3
        assert f"{port} is busy: " in result.stderr
        assert f"(pid {os.getpid()}) has it open for its own use" in result.stderr
        assert pending_bytes(master) == b""


def test_two_tools_on_one_port():
    # Exact converters: the reading is compared with the truth to a tolerance that noise can pass.
    with simulator("modulated-120", real_time=True, extra=["--noise", "off"]) as (port, _):
        first = subprocess.Popen([CLI, "--port", port, "--json", "xyz", "240"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)  # the first one has the port by now
        second = run("--port", port, "rate")
        out, err = first.communicate(timeout=60)
    assert second.returncode == 3
    assert f"tqsense-cli (pid {first.pid})" in second.stderr
    assert first.returncode == 0, err  # the second one sent nothing in between
    assert within(xyz(json.loads(out)["readings"][0]), TRUTH["modulated-120"], 0.005)


def test_measuring_over_a_pseudo_terminal():
    with simulator("ntsc-grey") as (port, _):
        result, doc = run_json("--port", port, "xyz", "100", "--repeat", "2")
    assert result.returncode == 0, result.stderr
    assert doc["link"] == {"kind": "serial port", "port": port}
    assert doc["refresh"]["rate_hz"] == pytest.approx(59.94, abs=0.01)
    for reading in doc["readings"]:
        assert within(xyz(reading), TRUTH["ntsc-grey"], 0.005)
        assert abs(reading["cct_K"] - 6504) <= 50
        assert "truth_X" not in reading  # only the simulator in process knows the truth


def test_a_line_that_goes_away():
    with simulator("modulated-white", real_time=True) as (port, sim):
        tool = subprocess.Popen([CLI, "--port", port, "xyz", "--repeat", "20"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        Lines(tool.stdout).next(20)  # the refresh rate
        sim.kill()
        sim.wait()
        _, err = tool.communicate(timeout=30)
    assert tool.returncode == 1
    assert "the serial line was closed (Input/output error (errno 5))" in err


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root to run the tool as another user")
def test_a_user_other_than_root_can_open_the_port_again():
    """TIOCEXCL, which keeps other programs out while the tool runs, is cleared on close: for a
    user other than root (root ignores it) the second run on the same port works too."""
    with simulator("steady-white") as (port, _):
        os.chmod(port, 0o666)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLI,
                     "--port", port, "info"]
        runs = [subprocess.run(as_nobody, capture_output=True, text=True, timeout=60)
                for _ in range(2)]
    for result in runs:
        assert result.returncode == 0, result.stderr
        assert result.stdout == "model 769, calibration version 0x0302, serial number TQS00427\n"


def test_a_late_reply_of_an_earlier_run_is_dropped():
    """A program that quit in the middle of a request leaves its reply on the line: the next
    run drops it before start-up instead of taking it for the answer to its own first request."""
    with simulator("steady-white", real_time=True, extra=["--fault", "late@1:2000"]) as (port, _):
        line = os.open(port, os.O_RDWR | os.O_NOCTTY)
        # An EEPROM read of 4 bytes, whose answer tqsense-sim holds back 2 s.
        os.write(line, FRAMING[:2] + bytes([0xC0, REQUESTS["CMD_EEPROM_READ"], 0x00, 0x1F, 4, 0, 4,
                                            0]) + FRAMING[2:4])
        os.close(line)
        result, doc = run_json("--port", port, "info")
    assert result.returncode == 0, result.stderr
    assert f"dropped the late reply of an earlier request on {port}" in result.stderr
    assert doc["device"]["serial_number"] == "TQS00427"


def test_trace_shows_every_frame_with_a_time_stamp(tmp_path):
    trace = tmp_path / "line.trace"
    with simulator("steady-white") as (port, _):
        result = run("--port", port, "--trace", trace, "eeprom", "dump", "8", "1")
    assert result.returncode == 0, result.stderr
    lines = trace.read_text().splitlines()
    assert lines[0].startswith("# tqsense-cli line trace, begun 20")
    stamps = [float(line.split()[0]) for line in lines[1:]]
    assert stamps == sorted(stamps)
    kinds = [line.split()[1] for line in lines[1:]]
    assert kinds[:2] == ["probe", "answer"]
    assert set(kinds[2:]) == {"sent", "received"}
    read = REQUESTS["CMD_EEPROM_READ"]
    request = FRAMING[:2] + bytes([0xC0, read, 0x08, 0x1F, 4, 0, 4, 0]) + FRAMING[2:4]
    reply = FRAMING[4:6] + bytes([read, 0, 0x08, 0x1F, 4, 0, 4, 0]) + b"TQS0" + FRAMING[6:8]
    assert lines[-2].split()[2:] == [f"{b:02X}" for b in request]
    assert lines[-1].split()[2:] == [f"{b:02X}" for b in reply]
    assert run("--sim", "steady-white", "--trace", trace, "info").returncode == 2


def test_ports_lists_the_serial_ports():
    result, doc = run_json("ports")
    assert result.returncode == 0, result.stderr
    assert doc["ports"]["count"] == len(doc["readings"])
    for port in doc["readings"]:
        assert port["path"].startswith("/dev/")
        assert isinstance(port["busy"], bool)
        if "latency_timer_ms" in port and port["latency_timer_ms"] > 1:
            assert "round trips of a start-up" in port["advice"]
    text = run("ports")
    assert text.returncode == 0
    assert len(text.stdout.splitlines()) >= max(1, len(doc["readings"]))
    if not doc["readings"]:
        assert text.stdout == "no serial ports found\n"
    free = [p["path"] for p in doc["readings"] if not p["busy"]]
    if free:
        # A program that holds a port open without a lock is named.
        holder = os.open(free[0], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            _, again = run_json("ports")
        finally:
            os.close(holder)
        held = next(p for p in again["readings"] if p["path"] == free[0])
        assert held["busy"]
        assert f"(pid {os.getpid()})" in held["open_in"]
