"""Calibration memory under a line fault. Every request of `eeprom write` (inside and outside the
calibration region, at 511 and at 0xFFFF) and of `eeprom restore` is failed in each way that
tqsense-sim scripts: no reply, a reply later than the library waits, half a reply, one data byte
inverted, the line hung up on. Memory is compared before and after: a run never ends with exit 0
and a byte changed that it did not mean to change, a run that says nothing was written wrote
nothing, a backup holds the bytes as they were, and the next run always works. Each case has a
simulator of its own, so that the fault lands on the request with that number; the cases run
side by side, as most of them wait out the library's time-out."""
import concurrent.futures
import contextlib
import json
import os
import re
import subprocess

import pytest

from conftest import CLI, SIM, Lines

LATE_MS = 5600  # beyond the library's 5 s, so that the reply comes after the tool gave up
KINDS = ["withhold", f"late:{LATE_MS}", "cut-short", "corrupt", "hangup"]
WORKERS = 16

# (name, arguments after "eeprom", the first address of the memory compared, its length, the
# bytes it should hold afterwards given what it held)
WRITES = {
    "write-600": (["write", "600", "0x5A"], 598, 6, {600: 0x5A}),
    "write-0x14": (["write", "0x14", "0xA5", "--force"], 0x12, 6, {0x14: 0xA5}),
    "write-511": (["write", "511", "0x5A", "--force"], 509, 6, {511: 0x5A}),
    "write-0xFFFF": (["write", "0xFFFF", "0x5A", "--force"], 0xFFFD, 6, {0xFFFF: 0x5A}),
}
IMAGE_AT = 0x1000
IMAGE = bytes([0x11, 0xFF, 0x33])  # over FF FF FF: two bytes differ, the last at its end


@contextlib.contextmanager
def simulator(*faults):
    process = subprocess.Popen([SIM, "--virtual-time", "--preset", "steady-white",
                                *[a for f in faults for a in ("--fault", f)]],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port = Lines(process.stdout).next(10).strip()
        assert port.startswith("/dev/"), port
        yield port
    finally:
        process.kill()
        process.wait()


def tool(port, *args, timeout=120):
    return subprocess.run([CLI, "--port", port, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def memory(port, first, count):
    """The bytes from `first` on, wrapping at 0xFFFF, read by a run of its own."""
    listed = {}
    pieces = [(first, min(count, 0x10000 - first))]
    if pieces[0][1] < count:
        pieces.append((0, count - pieces[0][1]))
    for start, length in pieces:
        result = tool(port, "--json", "eeprom", "dump", start, length)
        assert result.returncode == 0, f"the next run failed: {result.stderr}"
        for line in json.loads(result.stdout)["readings"]:
            for i, b in enumerate(line["bytes"].split()):
                listed[line["address"] + i] = int(b, 16)
    return [listed[(first + i) % 0x10000] for i in range(count)]


def requests_of(port, *args):
    """How many requests a run makes, from its trace (the probe included)."""
    trace = f"/tmp/tqsense-sweep-{os.getpid()}-{abs(hash(args))}.trace"
    try:
        result = tool(port, "--trace", trace, *args)
        assert result.returncode == 0, result.stderr
        with open(trace) as f:
            return sum(1 for line in f if re.match(r"\s*[\d.]+ (sent|probe) ", line))
    finally:
        os.unlink(trace)


def fault_spec(kind, number):
    name, _, argument = kind.partition(":")
    return f"{name}@{number}" + (f":{argument}" if argument else "")


def backup_matches(path, first, before):
    data = open(path, "rb").read()
    header, _, body = data.partition(b"\n\n")
    lines = header.decode().splitlines()
    first_line = next(line for line in lines if line.startswith("first "))
    start = int(first_line.split()[1], 16)
    return all(body[i] == before[(start + i - first) % 0x10000] for i in range(len(body)))


def run_case(command, kind, number, tmp_path):
    args, first, count, changes = command
    folder = tmp_path / f"{kind.replace(':', '-')}-{number}"
    folder.mkdir()
    with simulator(fault_spec(kind, number)) as port:
        before = memory_before[(first, count)]
        result = tool(port, "--json", "eeprom", *args, "--backup-dir", folder)
        after = memory(port, first, count)
    intended = list(before)
    for address, value in changes.items():
        intended[(address - first) % 0x10000] = value
    doc = json.loads(result.stdout)
    problems = []
    if result.returncode == 0 and after != intended:
        problems.append(f"exit 0 with memory {after}, meant {intended}")
    if result.returncode == 1 and after != before:
        problems.append(f"exit 1 (nothing written?) with memory {after}, held {before}")
    if result.returncode == 4 and not re.search(r"0x[0-9A-F]{4}", doc["error"]["message"]):
        problems.append(f"exit 4 without the address: {doc['error']}")
    if result.returncode not in (0, 1, 4):
        problems.append(f"exit {result.returncode}: {result.stderr}")
    if "backup" in doc and not backup_matches(doc["backup"], first, before):
        problems.append(f"the backup {doc['backup']} does not hold what memory held")
    return result.returncode, problems


memory_before = {}


def sweep(name, command, tmp_path):
    args, first, count, _ = command
    with simulator() as port:
        memory_before[(first, count)] = memory(port, first, count)
    with simulator() as port:
        startup = requests_of(port, "info")
    with simulator() as port:
        total = requests_of(port, "eeprom", *args, "--backup-dir", tmp_path)
    kinds = KINDS if os.geteuid() == 0 else [k for k in KINDS if k != "hangup"]
    cases = [(kind, n) for kind in kinds for n in range(startup + 1, total + 1)]
    assert len(cases) >= 8 * len(kinds)  # the command's requests, not only start-up's
    outcomes = {}
    failures = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        futures = {pool.submit(run_case, command, kind, n, tmp_path): (kind, n)
                   for kind, n in cases}
        for future in concurrent.futures.as_completed(futures):
            kind, n = futures[future]
            code, problems = future.result()
            outcomes[code] = outcomes.get(code, 0) + 1
            failures += [f"{name} {kind}@request {n - startup}: {p}" for p in problems]
    print(f"{name}: {len(cases)} cases, exit codes {sorted(outcomes.items())}")
    assert failures == []


@pytest.mark.parametrize("name", list(WRITES))
def test_every_request_of_a_write_under_every_fault(name, tmp_path):
    sweep(name, WRITES[name], tmp_path)


def test_every_request_of_a_restore_under_every_fault(tmp_path):
    image = tmp_path / "image.bin"
    image.write_bytes(IMAGE)
    changes = {IMAGE_AT + i: b for i, b in enumerate(IMAGE)}
    sweep("restore", (["restore", image, "--at", IMAGE_AT], IMAGE_AT - 1, len(IMAGE) + 2,
                      changes), tmp_path)
