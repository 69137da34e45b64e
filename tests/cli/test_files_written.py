"""Every file the tool writes (--plot, --log, --trace, eeprom dump --out) is a regular file: what
else stands at the path is refused with a sentence before the instrument is started and left as
it was, nothing planted there is followed, and a write that fails ends the run with status 1.
Each case runs as root and, where root's rights make a difference, as the user nobody."""
import json
import os
import pathlib
import resource
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import CLI, simulator

ROOT = os.geteuid() == 0
NOBODY = 65534
as_nobody = pytest.mark.skipif(not ROOT or shutil.which("setpriv") is None,
                               reason="needs root to run the tool as nobody")

# How each option is given; a refused path ends the run before any link is opened, so --trace
# can name a port that is none.
OPTIONS = {
    "--plot": lambda path: ["--sim", "modulated-white", "xyz", "5", "--plot", path],
    "--log": lambda path: ["--sim", "modulated-white", "xyz", "5", "--log", path],
    "--trace": lambda path: ["--port", "/dev/null", "--trace", path, "info"],
    "--out": lambda path: ["--sim", "modulated-white", "eeprom", "dump", "0", "16", "--out", path],
}


@pytest.fixture
def folder():
    """A folder that root and nobody may both write to, with a file outside the outputs' reach."""
    path = tempfile.mkdtemp(prefix="tqsense-files-")
    os.chmod(path, 0o777)
    victim = os.path.join(path, "victim")
    with open(victim, "w") as f:
        f.write("precious\n")
    os.chmod(victim, 0o666)
    try:
        yield path
    finally:
        shutil.rmtree(path)


def tool(args, user=None, file_limit=None, timeout=30):
    command = [CLI, "--json", *map(str, args)]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]

    def limit():
        if file_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=limit)


