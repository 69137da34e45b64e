"""Display-type correction matrices in CCMX files: the files people have (beside this file in
ccmx/), applied to the measured X, Y, Z column, their refresh-mode keyword honoured, and files
that are no matrix for the job refused with the line and field named, before start-up."""
import os
import pathlib

import pytest

from conftest import run_json, run, xyz

FILES = pathlib.Path(__file__).parent / "ccmx"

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


IDENTITY = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]


def measure(tmp_path, text, preset="modulated-white"):
    path = tmp_path / "panel.ccmx"
    path.write_text(text)
    return run_json("--sim", preset, "xyz", "30", "--ccmx", path)


def check_applied(doc, matrix):
    (reading,) = doc["readings"]
    measured = (reading["measured_X"], reading["measured_Y"], reading["measured_Z"])
    for row, value in zip(matrix, xyz(reading)):
        assert value == pytest.approx(sum(m * v for m, v in zip(row, measured)), rel=1e-12)
    assert reading["luminance_cd_m2"] == reading["Y"]
    assert doc["ccmx"]["matrix"] == matrix  # every number read exactly


@pytest.mark.parametrize("matrix", [IDENTITY, [[1.1, 0.02, 0], [0, 0.9, 0.05], [0.01, 0, 1.2]]])
def test_the_matrix_multiplies_the_measured_column(tmp_path, matrix):
    _, plain = run_json("--sim", "modulated-white", "xyz", "30")
    result, doc = measure(tmp_path, ccmx(matrix))
    assert result.returncode == 0, result.stderr
    measured = doc["readings"][0]
    assert (measured["measured_X"], measured["measured_Y"], measured["measured_Z"]) == \
        xyz(plain["readings"][0])  # the simulated instrument in process repeats exactly
    check_applied(doc, matrix)
    assert doc["ccmx"]["display"] == "Test panel"


# The files as calibration tools write them: a padded identifier, KEYWORD lines, CR LF line
# endings, tabs, comments, TECHNOLOGY or DISPLAY alone, every CGATS real form.
KNOWN = {
    "office-ips.ccmx": ([[1.0, 1e-05, -0.5], [0.0125, 0.98, 0.025], [-0.003, 0.0041, 1.043]],
                        "Office IPS 27", "LCD White LED IPS", "steady"),
    "plasma-crlf.ccmx": ([[1.02, 0, 0], [0, 1, 0], [0, 0, 0.97]], "", "Plasma", "refresh"),
    "projector.ccmx": ([[1.1, 0.02, 0], [0, 0.9, 0.05], [0.01, 0, 1.2]],
                       "Meeting-room projector", "", None),
}


@pytest.mark.parametrize("name", sorted(KNOWN))
def test_files_as_people_have_them(name):
    matrix, display, technology, mode = KNOWN[name]
    result, doc = run_json("--sim", "modulated-white", "xyz", "30", "--ccmx", FILES / name)
    assert result.returncode == 0, result.stderr
    check_applied(doc, matrix)
    assert (doc["ccmx"]["display"], doc["ccmx"]["technology"]) == (display, technology)
    refresh = doc["refresh"]
    if mode is None:
        assert refresh["mode"] == "auto" and "mode_from" not in refresh
    else:
        assert (refresh["mode"], refresh["mode_from"]) == (mode, "the CCMX file")
    assert refresh["source"] == ("steady mode" if mode == "steady" else "measured")


def test_the_refresh_mode_of_a_file_and_of_the_command_line():
    steady = FILES / "office-ips.ccmx"
    refreshing = FILES / "plasma-crlf.ccmx"
    # a refreshing display that shows steady light: no rate to measure with, a failure
    result, doc = run_json("--sim", "steady-white", "xyz", "30", "--ccmx", refreshing)
    assert result.returncode == 1
    assert "the refresh mode is refresh (from the CCMX file), but the light shows no refresh" \
        in doc["error"]["message"]
    # the command line has the last word
    result, doc = run_json("--sim", "steady-white", "xyz", "30", "--ccmx", refreshing,
                           "--refresh-mode", "auto")
    assert result.returncode == 0, result.stderr
    assert doc["refresh"]["source"] == "steady light"
    result, doc = run_json("--sim", "modulated-120", "xyz", "30", "--ccmx", steady)
    assert result.returncode == 0
    assert (doc["refresh"]["source"], doc["refresh"]["rate_hz"]) == ("steady mode", 60.0)
    result, doc = run_json("--sim", "modulated-120", "xyz", "30", "--refresh-mode", "refresh")
    assert result.returncode == 0
    assert doc["refresh"]["mode_from"] == "--refresh-mode"
    assert doc["refresh"]["rate_hz"] == pytest.approx(120.0, rel=1e-4)


ROWS_AT = 14  # the first data line of ccmx() with HEADER
WHITE = "the matrix turns a D65 white of 100 cd/m^2 (X 95.04, Y 100.00, Z 108.89) into "


def with_value(row, column, text):
    rows = [list(r) for r in IDENTITY]
    rows[row][column] = text
    return ccmx(rows)


