"""The warning paths end to end, with tqsense-sim's --xyz, --refresh and --fault: the
instrument's status 1 on a measurement, refresh-rate detection falling back to 60 Hz, and a
neighbour byte put back after a write that carried it wrong."""
import re

from conftest import REQUESTS, run, run_json, simulator, within, xyz


def numbered_requests(port, tmp_path, *args):
    """The request codes of a run in the order sent, the probe first, from its trace."""
    trace = tmp_path / "run.trace"
    result = run("--port", port, "--trace", trace, *args)
    assert result.returncode == 0, result.stderr
    return [int(line.split()[5], 16) for line in trace.read_text().splitlines()
            if re.match(r"\s*[\d.]+ (sent|probe) ", line)]


def test_a_display_given_on_the_command_line():
    with simulator("steady-white", extra=["--xyz", "30,40,50", "--refresh", "75"]) as (port, _):
        result, doc = run_json("--port", port, "xyz", "75")
    assert result.returncode == 0, result.stderr
    assert abs(doc["refresh"]["rate_hz"] - 75.0) < 0.01
    assert within(xyz(doc["readings"][0]), (30.0, 40.0, 50.0), 0.005)


def test_status_1_on_a_measurement_is_a_warning_with_the_values(tmp_path):
    with simulator("modulated-white") as (port, _):
        codes = numbered_requests(port, tmp_path, "xyz", "30")
    last_measure = len(codes) - codes[::-1].index(REQUESTS["CMD_MEASURE"])  # numbered from 1
    with simulator("modulated-white", extra=["--fault", f"status1@{last_measure}"]) as (port, _):
        result, doc = run_json("--port", port, "xyz", "30")
    assert result.returncode == 0, result.stderr
    warning = ("the instrument flagged the measurement with status 1 (WARN_DEVICE_STATUS_1, "
               "0x20002)")
    assert any(warning in w for w in doc["readings"][0]["warnings"])
    assert warning in result.stderr
    assert within(xyz(doc["readings"][0]), (95.047, 100.0, 108.883), 0.005)


def test_refresh_detection_that_fails_falls_back_to_60_hz():
    with simulator("modulated-120", extra=["--fault", "status2@measure-period"]) as (port, _):
        result, doc = run_json("--port", port, "xyz", "30")
    assert result.returncode == 0, result.stderr
    assert (doc["refresh"]["source"], doc["refresh"]["rate_hz"]) == ("default", 60.0)
    assert "warning: refresh-rate detection: the instrument flagged the period measurement with " \
        "status 2" in result.stderr
    assert "(WARN_DEVICE_STATUS_2, 0x20003); measuring at 60 Hz" in result.stderr


def test_a_neighbour_carried_wrong_by_the_write_is_put_back(tmp_path):
    with simulator("steady-white") as (port, _):
        startup = len(numbered_requests(port, tmp_path, "info"))
        before = run("--port", port, "eeprom", "dump", "0x3000", "3").stdout
    # The write's requests: two reads of 0x3000, two of 0x3001, then the library's own read of
    # 0x3001, which it carries in the write.
    carried = startup + 5
    with simulator("steady-white", extra=["--fault", f"corrupt@{carried}"]) as (port, _):
        result, doc = run_json("--port", port, "eeprom", "write", "0x3000", "0x5A",
                               "--backup-dir", tmp_path)
        after = run("--port", port, "eeprom", "dump", "0x3000", "3").stdout
    assert before == "3000: FF FF FF\n"
    assert result.returncode == 0, result.stderr
    warning = ("0x3001, the byte after the one written, changed from 0xFF to 0x00 (the write "
               "carried a byte read wrong on the line): writing it back")
    assert doc["readings"][0]["warnings"] == [warning]
    assert after == "3000: 5A FF FF\n"
