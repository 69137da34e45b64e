"""The output contract: with --json exactly one document on stdout whatever happens, errors with
their codes, exit statuses as the README's table says, results that cannot be written fail the
run, numbers with at least four significant digits, statistics apart from the CSV data."""
import csv
import io
import json
import re
import signal
import subprocess
import time

import pytest

from conftest import CLI, Lines, run, run_json, simulator

ONE_DOCUMENT = [
    # (arguments, exit status, status, the error's message or None)
    (["--version"], 0, "ok", None),
    (["--help"], 0, "ok", None),
    (["xyz", "--help"], 0, "ok", None),
    (["--presets"], 0, "ok", None),
    ([], 2, "failed", "no command given"),
    (["bogus"], 2, "failed", "not expected"),
    (["--sim", "no-such-display", "info"], 2, "failed", "no simulator preset 'no-such-display'"),
    (["--sim", "steady-white", "xyz", "0"], 2, "failed", "frame count must be 1 to 65535"),
    (["--sim", "steady-white", "xyz", "--ccmx", "/"], 2, "failed", "/ is a directory"),
    (["--sim", "steady-white", "eeprom", "restore", "/"], 2, "failed",
     "/ is a directory, not a memory image"),
    (["--sim", "steady-white", "info"], 0, "ok", None),
    (["info"], 3, "failed", "no instrument on USB"),
]


@pytest.mark.parametrize("args,status,outcome,message", ONE_DOCUMENT,
                         ids=[" ".join(a) or "none" for a, *_ in ONE_DOCUMENT])
def test_json_is_always_exactly_one_document(args, status, outcome, message):
    result = run("--json", *args)
    assert result.returncode == status, result.stderr
    doc = json.loads(result.stdout)  # the whole of stdout: one document and nothing else
    assert doc["tool"] == "tqsense-cli"
    assert (doc["status"], doc["exit_code"]) == (outcome, status)
    if message is None:
        assert doc["error"] is None
    else:
        assert message in doc["error"]["message"]
        assert message in result.stderr  # the sentence is on stderr as well


def test_the_shown_documents_carry_their_content():
    _, version = run("--json", "--version").stdout, json.loads(run("--json", "--version").stdout)
    assert version["command"] == "version" and "colour values:" in version["text"]
    presets = json.loads(run("--json", "--presets").stdout)["presets"]
    white = next(p for p in presets if p["name"] == "modulated-white")
    assert white["Y"] == pytest.approx(100.0)
    assert "Usage: tqsense-cli xyz" in json.loads(run("--json", "xyz", "--help").stdout)["text"]
    assert run("--presets").stdout.startswith("steady-white")


def test_a_usage_error_has_no_code():
    doc = json.loads(run("--json", "xyz", "0").stdout)
    assert doc["error"] == {"message": doc["error"]["message"], "code": None, "value": None,
                            "system": False}