MALFORMED = [
    ("", "the CCMX file is empty"),
    ("not a cgats file at all\n", "line 1: the first word is 'not', not CCMX"),
    ('\n\n"CCMX"\n', "line 3: the first word is 'CCMX', not CCMX"),
    (ccmx(IDENTITY, header=HEADER.replace("CCMX", "IT8.7/2", 1)),
     "line 1: the first word is 'IT8.7/2', not CCMX"),
    (ccmx(IDENTITY, header=HEADER.replace('INSTRUMENT "tqsense"\n', "")),
     "the keyword INSTRUMENT is missing"),
    (ccmx(IDENTITY, header=HEADER.replace('DISPLAY "Test panel"\n', "")),
     "neither DISPLAY nor TECHNOLOGY says which display"),
    (ccmx(IDENTITY, header=HEADER + 'DISPLAY_TYPE_REFRESH "MAYBE"\n'),
     "line 8: DISPLAY_TYPE_REFRESH is 'MAYBE', not YES or NO"),
    (ccmx(IDENTITY, header=HEADER + 'ORIGINATOR "unclosed\n'), 'line 8: a string is not closed'),
    (ccmx([[1, 0]] * 3, fields="XYZ_X XYZ_Y"),
     "line 9: the data format must be XYZ_X XYZ_Y XYZ_Z, not 'XYZ_X XYZ_Y'"),
    (ccmx(IDENTITY, fields="XYZ_X XYZ_Z XYZ_Y"),
     "line 9: the data format must be XYZ_X XYZ_Y XYZ_Z, not 'XYZ_X XYZ_Z XYZ_Y'"),
    (ccmx(IDENTITY[:2]), "line 12: a CCMX file has 3 data sets (the matrix rows), not '2'"),
    (ccmx(IDENTITY[:2], sets=3),
     "line 13: BEGIN_DATA to END_DATA holds 2 data sets, but NUMBER_OF_SETS is 3"),
    (ccmx(IDENTITY).replace("END_DATA\n", "", 1).replace("END_DATA_FORMAT", "END_DATA_FORMAT"),
     "line 13: BEGIN_DATA has no END_DATA"),
    # a wrong number of fields in a row is told as such, with its text
    (ccmx([[1, 0, 0, 4], [0, 1, 0], [0, 0, 1]]),
     f"line {ROWS_AT}: data set 1 has 4 fields ('1 0 0 4'), but the data format has 3"),
    (ccmx([[1, 0, 0], [0, 1], [0, 0, 1]]),
     f"line {ROWS_AT + 1}: data set 2 has 2 fields ('0 1'), but the data format has 3"),
    # what is not a number, quoted as it stands
    (with_value(2, 2, "x2"), f"line {ROWS_AT + 2}: XYZ_Z of data set 3 is 'x2', not a number"),
    (with_value(0, 1, "0x10"),
     f"line {ROWS_AT}: XYZ_Y of data set 1 is '0x10', not a number (hexadecimal"),
    (with_value(1, 1, "1,5"),
     f"line {ROWS_AT + 1}: XYZ_Y of data set 2 is '1,5', not a number (a CGATS number takes a "
     "decimal point, not a comma)"),
    (with_value(0, 0, "nan"), f"line {ROWS_AT}: XYZ_X of data set 1 is 'nan', not a number"),
    (with_value(0, 2, "inf"), f"line {ROWS_AT}: XYZ_Z of data set 1 is 'inf', not a number"),
    (with_value(1, 0, "1e400"),
     f"line {ROWS_AT + 1}: XYZ_X of data set 2 is '1e400', too large for a number"),
    (with_value(2, 0, '"0.5"'), f"line {ROWS_AT + 2}: XYZ_X of data set 3 is '0.5', not a number"),
    # no matrix for the job
    (with_value(1, 1, "-1"),
     f"line {ROWS_AT + 1}: XYZ_Y of data set 2 is '-1': a diagonal entry of a correction must "
     "be above 0"),
    (with_value(0, 0, "0e0"), f"line {ROWS_AT}: XYZ_X of data set 1 is '0e0': a diagonal"),
    (ccmx([[1, 2, 3], [2, 4, 6], [0, 0, 1]]),
     f"the matrix of data sets 1 to 3 (lines {ROWS_AT} to {ROWS_AT + 2}) is singular "
     "(determinant 0): it cannot be a correction"),
    (ccmx([[1, 1, 0], [1, 1.0000000001, 0], [0, 0, 1]]),
     "the matrix of data sets 1 to 3 (lines 14 to 16) is singular (determinant 1e-10)"),
    # words and strings of a sane length only: no number of 26,875 digits is scanned
    (with_value(0, 0, "1" * 26875),
     f"line {ROWS_AT}: a word of 26875 characters ('{'1' * 40}...'): at most 1024 are allowed"),
    (ccmx(IDENTITY, header=HEADER + f'ORIGINATOR "{"x" * 2000}"\n'),
     "line 8: a string of 2000 characters ('xxxx"),
    (with_value(0, 0, "1" * 1024),
     f"line {ROWS_AT}: XYZ_X of data set 1 is '{'1' * 40}...', too large for a number"),
    # a matrix that turns a D65 white of 100 cd/m^2 into no white
    (ccmx([[1e100, 0, 0], [0, 1e100, 0], [0, 0, 1e100]]),
     WHITE + "X 9.50429e+101, Y 1e+102, Z 1.0889e+102, which is no white: X, Y and Z must be "
     "above 0 and Y 0.1 to 100000 cd/m^2, so it is no correction for a display"),
    (ccmx([[1, 0, 0], [-50, 1e-6, -50], [0, 0, 1]]), WHITE + "X 95.0429, Y -10196.6, Z 108.89"),
    (ccmx([[1e-100, 0, 0], [0, 1e-100, 0], [0, 0, 1e-100]]), WHITE + "X 9.50429e-99, Y 1e-98"),
    (ccmx([[1, -1, 0], [0, 1, 0], [0, 0, 1]]), WHITE + "X -4.95715, Y 100, Z 108.89"),
    (ccmx([[1, 0, 0], [0, 1001, 0], [0, 0, 1]]), WHITE + "X 95.0429, Y 100100, Z 108.89"),
    (ccmx([[1, 0, 0], [0, 0.0009, 0], [0, 0, 1]]), WHITE + "X 95.0429, Y 0.09, Z 108.89"),
]


