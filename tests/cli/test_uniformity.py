"""tqsense-cli uniformity run as a person runs it: the pattern window's page played by the eye
(eye_page.py), which paints each lit cell on tqsense-sim's display model where the page puts it
and presses Continue, or the person's Enter on a terminal. Every cell's numbers are computed
again here from the model's truth for its place (tqsense-sim --truth) and from the definitions
(the centre's X, Y, Z as CIELAB's white, CIEDE2000), and `report RUN` gives them again from the
run file alone."""
import json
import os
import re
import subprocess
import tempfile

import pytest

from colour_reference import ciede2000, lab
from conftest import SIM, run, run_json
from eye_page import Eye, display, run_shown
from terminal import Terminal

LUMINANCE_LIMIT = 10.0  # percent, colour/criteria/uniformity.csv
DE_LIMIT = 4.0


def place(grid, cell):
    """Where the pattern window puts a window of a grid's cell: fractions of the room around it."""
    row, column = divmod(cell - 1, grid)
    return column / (grid - 1), row / (grid - 1)


def truth(model, grid, cell, level):
    x, y = place(grid, cell)
    out = subprocess.run([SIM, "--display", model, "--json", "--truth",
                          f"{level},{level},{level},{100 / grid ** 2},0,{x},{y}"],
                         capture_output=True, text=True, check=True).stdout
    t = json.loads(out)
    return t["X"], t["Y"], t["Z"]


def measured(cell):
    m = cell["measured"]
    return m["X"], m["Y"], m["Z"]


def close(a, b):
    return all(abs(p - q) <= 1e-3 * abs(q) + 1e-3 for p, q in zip(a, b))


