"""--log appends one JSON line per reading, also when two runs share the file."""
import json
import re
import subprocess

from conftest import CLI

ISO_8601 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")


def test_two_runs_append_to_one_log(tmp_path):
    log = tmp_path / "readings.jsonl"
    log.write_text('{"kept": true}\n')
    runs = [subprocess.Popen([CLI, "--sim", preset, "xyz", "1", "--repeat", "400", "--log", log,
                              "--white", "D65@100", "--target", "D65"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for preset in ("modulated-white", "red-primary")]
    for r in runs:
        assert r.wait(timeout=60) == 0, r.stderr.read()
    lines = [json.loads(line) for line in log.read_text().splitlines()]
    assert lines[0] == {"kept": True}
    by_preset = {}
    for line in lines[1:]:
        by_preset.setdefault(line["link"]["preset"], []).append(line["reading"])
        assert ISO_8601.match(line["time"]), line["time"]
        assert (line["serial_number"], line["model"]) == ("TQS00427", 769)
        assert line["ccmx"] is None and line["refresh_hz"] > 59
        assert line["link"]["kind"] == "simulator"
        for key in ("X", "Y", "Z", "x", "y", "u_prime", "v_prime", "cct_K", "duv", "L", "a", "b",
                    "C", "h", "delta_e2000_target"):
            assert key in line
    assert sorted(by_preset) == ["modulated-white", "red-primary"]
    for readings in by_preset.values():
        assert readings == list(range(1, 401))


def test_the_log_names_the_ccmx(tmp_path):
    ccmx = tmp_path / "panel.ccmx"
    ccmx.write_text('CCMX\n\nDESCRIPTOR "Panel correction"\nORIGINATOR "tests"\n'
                    'INSTRUMENT "tqsense"\nDISPLAY "Panel"\nREFERENCE "spectrometer"\n'
                    'NUMBER_OF_FIELDS 3\nBEGIN_DATA_FORMAT\nXYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\n'
                    'NUMBER_OF_SETS 3\nBEGIN_DATA\n1 0 0\n0 1 0\n0 0 1\nEND_DATA\n')
    log = tmp_path / "log.jsonl"
    result = subprocess.run([CLI, "--sim", "ntsc-grey", "session", "--ccmx", ccmx, "--log", log],
                            input="read\nread\nquit\n", capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in log.read_text().splitlines()]
    assert [line["reading"] for line in lines] == [1, 2]
    assert all(line["ccmx"] == "Panel correction" for line in lines)
    assert all(line["command"] == "session" for line in lines)


def test_every_line_of_a_log_has_the_same_keys(tmp_path):
    """A session whose first reading has no white yet (L*a*b* null), readings with and without a
    warning, another run's lines: one set of keys, so that a program can read the file as a
    table."""
    log = tmp_path / "session.jsonl"
    for preset, script in [("steady-white", "read\nwhite\nread 30\nread\nquit\n"),
                           ("dim-grey-modulated", "read\nread\nquit\n")]:
        result = subprocess.run([CLI, "--sim", preset, "session", "12", "--log", log],
                                input=script, capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in log.read_text().splitlines()]
    assert len(lines) == 5
    keys = {tuple(sorted(line)) for line in lines}
    assert len(keys) == 1, keys
    assert lines[0]["L"] is None and lines[1]["L"] is not None