@pytest.mark.parametrize("text,message", MALFORMED, ids=[m[:60] for _, m in MALFORMED])
def test_a_file_that_is_no_matrix_for_the_job_is_refused_before_start_up(tmp_path, text, message):
    path = tmp_path / "bad.ccmx"
    path.write_text(text)
    result = run("--sim", "modulated-white", "xyz", "--ccmx", path)
    assert result.returncode == 2
    assert f"{path}: {message}" in result.stderr
    assert result.stdout == ""


GOOD = ccmx(IDENTITY)
INCLUDES = [
    ('.INCLUDE "/etc/passwd"\n' + GOOD, 1),                       # a line of its own
    (GOOD.replace('DISPLAY "Test panel"', 'DISPLAY .INCLUDE "/etc/hostname"'), 6),  # after a keyword
    (GOOD.replace('DISPLAY "Test panel"', 'DISPLAY "Test panel".INCLUDE "/etc/hostname"'), 6),
    (GOOD.replace("\n", "\r").replace('REFERENCE', '.include "/etc/hostname"\rREFERENCE'), 7),
    (GOOD.replace("BEGIN_DATA\n", 'BEGIN_DATA\n.Include "/etc/passwd"\n'), ROWS_AT),
    (GOOD.replace("0 1 0", '0 1 0 # .INCLUDE "/etc/passwd"'), ROWS_AT + 1),  # even in a comment
]


def test_long_numbers_and_corrections_near_the_bounds_are_read(tmp_path):
    """A number of 1024 characters, the longest word, is read in one pass; a correction that
    keeps the white's luminance within a factor of 1000, whatever it does to its chromaticity,
    is a correction."""
    matrix = [[1.0, 0, 0], [0, 999.0, 0], [0, 0, 0.001]]
    rows = [["1." + "0" * 1022, 0, 0], matrix[1], matrix[2]]
    result, doc = measure(tmp_path, ccmx(rows))
    assert result.returncode == 0, result.stderr
    check_applied(doc, matrix)


@pytest.mark.parametrize("text,line", INCLUDES, ids=["line", "after a keyword", "after a string",
                                                     "CR line endings", "in the data",
                                                     "in a comment"])
def test_include_is_refused_anywhere(tmp_path, text, line):
    path = tmp_path / "include.ccmx"
    path.write_bytes(text.encode())
    result = run("--sim", "modulated-white", "--json", "xyz", "--ccmx", path)
    assert result.returncode == 2
    assert f"{path}: line {line}: .INCLUDE is not allowed in a CCMX file" in result.stderr
    assert "hostname" not in result.stdout and "root:" not in result.stdout


def test_only_regular_files_of_a_sensible_size_are_read(tmp_path):
    fifo = tmp_path / "fifo.ccmx"
    os.mkfifo(fifo)
    large = tmp_path / "large.ccmx"
    large.write_text(GOOD + "#" * (1 << 20) + "\n")
    at_limit = tmp_path / "at-limit.ccmx"
    at_limit.write_text(GOOD + "#" * ((1 << 20) - len(GOOD) - 1) + "\n")
    cases = [
        ("/nonexistent/panel.ccmx",
         "cannot read the CCMX file /nonexistent/panel.ccmx: No such file"),
        (tmp_path, f"{tmp_path} is a directory, not a CCMX file"),
        ("/dev/zero", "/dev/zero is not a regular file (a device, FIFO or socket)"),
        (fifo, f"{fifo} is not a regular file"),  # and it does not hang
        (large, f"{large} is larger than a CCMX file can be (at most 1 MiB)"),
    ]
    for path, message in cases:
        result = run("--sim", "modulated-white", "xyz", "--ccmx", path, timeout=10)
        assert result.returncode == 2, path
        assert message in result.stderr
    assert run("--sim", "modulated-white", "xyz", "10", "--ccmx", at_limit).returncode == 0
