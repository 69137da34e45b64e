"""An instrument that stops answering: the tool says so after the library's own time-out (5 s
for a request that measures nothing), names who else has the port open, and keeps what it had
already printed."""
import os
import signal
import subprocess
import time

from conftest import (CLI, FRAMING, REQUESTS, pending_bytes, pseudo_terminal, Lines, run_json,
                      simulator)


def test_an_instrument_that_never_answers():
    with pseudo_terminal() as (master, port):
        started = time.monotonic()
        result, doc = run_json("--port", port, "info")
        elapsed = time.monotonic() - started
        sent = pending_bytes(master)
    assert result.returncode == 1
    error = doc["error"]
    assert (error["code"], error["value"], error["system"]) == ("ETIMEDOUT", 110, True)
    assert (f"start-up failed: nothing answered on {port} within 5 s: check that this is the "
            "instrument's port, its cable and its power") in result.stderr
    # This test holds the other end open, as a forgotten program would.
    assert "; it is also open in " in result.stderr
    assert f"(pid {os.getpid()}), which may take the instrument's replies" in result.stderr
    assert elapsed < 10
    # Only the tool's probe went out (a read of one byte at 8 + 0x1F00), no start-up request.
    assert sent == (FRAMING[:2] + bytes([0xC0, REQUESTS["CMD_EEPROM_READ"], 0x08, 0x1F, 1, 0, 1, 0])
                    + FRAMING[2:4])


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


def test_a_reply_cut_off_mid_frame_is_given_up_after_5_s_of_silence():
    """Bytes that end mid-frame are no reply: the tool waits 5 s after the last one, not the 18 s
    that a stream of bytes without the answer is allowed."""
    with pseudo_terminal() as (master, port):
        started = time.monotonic()
        tool = subprocess.Popen([CLI, "--port", port, "info"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        probe = b""
        while FRAMING[2:4] not in probe and time.monotonic() - started < 10:
            probe += pending_bytes(master)
        os.write(master, FRAMING[:2] + bytes([0x80, 0x01, 0x02]))
        out, err = tool.communicate(timeout=30)
        elapsed = time.monotonic() - started
    assert tool.returncode == 1
    assert f"the instrument on {port} sent 5 bytes without answering the tool's request, then " \
           "nothing for 5 s" in err
    assert elapsed < 9
