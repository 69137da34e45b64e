"""Display-type correction matrices in CCMX files: applied to the measured X, Y, Z column, and
malformed files refused with the line or the field named."""
import pytest

from conftest import run_json, run, xyz

HEADER = """CCMX

DESCRIPTOR "Test correction"
ORIGINATOR "tests"
INSTRUMENT "tqsense"
DISPLAY "Test panel"
REFERENCE "Reference spectrometer"
"""


def ccmx(rows, header=HEADER, fields="XYZ_X XYZ_Y XYZ_Z", sets=None):
    body = "\n".join(" ".join(str(v) for v in row) for row in rows)
    return (f"{header}NUMBER_OF_FIELDS {len(fields.split())}\nBEGIN_DATA_FORMAT\n{fields}\n"
            f"END_DATA_FORMAT\nNUMBER_OF_SETS {sets or len(rows)}\nBEGIN_DATA\n{body}\nEND_DATA\n")


def measure(tmp_path, text):
    path = tmp_path / "panel.ccmx"
    path.write_text(text)
    return run_json("--sim", "modulated-white", "xyz", "30", "--ccmx", path)


@pytest.mark.parametrize("matrix", [
    [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
    [[1.1, 0.02, 0], [0, 0.9, 0.05], [0.01, 0, 1.2]],
])
def test_the_matrix_multiplies_the_measured_column(tmp_path, matrix):
    _, plain = run_json("--sim", "modulated-white", "xyz", "30")
    result, doc = measure(tmp_path, ccmx(matrix))
    assert result.returncode == 0, result.stderr
    (reading,) = doc["readings"]
    measured = (reading["measured_X"], reading["measured_Y"], reading["measured_Z"])
    assert measured == xyz(plain["readings"][0])  # the simulated instrument repeats exactly
    for row, value in zip(matrix, xyz(reading)):
        assert value == pytest.approx(sum(m * v for m, v in zip(row, measured)), rel=1e-12)
    assert reading["luminance_cd_m2"] == reading["Y"]
    assert doc["ccmx"]["display"] == "Test panel"
    assert doc["ccmx"]["matrix"] == matrix


MALFORMED = [
    ("", "the CCMX file is empty"),
    ("not a cgats file at all\n", "not a CGATS text file"),
    (ccmx([[1, 0, 0]] * 3, header=HEADER.replace("CCMX", "IT8.7/2", 1)),
     "the first word is 'IT8.7/2', not CCMX"),
    (ccmx([[1, 0, 0]] * 3, header=HEADER.replace('INSTRUMENT "tqsense"\n', "")),
     "the keyword INSTRUMENT is missing"),
    (ccmx([[1, 0, 0]] * 3, header=HEADER.replace('REFERENCE "Reference spectrometer"\n', "")),
     "the keyword REFERENCE is missing"),
    (ccmx([[1, 0]] * 3, fields="XYZ_X XYZ_Y"), "the data format must be XYZ_X XYZ_Y XYZ_Z"),
    (ccmx([[1, 0, 0]] * 3, fields="XYZ_X XYZ_Z XYZ_Y"),
     "the data format must be XYZ_X XYZ_Y XYZ_Z, not 'XYZ_X XYZ_Z XYZ_Y'"),
    (ccmx([[1, 0, 0]] * 2), "a CCMX file has 3 data sets (the matrix rows), not 2"),
    (ccmx([[1, 0, 0], [0, 1, 0], [0, 0, "x2"]]),
     "line 16: XYZ_Z of data set 3 is 'x2', not a number"),
    (ccmx([[1, 0, 0], [0, 1, 0]], sets=3), "line 17"),  # the parser's own message and line
    (ccmx([[1, 0, 0, 4], [0, 1, 0], [0, 0, 1]]),
     "line 18, Count mismatch. NUMBER_OF_SETS was 3, found 4 (see --help)"),
    ('.INCLUDE "/etc/passwd"\n' + ccmx([[1, 0, 0]] * 3),
     "line 1: .INCLUDE is not allowed in a CCMX file"),
]


@pytest.mark.parametrize("text,message", MALFORMED, ids=[m for _, m in MALFORMED])
def test_a_malformed_file_is_refused_before_start_up(tmp_path, text, message):
    path = tmp_path / "bad.ccmx"
    path.write_text(text)
    result = run("--sim", "modulated-white", "xyz", "--ccmx", path)
    assert result.returncode == 2
    assert f"{path}: {message}" in result.stderr
    assert result.stdout == ""


def test_a_missing_file_is_named():
    result = run("--sim", "modulated-white", "xyz", "--ccmx", "/nonexistent/panel.ccmx")
    assert result.returncode == 2
    assert "cannot read the CCMX file /nonexistent/panel.ccmx: No such file" in result.stderr
