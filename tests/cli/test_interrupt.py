"""Ctrl-C: the first press ends the running call at the next callback, the tool shuts down,
drains the instrument's late reply and prints what it measured; a second press quits at once."""
import concurrent.futures
import contextlib
import json
import os
import random
import signal
import subprocess
import time

import pytest

from conftest import CLI, TRUTH, Lines, run, run_json, simulator, within, xyz

# A real-time simulator has the noise of light: 30 to 60 frames of 40 cd/m^2 repeat to about
# 0.5 %; 3 % holds for every reading and still tells another display's reply.
NOISY = 0.03


@contextlib.contextmanager
def link(kind):
    """The tool's link arguments: tqsense-sim on a pseudo-terminal, or the simulator in process,
    both in real time."""
    if kind == "port":
        with simulator("ntsc-grey", real_time=True) as (port, _):
            yield ["--port", port]
    else:
        yield ["--sim", "ntsc-grey", "--real-time"]


def start(args):
    return subprocess.Popen([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


MEASURE, EEPROM_READ, EEPROM_WRITE = "C1", "C4", "C5"  # request codes as the trace shows them


def await_frames(trace, kind, code, count, seconds=30):
    """Until the tool's --trace holds `count` frames of `kind` ("sent" or "received") of the
    request `code`: the moment a test interrupts at, instead of a guess of how long it takes to
    get there. The start-up's one measurement counts among them."""
    at = {"sent": 5, "received": 4}[kind]  # after the framing (and a request's type byte)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        text = trace.read_text() if trace.exists() else ""
        seen = sum(1 for line in text.splitlines() if line.split()[1:2] == [kind] and
                   line.split()[at:at + 1] == [code])
        if seen >= count:
            return
        time.sleep(0.005)
    pytest.fail(f"no {count} {kind} frames of request {code} within {seconds} s")


@pytest.mark.parametrize("kind", ["port", "simulator"])
def test_first_interrupt_keeps_what_was_measured(kind):
    with link(kind) as args:
        tool = start([*args, "xyz", "60", "--repeat", "50"])
        lines = Lines(tool.stdout)
        assert lines.next(20).startswith("refresh rate 59.94")
        assert lines.next(20) == "reading 1 of 50\n"
        first = lines.next(20)
        tool.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        out, err = tool.communicate(timeout=30)
        out = lines.pending.decode() + out
        took = time.monotonic() - pressed
        # The next session on the same line gets its own replies, not the interrupted one's.
        result, doc = run_json(*args, "xyz", "30")
    assert tool.returncode == 130
    assert first.startswith("X ")
    assert abs(float(first.split()[1]) / TRUTH["ntsc-grey"][0] - 1) < NOISY
    assert "interrupted: finishing the running call (Ctrl-C again to quit at once)" in err
    assert err.rstrip().endswith("tqsense-cli: interrupted by Ctrl-C")
    assert "failed" not in err
    assert took < 5
    assert all(not line.startswith("reading 50") for line in out.splitlines())
    assert result.returncode == 0, result.stderr
    assert within(xyz(doc["readings"][0]), TRUTH["ntsc-grey"], NOISY)


def test_an_interrupted_json_run_is_still_one_document(tmp_path):
    trace = tmp_path / "trace"
    with link("port") as args:
        tool = start(["--json", *args, "--trace", trace, "xyz", "30", "--repeat", "50"])
        await_frames(trace, "received", MEASURE, 1 + 3)  # the start-up's, then three readings
        tool.send_signal(signal.SIGINT)
        out, _ = tool.communicate(timeout=30)
    doc = json.loads(out)
    assert tool.returncode == 130
    assert (doc["status"], doc["exit_code"], doc["error"]["message"]) == ("interrupted", 130,
                                                               "interrupted by Ctrl-C")
    assert 1 <= len(doc["readings"]) < 50
    assert doc["summary"]["X"]["count"] == len(doc["readings"]) or len(doc["readings"]) == 1
    for reading in doc["readings"]:
        assert within(xyz(reading), TRUTH["ntsc-grey"], NOISY)


def test_a_second_interrupt_quits_at_once(tmp_path):
    trace = tmp_path / "trace"
    with link("port") as args:
        tool = start([*args, "--trace", trace, "xyz", "900"])  # 15 s of counting
        assert Lines(tool.stdout).next(20).startswith("refresh rate")
        # Counting: the start-up's measurement, the reading's short first one, then its long one.
        await_frames(trace, "sent", MEASURE, 3)
        tool.send_signal(signal.SIGINT)
        errors = Lines(tool.stderr)
        notice = ""
        while "waiting up to" not in notice:
            notice = errors.next(10)
        tool.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        _, err = tool.communicate(timeout=10)
        took = time.monotonic() - pressed
    assert "for the instrument to finish the interrupted request" in notice
    assert tool.returncode == 130
    assert "interrupted again: quitting now" in err
    assert took < 1


@pytest.mark.parametrize("first,second", [(signal.SIGINT, signal.SIGINT),
                                          (signal.SIGTERM, signal.SIGTERM),
                                          (signal.SIGINT, signal.SIGTERM)])
def test_the_document_of_quitting_at_once_gives_the_exit_status(first, second, tmp_path):
    trace = tmp_path / "trace"
    with link("port") as args:
        tool = start(["--json", *args, "--trace", trace, "xyz", "900"])  # 15 s of counting
        # Counting: the start-up's measurement, the reading's short first one, then its long one.
        await_frames(trace, "sent", MEASURE, 3)
        tool.send_signal(first)
        errors = Lines(tool.stderr)
        notice = ""
        while "waiting up to" not in notice:
            notice = errors.next(10)
        tool.send_signal(second)
        out, _ = tool.communicate(timeout=10)
    doc = json.loads(out)
    assert tool.returncode == 128 + second
    assert (doc["status"], doc["exit_code"]) == ("interrupted", 128 + second)


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_sigterm_and_sighup_end_a_run_as_ctrl_c_does(number, tmp_path):
    trace = tmp_path / "trace"
    with link("port") as args:
        tool = start(["--json", *args, "--trace", trace, "xyz", "30", "--repeat", "50"])
        await_frames(trace, "received", MEASURE, 1 + 2)  # the start-up's, then two readings
        tool.send_signal(number)
        out, err = tool.communicate(timeout=30)
        result, doc = run_json(*args, "xyz", "30")
    name = signal.Signals(number).name
    report = json.loads(out)
    assert tool.returncode == 128 + number
    assert (report["status"], report["exit_code"]) == ("interrupted", 128 + number)
    assert report["error"]["message"] == f"interrupted by {name}"
    assert f"{name}: finishing the running call" in err
    assert report["readings"]
    assert result.returncode == 0, result.stderr
    assert within(xyz(doc["readings"][0]), TRUTH["ntsc-grey"], NOISY)


def test_ctrl_c_stops_a_dump_and_a_restore_after_the_byte_in_flight(tmp_path):
    image = bytes(random.Random(7).randrange(256) for _ in range(2048))
    (tmp_path / "image.bin").write_bytes(image)
    with simulator("steady-white", real_time=True) as (port, _):
        # Interrupted while the dump reads, and once the restore writes.
        for command, code, frames in ((["eeprom", "dump"], EEPROM_READ, 100),
                                      (["eeprom", "restore", tmp_path / "image.bin", "--at",
                                        "0x2000", "--backup-dir", tmp_path], EEPROM_WRITE, 3)):
            trace = tmp_path / f"trace-{command[1]}"
            tool = start(["--port", port, "--trace", trace, *map(str, command)])
            await_frames(trace, "sent", code, frames)
            tool.send_signal(signal.SIGINT)
            pressed = time.monotonic()
            _, err = tool.communicate(timeout=30)
            took = time.monotonic() - pressed
            assert tool.returncode == 130, err
            assert took < 1, command
            assert "waiting up to" not in err
        after = run("--json", "--port", port, "eeprom", "dump", "0x2000", len(image) + 1)
    assert after.returncode == 0, after.stderr
    held = bytes(int(b, 16) for line in json.loads(after.stdout)["readings"]
                 for b in line["bytes"].split())
    # Written in rising order, each byte whole: the image up to where it stopped, then as it was.
    done = next(i for i in range(len(image) + 1) if i == len(image) or held[i] != image[i])
    assert 0 < done < len(image)
    assert held[done:] == b"\xff" * (len(image) + 1 - done)


# Every command, interrupted at a random moment once or twice, by SIGINT or SIGTERM.
COMMANDS = [["info"], ["rate"], ["xyz", "30"], ["readings", "30"], ["free", "200000"],
            ["raw", "30"], ["eeprom", "dump", "0", "512"], ["eeprom", "write", "0x2100", "V"],
            ["eeprom", "restore", "IMAGE", "--at", "0x2200"]]
RUNS_PER_LINE = 12
LINES = 8
CALL_IN_FLIGHT = 2.0  # the longest single call of these commands (a refresh-rate detection)


def wait_for_handlers(pid, number):
    """Until the tool catches the signal (a signal before main() kills any program)."""
    end = time.monotonic() + 10
    while time.monotonic() < end:
        with open(f"/proc/{pid}/status") as status:
            caught = next(line for line in status if line.startswith("SigCgt:"))
        if int(caught.split()[1], 16) & (1 << (number - 1)):
            return
        time.sleep(0.005)
    pytest.fail(f"the tool did not install its handler of {number.name} within 10 s")


def interrupt_runs(seed, tmp_path):
    rng = random.Random(seed)
    failures = []
    with simulator("ntsc-grey", real_time=True) as (port, _):
        for run_number in range(RUNS_PER_LINE):
            command = list(COMMANDS[(seed + run_number) % len(COMMANDS)])
            if "V" in command:
                command[command.index("V")] = str(rng.randrange(256))
            if "IMAGE" in command:
                image = tmp_path / f"image-{seed}-{run_number}.bin"
                image.write_bytes(bytes(rng.randrange(256) for _ in range(64)))
                command[command.index("IMAGE")] = str(image)
                command += ["--backup-dir", str(tmp_path)]
            number = rng.choice([signal.SIGINT, signal.SIGTERM])
            twice = rng.random() < 0.5
            tool = start(["--port", port, *command])
            wait_for_handlers(tool.pid, number)
            time.sleep(rng.uniform(0.0, 2.5))
            tool.send_signal(number)
            signalled = time.monotonic()
            if twice:
                time.sleep(rng.uniform(0.0, 0.3))
                tool.send_signal(number)
            try:
                _, err = tool.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                tool.kill()
                _, err = tool.communicate()
            took = time.monotonic() - signalled
            what = f"{' '.join(command)} with {number.name}{' twice' if twice else ''}"
            if tool.returncode not in (0, 128 + number):
                failures.append(f"{what}: exit {tool.returncode}: {err}")
            if took > 1 + CALL_IN_FLIGHT:
                failures.append(f"{what}: took {took:.1f} s to exit")
            # The next run on the line, with the rate given: its replies are its own.
            result, doc = run_json("--port", port, "xyz", "30", "--refresh", "59.94")
            if result.returncode != 0 or not within(xyz(doc["readings"][0]), TRUTH["ntsc-grey"],
                                                    NOISY):
                failures.append(f"the run after {what} failed: {result.stderr}")
    return failures


def test_interrupted_at_random_moments_the_next_run_measures_right(tmp_path):
    with concurrent.futures.ThreadPoolExecutor(LINES) as pool:
        failures = sum(pool.map(interrupt_runs, range(LINES), [tmp_path] * LINES), [])
    assert failures == []


def test_a_closed_pipe_ends_a_measurement_run():
    """SIGPIPE is a write error: the run stops after the reading it could not write, shuts the
    instrument down and says why, instead of measuring on or dying without a word."""
    with link("port") as args:
        reader, writer = os.pipe()
        os.close(reader)
        started = time.monotonic()
        tool = subprocess.run([CLI, *args, "xyz", "30", "--repeat", "100"], stdout=writer,
                              stderr=subprocess.PIPE, text=True, timeout=60)
        took = time.monotonic() - started
        os.close(writer)
        result, doc = run_json(*args, "xyz", "30")
    assert tool.returncode == 1
    assert tool.stderr.count("could not be written") == 1, tool.stderr
    assert "the results could not be written to standard output: Broken pipe" in tool.stderr
    assert took < 15  # 100 readings would take 50 s
    assert result.returncode == 0, result.stderr
    assert within(xyz(doc["readings"][0]), TRUTH["ntsc-grey"], NOISY)
