"""What a program writes to session and contrast is bounded: a line of more than 4096 bytes gets
one error line and is not run, however long it grows, and the session goes on; every byte is
looked at once, so a line of megabytes costs no more than its reading; a message shows the bytes
of the input with control characters escaped instead of ending at a NUL."""
import json
import subprocess

import pytest

from conftest import CLI

LONG = "y" * 5000
HUGE = "x" * (16 << 20)  # no newline for 16 MiB


def session(command, text, timeout=30, status=0):
    result = subprocess.run([CLI, "--sim", "modulated-white", command, "5"], input=text.encode(),
                            capture_output=True, timeout=timeout)
    assert result.returncode == status, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    errors = [(line["error"], line["input"]) for line in lines if "input" in line]
    readings = [line for line in lines if "reading" in line]
    return errors, readings, lines


TOO_LONG = "a line of more than 4096 bytes is no command: not run"
CASES = [
    ("a line at the limit", "read" + " " * 4092 + "\nread\nquit\n", [], 2),
    ("a line past the limit", LONG + "\nread\nquit\n", [(TOO_LONG, "y" * 64 + "...")], 1),
    ("one error for a line that goes on", HUGE + "\nread\nquit\n", [(TOO_LONG, "x" * 64 + "...")],
     1),
    ("a line past the limit at the end", "read\n" + LONG, [(TOO_LONG, "y" * 64 + "...")], 1),
    ("a NUL in the command", "bo\0gus\nread\n",
     [("unknown command 'bo\\x00gus'; commands: ", "bo\0gus")], 1),
    ("a NUL in the number", "read 1\0\nread\n",
     [("frame count must be a decimal number or 0x followed by hexadecimal digits (got '1\\x00')",
       "read 1\0")], 1),
    ("an escape sequence", "\x1b[2Jread\nread\n", [("unknown command '\\x1B[2Jread'", "\x1b[2Jread")],
     1),
]


@pytest.mark.parametrize("name,text,errors,count", CASES, ids=[c[0] for c in CASES])
def test_session_lines_are_bounded_and_shown_whole(name, text, errors, count):
    found, readings, _ = session("session", text)
    assert len(found) == len(errors)
    for (error, given), (expected_error, expected_input) in zip(found, errors):
        assert error.startswith(expected_error)
        assert given == expected_input
    assert len(readings) == count


def test_contrast_waits_through_a_line_too_long():
    # The same display for both patches: black is read, and is not darker than white.
    errors, _, lines = session("contrast", LONG + "\nwhite\n" + HUGE + "\nblack\n", status=1)
    assert errors == [(TOO_LONG, "y" * 64 + "...")] * 1 + [(TOO_LONG, "x" * 64 + "...")]
    black = [line for line in lines if line.get("reply") == "black"]
    assert len(black) == 1 and "not darker than white" in black[0]["error"]
