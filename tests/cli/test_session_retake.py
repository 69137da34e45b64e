"""A session's retake of one patch of a verify run. verify measures a display model through the
pattern window (the tests' eye paints each patch on tqsense-sim), the display then changes, and
`retake N` in `session --pattern --run RUN` shows patch N as the run showed it, reads it and
appends its line: the run file and report RUN then hold the new reading for that patch alone.
Refusals come before the instrument starts, or as error replies while the session goes on."""
import json
import subprocess

import pytest

from colour_reference import Display, write_run
from conftest import CLI, SIM, pending_bytes, pseudo_terminal, run, run_json
from eye_page import Eye, display, run_shown, tell
from test_session_protocol import Client

WINDOW, BACKGROUND, SETTLE_MS, FRAMES = 20, 16, 40, 12


def truth(model, rgb):
    """X, Y, Z the model gives for `rgb` (as painted) in the run's window on its background."""
    r, g, b = rgb
    out = subprocess.run([SIM, "--display", model, "--truth",
                          f"{r},{g},{b},{WINDOW},{BACKGROUND}"],
                         capture_output=True, text=True, check=True).stdout
    return tuple(map(float, out.split()))


def lines_of(path):
    """The whole lines of a run file, the one cut off left out."""
    return [json.loads(line) for line in path.read_text().splitlines() if line.endswith("}")]


def results(path):
    result, doc = run_json("report", path)
    assert result.returncode == 0, result.stderr
    return {p["index"]: p for p in doc["verification"]["patches"]}


def test_a_retake_replaces_one_patch_of_a_verify_run(tmp_path):
    path, curves = tmp_path / "run.ndjson", tmp_path / "warm.cal"
    curves.write_text("tqsense calibration curves\n0 0 0 0\n1 1 0.9 0.8\n")
    with display("srgb") as (port, control):
        args = ["verify", FRAMES, "--patches", "greyscale:5", "--window", WINDOW,
                "--background", BACKGROUND, "--settle", SETTLE_MS, "--curves", curves,
                "--run", path]
        status, doc, err = run_shown(port, control, *map(str, args))
        assert status == 0, err
        before = results(path)
        assert len(before) == 7  # white, black and five greys
        painted = [line for line in lines_of(path) if line.get("index") == 5][0]["painted"]
        assert painted == [128, 115, 102]  # grey 50 % through the curves
        # The display is set up differently, and the run was cut off inside a line.
        assert tell(control, "display miscalibrated") == "ok"
        with open(path, "a") as f:
            f.write('{"type": "patch", "index": 3, "X": 0.')
        kept = path.read_text()
        client = Client(port, "session", "--pattern", "--run", str(path))
        facts = {line["fact"]: line[line["fact"]] for line in client.start}
        assert client.commands[-2:] == ["patch", "retake"]
        assert facts["run_file"] == {"path": str(path), "planned": 7, "missing": [],
                                     "frames": FRAMES}
        eye = Eye(facts["pattern"]["url"], control)

        reply = client.ask("retake 5", ident="grey")
        assert reply["ok"], reply
        reading, result = reply["reading"], reply["result"]
        planned = before[5]
        assert (reading["type"], reading["index"], reading["name"], reading["rgb"]) == (
            "patch", 5, planned["name"], planned["rgb"])
        # Shown through the run's curves in its window on its background, settled as it was.
        assert reading["painted"] == eye.patches[-1]["rgb"] == painted
        assert (eye.patches[-1]["window"], eye.patches[-1]["background"]) == (
            WINDOW, [16, 14, 13])  # the background through the curves too
        assert reading["timings_ms"]["settle"] >= SETTLE_MS
        expected = truth("miscalibrated", painted)
        assert reading["Y"] == pytest.approx(expected[1], rel=0.02)
        assert reading["Y"] != pytest.approx(planned["measured"]["Y"], rel=0.05)

        # Refused retakes are replies with the reason; the session goes on, the file unchanged.
        written = path.read_text()
        refusals = [("retake 0", "must be 1 to 7"), ("retake 8", "must be 1 to 7"),
                    ("retake", "one patch number"), ("retake 2 3", "one patch number"),
                    ("retake two", "decimal number"), ("retake -1", "negative")]
        for n, (line, message) in enumerate(refusals):
            refused = client.ask(line, ident=n)
            assert (refused["reply"], refused["ok"]) == ("retake", False), refused
            assert message in refused["error"] and refused["input"] == f"{line} id={n}"
        assert path.read_text() == written
        assert client.ask("info")["ok"]
        assert client.ask("quit")["ok"]
        code, tail, err = client.close()
    assert code == 0, err
    assert "line 11 was cut off" in err

    # The one new line, as verify writes a patch line, on a line of its own after the torn one.
    assert path.read_text().startswith(kept + "\n")
    appended = lines_of(path)[-1]
    assert appended == reading
    assert set(appended) == set(lines_of(path)[-2])  # the same keys as verify's own patch line
    after = results(path)
    assert after[5] == result
    assert after[5]["de2000"] != pytest.approx(before[5]["de2000"], abs=0.5)
    assert {i: p for i, p in after.items() if i != 5} == {
        i: p for i, p in before.items() if i != 5}