def check_cells(u, model, grid, level):
    """Each cell's reading is its place's truth; its deviation, dE2000 and verdict are the
    definitions' over the readings; the summary holds the worst of each."""
    centre_cell = (grid * grid + 1) // 2
    assert u["grid"] == grid and u["centre_cell"] == centre_cell
    cells = {c["cell"]: c for c in u["cells"]}
    assert sorted(cells) == list(range(1, grid * grid + 1))
    centre = measured(cells[centre_cell])
    worst_l, worst_de, verdicts = (0, 0.0), (0, 0.0), []
    for n, c in cells.items():
        assert (c["row"], c["column"]) == (1 + (n - 1) // grid, 1 + (n - 1) % grid)
        assert close(measured(c), truth(model, grid, n, level)), n
        deviation = (c["measured"]["Y"] / centre[1] - 1) * 100
        de = ciede2000(lab(measured(c), centre), lab(centre, centre))
        assert c["luminance_deviation_percent"] == pytest.approx(deviation, abs=1e-6), n
        assert c["de2000"] == pytest.approx(de, abs=1e-3), n
        assert c["luminance_pass"] == (abs(deviation) <= LUMINANCE_LIMIT), n
        assert c["de2000_pass"] == (de <= DE_LIMIT), n
        assert c["pass"] == (c["luminance_pass"] and c["de2000_pass"])
        verdicts.append(c["pass"])
        if abs(deviation) > abs(worst_l[1]):
            worst_l = (n, deviation)
        if de > worst_de[1]:
            worst_de = (n, de)
    s = u["summary"]
    if worst_l[0]:
        assert s["worst_luminance"]["cell"] == worst_l[0]
        assert s["worst_luminance"]["percent"] == pytest.approx(worst_l[1], abs=1e-6)
    assert s["worst_de2000"]["cell"] == worst_de[0]
    assert s["pass"] == all(verdicts)
    return cells


def patch_lines(path):
    with open(path) as f:
        lines = [json.loads(line) for line in f]
    return lines, [line for line in lines if line["type"] == "patch"]


@pytest.mark.parametrize("model, grid, level, status", [
    ("srgb", 3, 255, 0),     # the same everywhere: every cell passes
    ("uneven", 3, 255, 5),   # darker and warmer towards the edges: fails
    ("uneven", 5, 100, 5),
])
def test_each_cell_against_the_centre(model, grid, level, status, tmp_path):
    path = str(tmp_path / "run.ndjson")
    eyes = []
    with display(model) as (port, control):
        code, doc, err = run_shown(port, control, "uniformity", "--grid", f"{grid}x{grid}",
                                   "--level", str(level), "--settle", "0", "--run", path,
                                   eyes=eyes)
    assert code == status, err
    cells = grid * grid
    centre_cell = (cells + 1) // 2
    # The centre first, then the others in reading order, each where its cell is; the page asked
    # for each, and so did the terminal's stderr.
    order = [centre_cell] + [n for n in range(1, cells + 1) if n != centre_cell]
    lines, patches = patch_lines(path)
    assert lines[0]["command"] == "uniformity" and lines[0]["format"] == 1
    assert [p["name"] for p in patches] == [f"cell {n}" for n in order]
    assert [tuple(p["at"]) for p in patches] == [place(grid, n) for n in order]
    assert all(p["rgb"] == [level] * 3 for p in patches)
    asked = [q["text"] for q in eyes[0].questions if q["id"]]
    expected = [f"Place the instrument on the lit cell ({k} of {cells}), then press Continue."
                for k in range(1, cells + 1)]
    assert asked == expected
    assert re.findall(r"Place the instrument.*Continue\.", err) == expected
    u = doc["uniformity"]
    assert u["complete"] is True
    for criterion in u["criteria"]:
        assert "as commonly cited" in criterion["source"]
    check_cells(u, model, grid, level)
    if model == "uneven":
        fails = [c for c in u["cells"] if c["pass"] is False]
        assert any(not c["luminance_pass"] for c in fails)
        assert any(c["luminance_pass"] and not c["de2000_pass"] for c in fails), \
            "a cell beyond dE2000 alone"
    # The run file alone gives the same document again, and the same verdict.
    result, again = run_json("report", path)
    assert result.returncode == status, result.stderr
    assert again["uniformity"] == u
    text = run("report", path, "--html", str(tmp_path / "report.html"))
    assert ("uniformity: FAIL" if status else "uniformity: pass") in text.stdout
    page = (tmp_path / "report.html").read_text()
    assert "<script" not in page and "<svg" in page
    for c in u["cells"]:
        assert f"cell {c['cell']}</tspan>" in page
    # Nothing of a verification's: no CGATS of patches, no before and after.
    for option in ("--cgats", "--compare"):
        refused = run("report", path, option, str(tmp_path / "other"))
        assert refused.returncode == 2 and "is a uniformity run" in refused.stderr, refused.stderr


def url_on(term):
    screen = term.wait_for("on the screen to measure")
    return re.findall(r"open (http://\S+) on the screen", screen)[-1]


def test_enter_on_a_terminal_confirms_ctrl_c_stops_and_resume_continues(tmp_path):
    path = str(tmp_path / "run.ndjson")
    with display("uneven") as (port, control):
        # No --level: the lit cell is white.
        term = Terminal("--port", port, "uniformity", "--settle", "0", "--run", path)
        eye = Eye(url_on(term), control, answer=False)
        for k in range(1, 4):
            term.wait_for(f"lit cell ({k} of 9), then press Continue. "
                          "(Continue on the page, or Enter here)")
            term.type("\r")
        term.wait_for("lit cell (4 of 9)")
        term.type("\x03")
        assert term.close() == 130, term.screen
        # Each Enter took the question off the page.
        assert [q["id"] != 0 for q in eye.questions][:7] == [True, False] * 3 + [True]
        lines, patches = patch_lines(path)
        assert [p["name"] for p in patches] == ["cell 5", "cell 1", "cell 2"]
        # Resumed without a terminal: the page alone confirms, from the fourth cell on.
        eyes = []
        code, doc, err = run_shown(port, control, "uniformity", "--resume", path, eyes=eyes)
    assert code == 5, err
    assert [q["text"] for q in eyes[0].questions if q["id"]][0].startswith(
        "Place the instrument on the lit cell (4 of 9)")
    assert "Enter here" not in err
    lines, patches = patch_lines(path)
    assert [p["index"] for p in patches] == list(range(1, 10)), "each cell once"
    assert sum(line["type"] == "settings" for line in lines) == 1
    check_cells(doc["uniformity"], "uneven", 3, 255)


@pytest.mark.parametrize("args, message", [
    (["--grid", "4x4"], "--grid must be 3x3 or 5x5"),
    (["--grid", "3"], "--grid must be 3x3 or 5x5"),
    (["--level", "256"], "--level"),
    (["--resume", "no-such-run.ndjson"], "no run file"),
    (["--insert", "0,1,1"], "--insert"),
])
def test_refused_before_the_instrument_starts(args, message, tmp_path):
    # A port that cannot be opened: a command line that is refused never gets that far.
    result = run("--port", str(tmp_path / "no-port"), "uniformity", *args, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr


@pytest.mark.parametrize("written_by, resumed_by", [
    ("verify", "uniformity"), ("uniformity", "verify"), ("calibrate", "verify")])
def test_a_run_is_resumed_only_by_the_command_that_wrote_it(tmp_path, written_by, resumed_by):
    path = tmp_path / "run.ndjson"
    text = json.dumps({"type": "run", "writer": "tqsense-cli", "format": 1,
                       "command": written_by}) + "\n"
    path.write_text(text)
    with display("srgb") as (port, control):
        result = run("--port", port, resumed_by, "--resume", str(path))
    assert result.returncode == 2, result.stderr
    assert f"is not a run of {resumed_by}" in result.stderr
    assert path.read_text() == text
