"""The package at its edges: an Instrument dropped without close(), threads, Ctrl-C during
open(), what `serial` takes, the duration limit, the result's names, and the package itself."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import pytest
import serial

import tqsense
from conftest import CLI

XYZ_WHITE = (95.047, 100.0, 108.883)  # modulated-white: 100 cd/m^2 of D65


def run_python(source: str, **environment) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", source],
        env={**os.environ, **environment},
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_an_instrument_dropped_without_close_shuts_the_library_down(start_sim):
    def lost_in_an_exception(port):
        inst = tqsense.Instrument.open(serial=port)
        inst.refresh_rate()
        raise RuntimeError("the host's own failure")

    dropped = tqsense.Instrument.open(serial=start_sim().port)
    del dropped
    with pytest.raises(RuntimeError):
        lost_in_an_exception(start_sim().port)
    # A cycle that only the collector finds: open() collects before it refuses.
    cyclic = tqsense.Instrument.open(serial=start_sim().port)
    cyclic.me = cyclic
    del cyclic
    with tqsense.Instrument.open(serial=start_sim().port) as inst:
        inst.refresh_rate()
        assert tuple(inst.xyz(20)) == pytest.approx(XYZ_WHITE, rel=0.005)


def test_module_shutdown_closes_the_open_instrument(port):
    inst = tqsense.Instrument.open(serial=port)
    tqsense.shutdown()
    with pytest.raises(tqsense.Error) as raised:
        inst.refresh_rate()
    assert raised.value.code == tqsense.ERR_NOT_STARTED
    tqsense.shutdown()  # nothing started: nothing to do
    with tqsense.Instrument.open(serial=port) as again:
        assert again.refresh_rate().hz == pytest.approx(60.0, rel=1e-3)


@pytest.mark.parametrize("threads", [2, 8])
def test_calls_from_several_threads_take_turns(port, threads):
    results, failures = [], []
    with tqsense.Instrument.open(serial=port) as inst:
        inst.refresh_rate()

        def measure():
            try:
                for _ in range(4):
                    results.append(tuple(inst.xyz(20)))
                    results.append(inst.eeprom[8:16])
            except Exception as failure:  # noqa: BLE001 - reported below
                failures.append(failure)

        workers = [threading.Thread(target=measure) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        after = tuple(inst.xyz(20))
    assert failures == []
    assert len(results) == 8 * threads
    for result in results:
        if isinstance(result, bytes):
            assert result == b"TQS00427"
        else:
            assert result == pytest.approx(XYZ_WHITE, rel=0.005)
    assert after == pytest.approx(XYZ_WHITE, rel=0.005)


# Ctrl-C at a moment of open(): given as a share of the time open() takes, the last one inside the
# 500 ms pause before the first measurement.
CTRL_C_DURING_OPEN = """
import os, signal, sys, threading, time
import tqsense
port = sys.argv[1]
started = time.monotonic()
tqsense.Instrument.open(serial=port).close()
took = time.monotonic() - started
for moment in (0.02, took / 2, took - 0.3):
    threading.Timer(moment, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        tqsense.Instrument.open(serial=port).close()
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted", tqsense.instrument._current is None)
with tqsense.Instrument.open(serial=port) as inst:
    inst.refresh_rate()
    print("then", tuple(round(v) for v in inst.xyz(20)))
"""


def test_ctrl_c_during_open_raises_keyboard_interrupt_and_starts_nothing(start_sim):
    child = subprocess.run(
        [sys.executable, "-c", CTRL_C_DURING_OPEN, start_sim().port],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["interrupted True"] * 3 + ["then (95, 100, 109)"]
    assert "Exception ignored" not in child.stderr


# Ctrl-C at every step of a calibration-memory read that Python's own SIGINT handler could raise
# it at: where a function starts and where one returns (just after the last call it made). During
# the library's call the package holds a Ctrl-C back; before and after it, in the package's own
# code, the handler raises it at once. The next call comes from another thread, so that a lock
# left taken shows as a call that does not end.
CTRL_C_AT_EVERY_STEP = """
import os, signal, sys, threading
import tqsense

class CtrlCAtStep:
    def __init__(self, at=0):
        self.at, self.steps = at, 0
    def __enter__(self):
        sys.settrace(self.trace)
    def __exit__(self, *raised):
        sys.settrace(None)
    def trace(self, frame, event, arg):
        handler = signal.getsignal(signal.SIGINT)
        if event in ("call", "return") and handler is signal.default_int_handler:
            self.steps += 1
            if self.steps == self.at:
                raise KeyboardInterrupt
        return self.trace

with tqsense.Instrument.open(serial=sys.argv[1]) as inst:
    counted = CtrlCAtStep()
    with counted:
        inst.eeprom[8]
    for at in range(1, counted.steps + 1):
        try:
            with CtrlCAtStep(at):
                inst.eeprom[8]
            print(f"step {at}: not interrupted")
        except KeyboardInterrupt:
            pass
        answers = []
        check = threading.Thread(target=lambda: answers.append(inst.eeprom[8:16]), daemon=True)
        check.start()
        check.join(10)
        if answers != [b"TQS00427"]:
            print(f"step {at} of {counted.steps}: then {answers or 'no end'}", flush=True)
            os._exit(1)
    print(f"{counted.steps} steps")
"""


def test_ctrl_c_at_any_step_around_a_call_leaves_no_lock_taken(port):
    child = subprocess.run(
        [sys.executable, "-c", CTRL_C_AT_EVERY_STEP, port],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stdout + child.stderr
    assert re.fullmatch(r"\d+ steps\n", child.stdout) and int(child.stdout.split()[0]) > 20


def test_serial_takes_a_path_or_an_open_port(port):
    with tqsense.Instrument.open(serial=pathlib.Path(port)) as inst:
        assert inst.info.serial_number == b"TQS00427"
    for wrong in (port.encode(), 123, object()):
        with pytest.raises(TypeError):
            tqsense.Instrument.open(serial=wrong)
    closed = serial.Serial()
    closed.port = port
    with pytest.raises(ValueError):
        tqsense.Instrument.open(serial=closed)
    with tqsense.Instrument.open(serial=port):  # nothing was left started
        pass


def test_durations_beyond_the_instruments_count_are_refused(port):
    with tqsense.Instrument.open(serial=port) as inst:
        inst.refresh_rate()  # 60 Hz: 1006 frame periods are 16.767 s, 1007 are 16.783 s
        for too_long in (
            lambda: inst.xyz(frames=1007),
            lambda: inst.readings(frames=1200),
            lambda: inst.readings(micros=tqsense.MAX_MICROS + 1),
        ):
            with pytest.raises(ValueError, match=re.escape("16.777215 s")):
                too_long()
        assert inst.xyz(frames=1006).Y == pytest.approx(100.0, rel=0.005)
        assert len(inst.readings(micros=tqsense.MAX_MICROS).counts) == tqsense.CHANNELS


def test_xyz_unpacks_as_the_tristimulus_values(port):
    with tqsense.Instrument.open(serial=port) as inst:
        inst.refresh_rate()
        measured = inst.xyz(20)
    X, Y, Z = measured
    assert (X, Y, Z) == (measured.X, measured.Y, measured.Z)
    assert (measured.x, measured.y) == pytest.approx((0.3127, 0.3290), abs=5e-4)  # D65


def test_the_package_carries_its_version_types_and_documentation():
    header = pathlib.Path(os.environ["TQSENSE_HEADER"]).read_text()
    version = ".".join(
        re.search(rf"^#define TQSENSE_VERSION_{part} (\d+)$", header, re.M).group(1)
        for part in ("MAJOR", "MINOR", "PATCH")
    )
    assert tqsense.__version__ == version
    assert (pathlib.Path(tqsense.__file__).parent / "py.typed").is_file()
    undocumented = [
        name
        for name in tqsense.__all__
        if callable(getattr(tqsense, name)) and not getattr(tqsense, name).__doc__
    ]
    assert undocumented == []
    for name, value in vars(tqsense.errors).items():
        if name.startswith(("ERR_", "WARN_")):
            assert tqsense.errors.describe(value, False)[0] == name


# A port of the host's own, over os calls: the package needs no pyserial for it.
WITHOUT_PYSERIAL = """
import os, select, sys
sys.modules["serial"] = None  # import serial fails
import tqsense

class Port:
    def __init__(self, path):
        self.fd, self.timeout = os.open(path, os.O_RDWR | os.O_NOCTTY), 1.0
        import termios, tty
        tty.setraw(self.fd)
    def read(self, size=1):
        ready = select.select([self.fd], [], [], self.timeout)[0]
        return os.read(self.fd, size) if ready else b""
    def write(self, data):
        return os.write(self.fd, data)
    def reset_input_buffer(self):
        import termios
        termios.tcflush(self.fd, termios.TCIFLUSH)

try:
    tqsense.Instrument.open(serial=sys.argv[1])
except ModuleNotFoundError as missing:
    print("by path:", "pyserial" in str(missing))
with tqsense.Instrument.open(serial=Port(sys.argv[1])) as inst:
    print("own port:", round(inst.refresh_rate().hz, 2))
"""


def test_import_needs_no_pyserial(port):
    child = subprocess.run(
        [sys.executable, "-c", WITHOUT_PYSERIAL, port], capture_output=True, text=True, timeout=60
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["by path: True", "own port: 60.0"]


def wait_for_flock(path: str) -> None:
    """Waits until some process holds an flock on the file at `path` (from /proc/locks)."""
    info = os.stat(path)
    inode = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open("/proc/locks") as locks:
            if any(line.split()[1:2] == ["FLOCK"] and inode in line.split() for line in locks):
                return
        time.sleep(0.02)
    raise AssertionError(f"nothing locked {path}")


def test_neither_the_package_nor_tqsense_cli_opens_a_port_the_other_holds(start_sim):
    simulator = start_sim("modulated-120", real_time=True)
    cli = subprocess.Popen(
        [CLI, "--port", simulator.port, "xyz", "240"], stdout=subprocess.PIPE, text=True
    )
    try:
        wait_for_flock(simulator.port)
        with pytest.raises(tqsense.Error) as raised:
            tqsense.Instrument.open(serial=simulator.port)
        assert raised.value.name == "EBUSY"
    finally:
        cli.communicate(timeout=30)
    assert cli.returncode == 0
    with tqsense.Instrument.open(serial=simulator.port):
        refused = subprocess.run(
            [CLI, "--port", simulator.port, "info"], capture_output=True, text=True, timeout=30
        )
    assert refused.returncode == 3
    assert "busy" in refused.stderr and f"pid {os.getpid()}" in refused.stderr


LOADER = """
import tqsense, tqsense._native as native
try:
    print(native.library()._name)
except OSError as failure:
    print(failure)
"""


def test_the_library_is_found_beside_the_package_then_by_name_then_by_the_loader(tmp_path):
    installed = pathlib.Path(tqsense.__file__).parent
    beside = installed / "libtqsense.so.1"
    assert run_python(LOADER).stdout.strip() == str(beside)
    # A copy of the package without the library: TQSENSE_LIBRARY, then the system's loader.
    copy = tmp_path / "tqsense"
    copy.mkdir()
    for source in installed.glob("*.py"):
        (copy / source.name).write_text(source.read_text())
    elsewhere = tmp_path / "lib"
    elsewhere.mkdir()
    (elsewhere / "libtqsense.so.1").write_bytes(beside.read_bytes())
    plain = {"PYTHONPATH": str(tmp_path), "LD_LIBRARY_PATH": ""}
    named = run_python(LOADER, **plain, TQSENSE_LIBRARY=str(elsewhere / "libtqsense.so.1"))
    assert named.stdout.strip() == str(elsewhere / "libtqsense.so.1")
    by_loader = run_python(LOADER, **{**plain, "LD_LIBRARY_PATH": str(elsewhere)})
    assert by_loader.stdout.strip() == "libtqsense.so.1"
    nowhere = run_python(LOADER, **plain, TQSENSE_LIBRARY=str(tmp_path / "missing.so"))
    assert "cannot load the tqsense library; tried:" in nowhere.stdout
    for tried in (copy / "libtqsense.so.1", tmp_path / "missing.so", "libtqsense.so.1"):
        assert f"  {tried}: " in nowhere.stdout