def test_retake_without_a_run_is_an_error_reply(tmp_path):
    for options in [["session"], ["session", "--pattern"]]:
        with display("srgb") as (port, _):
            client = Client(port, *options)
            assert "retake" not in client.commands
            refused = client.ask("retake 1", ident=1)
            assert (refused["reply"], refused["ok"]) == ("retake", False)
            assert "--pattern --run RUN" in refused["error"]
            unknown = client.ask("frobnicate")
            assert "retake" not in unknown["error"]
            assert client.ask("info")["ok"]
            client.ask("quit")
            code, _, err = client.close()
        assert code == 0, err


def verify_run(path, **changes):
    """A run file with verify's header (from the tests' own writer), its lines changed."""
    write_run(path, Display(), {"greys": [("grey", (128, 128, 128))]},
              {"space": "srgb", "eotf": "2.2", "white": None, "luminance": None,
               "absolute": False})
    lines = path.read_text().splitlines()
    lines[0] = json.dumps(dict(json.loads(lines[0]), command="verify"))
    lines[2] = json.dumps(dict(json.loads(lines[2]), frames=12))
    for number, text in changes.items():
        lines[int(number[1:])] = text
    path.write_text("\n".join(lines) + "\n")
    return path


def test_a_run_that_cannot_be_taken_up_is_refused_before_the_instrument_starts(tmp_path):
    calibrate = verify_run(tmp_path / "calibrate.ndjson",
                           l0='{"type": "run", "format": 1, "command": "calibrate"}')
    anonymous = verify_run(tmp_path / "anonymous.ndjson", l0='{"type": "run", "format": 1}')
    torn_settings = verify_run(tmp_path / "torn.ndjson", l1='{"type": "settings", "pat')
    no_length = verify_run(tmp_path / "length.ndjson", l2='{"type": "instrument"}')
    no_plan = verify_run(tmp_path / "plan.ndjson", l1='{"type": "settings", "patches": []}')
    wrong = verify_run(tmp_path / "wrong.ndjson", l1='{"type": "settings", "patches": 5}')
    good = verify_run(tmp_path / "good.ndjson")
    settings = json.loads(good.read_text().splitlines()[1])
    settings["curves"] = {"file": "warm.cal", "text": "no curves\n"}
    bad_curves = verify_run(tmp_path / "curves.ndjson", l1=json.dumps(settings))
    not_run = tmp_path / "notes.txt"
    not_run.write_text("hello\n")
    cases = [
        (["--run", good], "--run needs --pattern"),
        (["--pattern", "--run", tmp_path / "none.ndjson"], "no run file"),
        (["--pattern", "--run", tmp_path], "is a directory"),
        (["--pattern", "--run", not_run], "is not a run file"),
        (["--pattern", "--run", calibrate], "is a run of calibrate, not of verify"),
        (["--pattern", "--run", anonymous], "a run of no command, not of verify"),
        (["--pattern", "--run", torn_settings], "holds no whole settings line"),
        (["--pattern", "--run", no_length], "no whole instrument line"),
        (["--pattern", "--run", no_plan], "plans no patch"),
        (["--pattern", "--run", wrong], "plans no patch"),
        (["--pattern", "--run", bad_curves], "the run's calibration curves"),
    ]
    texts = {path: path.read_text() for path in tmp_path.glob("*.*")}
    with pseudo_terminal() as (master, port):
        for options, message in cases:
            result = run("--port", port, "session", *options, timeout=20)
            assert result.returncode == 2, (options, result.stdout, result.stderr)
            assert message in result.stderr, (options, result.stderr)
            assert pending_bytes(master) == b"", "nothing was sent to the instrument"
    assert {path: path.read_text() for path in tmp_path.glob("*.*")} == texts


def test_a_run_without_its_white_has_results_once_white_is_retaken(tmp_path):
    path = verify_run(tmp_path / "run.ndjson", l3='{"type": "note"}')  # no reading of white
    with display("srgb") as (port, control):
        client = Client(port, "session", "--pattern", "--run", str(path))
        facts = {line["fact"]: line[line["fact"]] for line in client.start}
        assert facts["run_file"]["missing"] == [1]
        Eye(facts["pattern"]["url"], control)
        grey = client.ask("retake 3", ident=1)
        assert grey["ok"] and grey["reading"]["index"] == 3 and grey["result"] is None
        assert any("no reading of its white reference" in w for w in grey["warnings"])
        white = client.ask("retake 1", ident=2)
        assert white["ok"] and white["warnings"] == [], white
        assert (white["result"]["name"], white["result"]["de2000"]) == ("white", 0.0)
        client.ask("quit")
        code, _, err = client.close()
    assert code == 0, err
    # The run was read by another instrument (the tests' writer names one of its own).
    assert "read with the instrument TEST0001, this session with TQS00427" in err
    assert results(path)[3]["de2000"] < 0.5