def snapshot(path):
    """What stands at a path, to show that a refused run left it alone."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    kind = stat.S_IFMT(st.st_mode)
    if stat.S_ISLNK(st.st_mode):
        return kind, os.readlink(path)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return kind, st.st_ino, f.read()
    return kind, st.st_ino, getattr(st, "st_rdev", 0)


def make_device(path):
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 7))  # the full device, of our own


# What is put at the path, and what the sentence says of it.
REFUSED = {
    "device": (make_device, "is a device, not a regular file"),
    "fifo": (os.mkfifo, "is a FIFO, not a regular file"),
    "directory": (os.mkdir, "is a directory"),
    "link to another file": (lambda p: os.symlink(os.path.join(os.path.dirname(p), "victim"), p),
                             "is a symbolic link"),
    "dangling link": (lambda p: os.symlink(os.path.join(os.path.dirname(p), "made"), p),
                      "is a symbolic link"),
    "missing folder": (lambda p: None, "No such file or directory"),
}


def place(folder, name):
    path = os.path.join(folder, "output")
    make, message = REFUSED[name]
    if name == "missing folder":
        path = os.path.join(folder, "no-such-folder", "output")
    make(path)
    return path, message


def refused(result, message):
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    doc = json.loads(result.stdout)
    assert "link" not in doc and "device" not in doc  # refused before start-up
    return doc


@pytest.mark.parametrize("option", sorted(OPTIONS))
@pytest.mark.parametrize("name", sorted(REFUSED))
@pytest.mark.parametrize("user", [None, NOBODY], ids=["this user", "nobody"])
def test_what_is_not_a_regular_file_is_refused_before_start_up(folder, option, name, user):
    if name == "device" and not ROOT:
        pytest.skip("only root can make a device node")
    if user is not None and (not ROOT or shutil.which("setpriv") is None):
        pytest.skip("needs root to run the tool as nobody")
    path, message = place(folder, name)
    if option == "--out" and name != "missing folder":
        message = "exists; give a new file name"
    before = {p: snapshot(os.path.join(folder, p)) for p in os.listdir(folder)}
    result = tool(OPTIONS[option](path), user=user)
    refused(result, f"{option}: ")
    assert message in result.stderr
    assert {p: snapshot(os.path.join(folder, p)) for p in os.listdir(folder)} == before


def test_a_planted_temporary_is_never_followed(folder):
    plot = os.path.join(folder, "plot.svg")
    victim = os.path.join(folder, "victim")
    os.symlink(victim, plot + ".partial")
    result = tool(OPTIONS["--plot"](plot))
    assert result.returncode == 0, result.stderr
    assert open(victim).read() == "precious\n"
    assert open(plot).read().startswith("<?xml")
    assert sorted(os.listdir(folder)) == ["plot.svg", "plot.svg.partial", "victim"]


def test_runs_on_one_plot_at_once_each_leave_a_whole_plot(folder):
    plot = os.path.join(folder, "plot.svg")
    runs = [subprocess.Popen([CLI, "--sim", "modulated-white", "xyz", "1", "--repeat", "20",
                              "--plot", plot], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True) for _ in range(4)]
    for r in runs:
        assert r.wait(timeout=60) == 0, r.stderr.read()
        r.stderr.close()
    text = open(plot).read()
    assert text.startswith("<?xml") and text.endswith("</svg>\n")
    assert sorted(os.listdir(folder)) == ["plot.svg", "victim"]  # no temporary left


@pytest.mark.parametrize("option", ["--plot", "--log"])
def test_a_regular_file_is_replaced_or_appended_to_in_place_of_its_name(folder, option):
    path = os.path.join(folder, "output")
    with open(path, "w") as f:
        f.write('{"kept": true}\n')
    hard_link = os.path.join(folder, "other-name")
    os.link(path, hard_link)
    result = tool(OPTIONS[option](path))
    assert result.returncode == 0, result.stderr
    text = open(path).read()
    if option == "--log":
        assert text.startswith('{"kept": true}\n') and len(text.splitlines()) == 2
    else:  # a new file under the name; the file's other name keeps the old content
        assert text.startswith("<?xml")
        assert open(hard_link).read() == '{"kept": true}\n'


@as_nobody
@pytest.mark.parametrize("option", ["--plot", "--log", "--out"])
@pytest.mark.parametrize("case", ["read-only file", "folder of root"])
def test_what_root_may_write_and_nobody_may_not(folder, option, case):
    if case == "read-only file":
        path = os.path.join(folder, "output")
        if option != "--out":
            with open(path, "w") as f:
                f.write("old\n")
            os.chmod(path, 0o444)
        message = "Permission denied"
    else:
        inner = os.path.join(folder, "root-only")
        os.mkdir(inner, 0o755)
        path = os.path.join(inner, "output")
        message = f"cannot create a file in {inner}: Permission denied"
    if case == "read-only file" and option == "--out":
        pytest.skip("--out takes only a new name")
    result = tool(OPTIONS[option](path), user=NOBODY)
    refused(result, message)
    result = tool(OPTIONS[option](path))
    assert result.returncode == 0, result.stderr


# Files of at most this size: every output that grows past it fails its write.
LIMIT = 4096


@pytest.mark.parametrize("option", ["--plot", "--log", "--trace"])
def test_a_write_that_fails_ends_the_run_with_status_1(folder, option):
    path = os.path.join(folder, "output")
    if option == "--log":
        with open(path, "w") as f:
            f.write("x" * (LIMIT - 100) + "\n")
    if option == "--trace":
        with simulator("steady-white") as (port, _):
            result = tool(["--port", port, "--trace", path, "xyz", "10"], file_limit=LIMIT)
        message = f"the line trace {path} could not be written: File too large"
    else:
        result = tool(OPTIONS[option](path), file_limit=LIMIT)
        message = {"--plot": "cannot write the plot: cannot write",
                   "--log": f"cannot append to the log {path}: File too large"}[option]
    assert result.returncode == 1, result.stderr
    doc = json.loads(result.stdout)
    assert doc["status"] == "failed" and message in doc["error"]["message"]
    assert not any(".partial" in name for name in os.listdir(folder))
    if option == "--log":  # the line that did not fit is taken back whole
        assert open(path).read() == "x" * (LIMIT - 100) + "\n"


# Names as the refusal prints them: controls (C0, C1 in UTF-8) and bytes that are no UTF-8
# escaped, printable UTF-8 as it is.
NAMES = [
    (b"plot\x1b[2J.svg", "plot\\x1B[2J.svg"),
    (b"plot\xc2\x9b2J.svg", "plot\\xC2\\x9B2J.svg"),
    (b"plot\xff.svg", "plot\\xFF.svg"),
    ("plot-\u00e9\u5149.svg".encode(), "plot-\u00e9\u5149.svg"),
]


@pytest.mark.parametrize("name,shown", NAMES, ids=["escape", "C1 control", "no UTF-8", "UTF-8"])
def test_names_with_control_characters_are_printed_escaped(folder, name, shown):
    path = os.path.join(folder.encode(), name)
    os.mkfifo(path)
    result = subprocess.run([CLI.encode(), b"--sim", b"modulated-white", b"xyz", b"--plot", path],
                            capture_output=True, timeout=30)
    assert result.returncode == 2
    stderr = result.stderr.decode()  # printable UTF-8 throughout
    assert f"{folder}/{shown} is a FIFO" in stderr
    assert "\x1b" not in stderr and "\x9b" not in stderr


# Opening a file for writing anywhere but in the one helper (the serial port is a device).
WRITING = ["fopen(", "ofstream", " fstream", "O_WRONLY", "O_CREAT", "O_APPEND", "CREATE_NEW",
           "CREATE_ALWAYS", "OPEN_ALWAYS", "FILE_APPEND_DATA", "rename(", "MoveFile", "mkstemp"]


def test_nothing_else_in_the_tool_opens_a_file_for_writing():
    cli = pathlib.Path(__file__).resolve().parents[2] / "tools" / "cli"
    found = []
    for source in sorted(cli.rglob("*.[ch]*")):
        if source.name.startswith("output_file"):
            continue
        for number, line in enumerate(source.read_text().splitlines(), 1):
            found += [f"{source.relative_to(cli)}:{number}: {w}" for w in WRITING if w in line]
    assert found == []
