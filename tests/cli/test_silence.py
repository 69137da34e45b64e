"""An instrument that stops answering: the tool says so after the library's own time-out (5 s
for a request that measures nothing) and keeps what it had already printed."""
import signal
import subprocess
import time

from conftest import CLI, FRAMING, pending_bytes, pseudo_terminal, Lines, run_json, simulator


def test_an_instrument_that_never_answers():
    with pseudo_terminal() as (master, port):
        started = time.monotonic()
        result, doc = run_json("--port", port, "info")
        elapsed = time.monotonic() - started
        sent = pending_bytes(master)
    assert result.returncode == 1
    error = doc["error"]
    assert (error["code"], error["value"], error["system"]) == ("ERR_BAD_REPLY", 0x10004, False)
    assert ("start-up failed: the instrument stopped answering (no byte within 5.0 s); the "
            "library reported that the instrument's reply was missing or malformed "
            "(ERR_BAD_REPLY, 0x10004)") in result.stderr
    assert elapsed < 10
    assert sent.startswith(FRAMING[:2])  # the reset request went out, and nothing after it


def test_an_instrument_that_stops_answering_keeps_what_was_read():
    with simulator("modulated-white") as (port, sim):
        tool = subprocess.Popen([CLI, "--port", port, "eeprom", "dump"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        lines = Lines(tool.stdout)
        first = lines.next(10)
        sim.send_signal(signal.SIGSTOP)
        try:
            rest, err = tool.communicate(timeout=30)
        finally:
            sim.send_signal(signal.SIGCONT)
        rest = lines.pending.decode() + rest
    assert first.startswith("0000: FF FF FF FF FF 03 02 FF 54 51 53 30 30 34 32 37")
    assert tool.returncode == 1
    assert "the instrument stopped answering (no byte within 5.0 s)" in err
    assert "reading calibration memory at 0x" in err
    assert all(line[4:6] == ": " for line in rest.splitlines())  # whole lines, flushed
