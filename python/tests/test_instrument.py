"""The Python package over the installed library and tqsense-sim on a pseudo-terminal."""

from __future__ import annotations

import pytest
import serial

import tqsense
from lines import StatusOneLine

D65 = (0.95047, 1.0, 1.08883)

# preset: refresh rate in Hz, X, Y, Z in cd/m^2
DISPLAYS = {
    "modulated-white": (60.0, tuple(100 * c for c in D65)),
    "modulated-120": (120.0, tuple(80 * c for c in D65)),
    "dim-grey-modulated": (59.94, tuple(0.5 * c for c in D65)),
    "blue-primary": (75.0, (18.05, 7.22, 95.05)),
}


def test_open_over_a_serial_line_reports_the_instrument(port):
    with tqsense.Instrument.open(serial=port) as inst:
        assert inst.info == tqsense.DeviceInfo(
            model_code=769, calibration_version=0x0302, serial_number=b"TQS00427"
        )


@pytest.mark.parametrize("preset", DISPLAYS)
def test_measures_rate_and_xyz_of_the_display(start_sim, preset):
    hz, xyz = DISPLAYS[preset]
    with tqsense.Instrument.open(serial=start_sim(preset).port) as inst:
        rate = inst.refresh_rate()
        measured = inst.xyz(frames=100)
    assert rate.hz == pytest.approx(hz, rel=1e-3)
    assert rate.warning is None
    assert tuple(measured) == pytest.approx(xyz, rel=0.005)
    assert measured.warning is None


def test_correction_can_be_left_out(port):
    with tqsense.Instrument.open(serial=port) as inst:
        inst.refresh_rate()
        corrected = inst.xyz(frames=60)
        linear = inst.xyz(frames=60, correction=False)
    assert linear.Y == pytest.approx(corrected.Y, rel=0.01)
    assert tuple(linear) != pytest.approx(
        tuple(corrected), rel=1e-4
    )


def test_steady_light_warns_and_measures_at_60_hz(start_sim):
    with tqsense.Instrument.open(serial=start_sim("steady-white").port) as inst:
        with pytest.warns(tqsense.InstrumentWarning) as issued:
            rate = inst.refresh_rate()
        measured = inst.xyz(frames=60)
    assert rate.hz == 60.0
    warning = rate.warning
    assert (warning.code, warning.name, warning.is_system) == (
        tqsense.WARN_NO_REFRESH,
        "WARN_NO_REFRESH",
        False,
    )
    assert "steady light" in warning.sentence
    assert [w.message for w in issued] == [warning]
    assert measured.Y == pytest.approx(120.0, rel=0.005)


@pytest.mark.parametrize(
    "measure, values",
    [
        (lambda inst: inst.xyz(frames=20), lambda m: tuple(m)),
        (lambda inst: inst.readings(frames=20), lambda m: m.counts),
    ],
    ids=["xyz", "readings"],
)
def test_status_1_delivers_the_values_with_the_warning(port, measure, values):
    with serial.Serial(port, 115200) as own_port:
        line = StatusOneLine(own_port)
        with tqsense.Instrument.open(serial=line) as inst:
            inst.refresh_rate()
            line.armed = True
            with pytest.warns(tqsense.InstrumentWarning):
                doubted = measure(inst)
            assert not line.armed, "no CMD_MEASURE reply was marked"
            trusted = measure(inst)
    assert doubted.warning.code == tqsense.WARN_DEVICE_STATUS_1
    assert not doubted.warning.is_system
    assert trusted.warning is None
    assert values(doubted) == pytest.approx(values(trusted), rel=0.02)


def test_readings_over_frame_periods_and_free_running(port):
    with tqsense.Instrument.open(serial=port) as inst:
        free = inst.readings(micros=100_000)  # also sets the rate to 60 Hz
        synchronised = inst.readings(frames=12)  # 12 periods at 60 Hz: 200 ms
        measured = inst.xyz(frames=20)
    for readings in (free, synchronised):
        assert len(readings.counts) == len(readings.ticks) == 8
        assert readings.warning is None
    # The same light over twice the time: about twice the pulses on every channel.
    assert synchronised.counts == pytest.approx([2 * c for c in free.counts], rel=0.05)
    assert max(free.ticks) <= 100_000
    assert measured.Y == pytest.approx(100.0, rel=0.005)


def test_readings_take_frames_or_micros(port):
    with tqsense.Instrument.open(serial=port) as inst:
        for arguments in ({}, {"frames": 10, "micros": 1000}):
            with pytest.raises(TypeError):
                inst.readings(**arguments)


def test_eeprom_reads_and_writes_calibration_memory(port):
    with tqsense.Instrument.open(serial=port) as inst:
        assert len(inst.eeprom) == 0x10000
        assert inst.eeprom[8:16] == inst.info.serial_number
        assert inst.eeprom[-1] == inst.eeprom[0xFFFF] == 0xFF  # blank memory
        inst.eeprom[600] = 0x5A
        assert inst.eeprom[600] == 0x5A
        with pytest.raises(IndexError):
            inst.eeprom[0x10000]
        with pytest.raises(ValueError):
            inst.eeprom[600] = 0x100
