"""Serial ports: only terminal devices, one program at a time, measurements over a
pseudo-terminal, and clear words when the line goes away."""
import fcntl
import json
import os
import subprocess
import time

import pytest

from conftest import (CLI, TRUTH, pending_bytes, pseudo_terminal, Lines, run,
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
    with simulator("modulated-120", real_time=True) as (port, _):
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
