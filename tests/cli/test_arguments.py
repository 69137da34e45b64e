"""Command lines the tool refuses: each with its message and exit status 2, and not one byte
sent to the port it was given."""
import re
import subprocess

import pytest

from conftest import SIM, pending_bytes, pseudo_terminal, run

REFUSED = [
    # octal-looking numbers are refused, not read as octal (0600 would be address 0x0180)
    (["eeprom", "write", "0600", "0x5a"], "address '0600' has a leading 0"),
    (["xyz", "08"], "frame count '08' has a leading 0"),
    # ranges are in the messages
    (["eeprom", "write", "70000", "1"], "address must be 0 to 65535"),
    (["eeprom", "write", "0x1000", "256"], "value must be 0 to 255"),
    (["eeprom", "write", "0x1000", "0x1FF"], "value must be 0 to 255"),
    (["eeprom", "dump", "0xFFF0", "17"], "byte count must be 1 to 16"),
    (["xyz", "0"], "frame count must be 1 to 65535"),
    (["raw", "65536"], "frame count must be 1 to 65535"),
    (["free", "0x1000000"], "microseconds must be 1 to 16777215"),
    (["xyz", "--repeat", "0"], "--repeat must be 1 to 1000000"),
    # negative numbers are refused as numbers, not as unknown options
    (["eeprom", "write", "-5", "1"], "address must be 0 to 65535: negative numbers"),
    (["xyz", "--repeat", "-2"], "--repeat must be 1 to 1000000: negative numbers"),
    (["xyz", "12abc"], "frame count must be a decimal number or 0x"),
    (["xyz", "0x"], "frame count must be a decimal number or 0x"),
    (["xyz", "--seconds", "20"], "at most 16.777215 s"),
    (["xyz", "--interval", "nan"], "--interval must be a decimal number"),
    (["xyz", "--white", "1,2,3,4"], "--white must be three numbers"),
    (["xyz", "--white", "0.3,2"], "--white y must be 0 to 1"),
    (["xyz", "--white", "D75"], "--white must be X,Y,Z, D50@Y, D65@Y, x,y@Y or first"),
    (["xyz", "--white", "D65"], "--white D65 needs the white's luminance: D65@Y"),
    (["xyz", "--white", "95,0,108"], "--white: Y must be above 0"),
    (["xyz", "10", "--seconds", "1"], "excludes"),
    (["xyz", "--max-seconds", "2"], "--max-seconds needs --adaptive"),
    (["xyz", "--min-seconds", "2"], "--min-seconds needs --adaptive"),
    (["xyz", "--adaptive", "--min-seconds", "3", "--max-seconds", "2"], "is above --max-seconds"),
    (["xyz", "--refresh-mode", "sometimes"], "--refresh-mode must be auto, refresh or steady"),
    (["xyz", "--refresh-mode", "steady", "--refresh", "60"], "the refresh mode is steady"),
    # an empty name is refused, never taken as not given (nor as the root folder)
    (["xyz", "--ccmx", ""], "--ccmx needs a name"),
    (["eeprom", "dump", "--out", ""], "--out needs a name"),
    (["eeprom", "write", "0x300", "1", "--backup-dir", ""], "--backup-dir needs a name"),
    (["eeprom", "restore", "/nonexistent/image.bin"], "cannot read the memory image"),
    (["eeprom", "restore", "/dev/zero"], "/dev/zero is not a regular file"),
    (["eeprom", "restore", "/"], "/ is a directory, not a memory image"),
    # the calibration region, and 0xFFFF whose write rewrites address 0, need --force
    (["eeprom", "write", "0x14", "0"], "calibration region"),
    (["eeprom", "write", "511", "0"], "calibration region"),
    (["eeprom", "write", "0xFFFF", "0"], "calibration region"),
    (["bogus"], "not expected"),
    (["xyz", "60", "rate"], "not expected"),
    ([], "no command given"),
]


@pytest.mark.parametrize("args,message", REFUSED, ids=[" ".join(a) or "none" for a, _ in REFUSED])
def test_refused_before_anything_is_sent(args, message):
    with pseudo_terminal() as (master, port):
        result = run("--port", port, *args)
        assert result.returncode == 2, result.stderr
        assert message in result.stderr
        assert "(see --help)" in result.stderr
        assert result.stdout == ""
        assert pending_bytes(master) == b""


def test_links_are_exclusive():
    result = run("--sim", "steady-white", "--port", "/dev/null", "info")
    assert result.returncode == 2
    assert "give one of --sim, --port and --driver" in result.stderr
    result = run("--sim", "no-such-display", "info")
    assert result.returncode == 2
    assert "no simulator preset 'no-such-display'" in result.stderr


@pytest.mark.parametrize("command", [["info"], ["rate"], ["xyz"], ["xyz-linear"], ["readings"],
                                     ["raw"], ["free"], ["eeprom", "dump"], ["eeprom", "write"],
                                     ["eeprom", "restore"]])
def test_every_command_has_its_own_help(command):
    result = run(*command, "--help")
    assert result.returncode == 0
    assert f"Usage: tqsense-cli {' '.join(command)}" in result.stdout
    assert "Exit status: 0 done" in result.stdout


def test_version_names_the_project_version_and_colour_library():
    result = run("--version")
    assert result.returncode == 0
    assert re.match(r"tqsense-cli \d+\.\d+\.\d+\n", result.stdout)
    assert "colour values: Little CMS" in result.stdout


def test_without_a_driver_the_link_is_unavailable(monkeypatch):
    # On Linux the driver link is the instrument on USB, and no TQSENSE_USB names one.
    monkeypatch.delenv("TQSENSE_USB", raising=False)
    result = run("info")
    assert result.returncode == 3
    assert "no instrument on USB named: give --usb VID:PID" in result.stderr
    assert "No such file or directory (errno 2)" in result.stderr


def test_the_simulators_presets_are_listed_under_both_names():
    listed = subprocess.run([SIM, "--list"], capture_output=True, text=True, timeout=30)
    presets = subprocess.run([SIM, "--presets"], capture_output=True, text=True, timeout=30)
    assert listed.returncode == presets.returncode == 0
    assert presets.stdout == listed.stdout and "bright-white" in presets.stdout
