"""Failures raised as tqsense.Error, with code, name, origin and sentence."""

from __future__ import annotations

import errno
import os

import pytest
import serial

import tqsense
from lines import InterruptedLine


def expect_error(error: tqsense.Error, code: int, name: str, is_system: bool) -> None:
    assert (error.code, error.name, error.is_system) == (code, name, is_system)
    assert error.sentence and error.sentence in str(error)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda inst: inst.xyz(frames=20), "ERR_NO_REFRESH_RATE"),
        (lambda inst: inst.readings(frames=20), "ERR_NO_REFRESH_RATE"),
        (lambda inst: inst.xyz(frames=0), "ERR_BAD_ARGUMENT"),
        (lambda inst: inst.readings(micros=0), "ERR_BAD_ARGUMENT"),
    ],
    ids=["xyz-without-rate", "readings-without-rate", "xyz-of-0-frames", "readings-of-0-micros"],
)
def test_the_library_refuses_a_call(port, call, name):
    with tqsense.Instrument.open(serial=port) as inst:
        with pytest.raises(tqsense.Error) as raised:
            call(inst)
        inst.refresh_rate()  # the instrument is still at work
    expect_error(raised.value, getattr(tqsense, name), name, is_system=False)


@pytest.mark.parametrize(
    "call",
    [
        lambda inst: inst.xyz(frames=0x10000),
        lambda inst: inst.xyz(frames=-1),
        lambda inst: inst.readings(micros=1 << 32),
    ],
    ids=["frames-above-16-bits", "negative-frames", "micros-above-32-bits"],
)
def test_numbers_that_do_not_fit_are_refused_before_the_library(port, call):
    with tqsense.Instrument.open(serial=port) as inst:
        inst.refresh_rate()
        with pytest.raises(ValueError):
            call(inst)


def test_a_closed_instrument_is_not_started(start_sim):
    with tqsense.Instrument.open(serial=start_sim().port) as closed:
        pass
    # Not even while another is open: the library's state belongs to the process.
    with tqsense.Instrument.open(serial=start_sim().port):
        for call in (closed.refresh_rate, lambda: closed.eeprom[0]):
            with pytest.raises(tqsense.Error) as raised:
                call()
            expect_error(raised.value, tqsense.ERR_NOT_STARTED, "ERR_NOT_STARTED", False)


def test_a_second_instrument_is_refused_while_one_is_open(start_sim):
    with tqsense.Instrument.open(serial=start_sim().port) as first:
        with pytest.raises(tqsense.Error) as raised:
            tqsense.Instrument.open(serial=start_sim().port)
        assert first.refresh_rate().hz == pytest.approx(60.0, rel=1e-3)
    expect_error(raised.value, tqsense.WARN_ALREADY_STARTED, "WARN_ALREADY_STARTED", False)


def test_the_driver_is_not_there(monkeypatch):
    # No instrument on USB named (TQSENSE_USB unset): the device object is not found, system
    # code 2, and the error says what to set.
    monkeypatch.delenv("TQSENSE_USB", raising=False)
    with pytest.raises(tqsense.Error) as raised:
        tqsense.Instrument.open()
    expect_error(raised.value, errno.ENOENT, "ENOENT", is_system=True)
    assert "TQSENSE_USB=VID:PID" in raised.value.hint
    assert raised.value.hint in str(raised.value)


def test_a_serial_port_that_cannot_be_opened():
    with pytest.raises(tqsense.Error) as raised:
        tqsense.Instrument.open(serial="/dev/no-such-tty")
    expect_error(raised.value, errno.ENOENT, "ENOENT", is_system=True)
    assert isinstance(raised.value.__cause__, serial.SerialException)


def test_a_line_that_goes_away_fails_with_the_callbacks_code(start_sim):
    simulator = start_sim()
    with tqsense.Instrument.open(serial=simulator.port) as inst:
        simulator.stop()
        with pytest.raises(tqsense.Error) as raised:
            inst.refresh_rate()
    expect_error(raised.value, errno.EIO, "EIO", is_system=True)
    # The port's own failure: pyserial's SerialException, or the OSError of asking the terminal
    # how many bytes it holds.
    assert isinstance(raised.value.__cause__, OSError)
    assert raised.value.__cause__.errno == errno.EIO or isinstance(
        raised.value.__cause__, serial.SerialException
    )


def test_a_silent_line_at_start_up_reports_the_lines_own_time_out():
    # Nothing answers on the far end: the read callback's ETIMEDOUT is what start-up reports.
    controller, terminal = os.openpty()
    try:
        with pytest.raises(tqsense.Error) as raised:
            tqsense.Instrument.open(serial=os.ttyname(terminal))
        expect_error(raised.value, errno.ETIMEDOUT, "ETIMEDOUT", is_system=True)
    finally:
        os.close(terminal)
        os.close(controller)


def test_an_interrupt_in_a_callback_is_raised_once_the_library_returns(port):
    with serial.Serial(port, 115200) as own_port:
        line = InterruptedLine(own_port)
        with tqsense.Instrument.open(serial=line) as inst:
            line.armed = True
            with pytest.raises(KeyboardInterrupt):
                inst.refresh_rate()
            assert inst.refresh_rate().hz == pytest.approx(60.0, rel=1e-3)


def test_a_port_of_the_callers_stays_open(port):
    with serial.Serial(port, 115200) as own_port:
        with tqsense.Instrument.open(serial=own_port) as inst:
            inst.refresh_rate()
        assert own_port.is_open