def test_a_system_error_carries_errno_and_its_text():
    with simulator("modulated-white", real_time=True) as (port, sim):
        tool = subprocess.Popen([CLI, "--json", "--port", port, "xyz", "--repeat", "20"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)  # started, measuring the refresh rate
        sim.kill()
        sim.wait()
        out, _ = tool.communicate(timeout=30)
    assert tool.returncode == 1
    error = json.loads(out)["error"]
    assert (error["code"], error["value"], error["system"], error["text"]) == \
        ("EIO", 5, True, "Input/output error")
    assert "the serial line was closed" in error["message"]


def test_a_signal_ends_a_json_run_with_its_document():
    tool = subprocess.Popen([CLI, "--json", "--sim", "modulated-white", "--real-time", "xyz",
                             "--repeat", "50"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    time.sleep(1.0)
    tool.send_signal(signal.SIGINT)
    out, _ = tool.communicate(timeout=30)
    doc = json.loads(out)
    assert (tool.returncode, doc["status"], doc["exit_code"]) == (130, "interrupted", 130)


@pytest.mark.parametrize("fmt", [[], ["--json"], ["--csv"]])
@pytest.mark.parametrize("command", [["xyz", "10"], ["xyz", "10", "--repeat", "3"],
                                     ["eeprom", "dump", "0", "64"]])
def test_results_that_cannot_be_written_fail_the_run_with_one_line(fmt, command):
    args = [CLI, *fmt, "--sim", "modulated-white", *command]
    full = subprocess.run(args, stdout=open("/dev/full", "w"), stderr=subprocess.PIPE, text=True,
                          timeout=30)
    assert full.returncode == 1
    assert "the results could not be written to standard output: No space left on device" \
        in full.stderr
    assert full.stderr.count("could not be written") == 1, full.stderr
    closed = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *args], capture_output=True,
                            text=True, timeout=30)
    assert closed.returncode == 1
    assert "the results could not be written to standard output" in closed.stderr
    assert closed.stderr.count("could not be written") == 1, closed.stderr


def significant(text):
    return len(text.lstrip("+-0.").replace(".", ""))


def test_numbers_print_with_four_significant_digits(tmp_path):
    near_black = tmp_path / "near-black.ccmx"
    near_black.write_text('CCMX\nINSTRUMENT "tqsense"\nDISPLAY "dark"\nBEGIN_DATA_FORMAT\n'
                          'XYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\nNUMBER_OF_SETS 3\nBEGIN_DATA\n'
                          '0.001 0 0\n0 0.001 0\n0 0 0.001\nEND_DATA\n')
    result = run("--sim", "dim-grey", "xyz", "60", "--ccmx", near_black, "--white", "95,100,108")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert re.match(r"X 0\.000\d{4}  Y 0\.000\d{4}  Z 0\.000\d{4} cd/m\^2$", lines[1]), lines[1]
    numbers = re.findall(r"(?:X|Y|Z|x|y|u'|v'|Duv|luminance|=|L\*|a\*|b\*) ([-+]?\d+\.\d+)",
                         result.stdout)
    assert len(numbers) > 15
    assert all(significant(n) >= 4 for n in numbers), numbers


def test_csv_keeps_the_statistics_out_of_the_data_table():
    result = run("--csv", "--sim", "modulated-white", "xyz", "20", "--repeat", "3")
    assert result.returncode == 0
    data, statistics = result.stdout.split("\n\n")
    rows = list(csv.DictReader(io.StringIO(data)))
    assert [r["reading"] for r in rows] == ["1", "2", "3"]
    summary = {r["quantity"]: r for r in csv.DictReader(io.StringIO(statistics))}
    assert list(next(iter(summary.values()))) == ["quantity", "count", "mean", "stddev", "min",
                                                  "max"]
    mean = sum(float(r["Y"]) for r in rows) / 3
    assert float(summary["Y"]["mean"]) == pytest.approx(mean, rel=1e-12)
    assert summary["Y"]["count"] == "3"
    assert "frames" not in summary and "reading" not in summary
    single = run("--csv", "--sim", "modulated-white", "xyz", "20")
    assert "\n\n" not in single.stdout and len(single.stdout.splitlines()) == 2


def test_a_second_interrupt_still_leaves_one_document():
    with simulator("ntsc-grey", real_time=True) as (port, _):
        tool = subprocess.Popen([CLI, "--json", "--port", port, "xyz", "900"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        errors = Lines(tool.stderr)
        time.sleep(6.0)  # started, the rate measured, levels scanned, counting for 15 s
        tool.send_signal(signal.SIGINT)
        notice = ""
        while "waiting up to" not in notice:
            notice = errors.next(10)
        tool.send_signal(signal.SIGINT)
        out, _ = tool.communicate(timeout=10)
    assert tool.returncode == 130
    doc = json.loads(out)
    assert (doc["status"], doc["exit_code"], doc["command"]) == ("interrupted", 130, "xyz")
    assert "quit at once" in doc["error"]["message"]


def test_messages_are_never_cut_and_any_name_makes_valid_json(tmp_path):
    deep = tmp_path
    for part in ["a" * 200, "b" * 200, "c" * 200]:
        deep = deep / part
    missing = deep / "panel.ccmx"
    result = run("--sim", "steady-white", "xyz", "--ccmx", missing)
    assert f"cannot read the CCMX file {missing}: No such file or directory" in result.stderr
    deep.mkdir(parents=True)
    image = deep / "dump.bin"
    result = run("--sim", "steady-white", "eeprom", "dump", "0", "16", "--out", image)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith(f"to {image}")
    odd = tmp_path / "caf\xe9.ccmx".encode("latin-1").decode("utf-8", "surrogateescape")
    result = subprocess.run([CLI, "--json", "--sim", "steady-white", "xyz", "--ccmx", odd],
                            capture_output=True, timeout=30)
    doc = json.loads(result.stdout.decode("utf-8"))  # valid UTF-8, whatever the name held
    assert result.returncode == 2 and "caf\\xE9.ccmx" in doc["error"]["message"]


def test_the_text_says_what_the_json_says_of_a_steady_mode():
    result = run("--sim", "steady-white", "xyz", "--refresh-mode", "steady")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == ("steady mode (from --refresh-mode): no refresh rate "
                                             "measured, measuring at 60.0 Hz")
    _, doc = run_json("--sim", "steady-white", "xyz", "--refresh-mode", "steady")
    assert (doc["refresh"]["mode"], doc["refresh"]["source"]) == ("steady", "steady mode")
