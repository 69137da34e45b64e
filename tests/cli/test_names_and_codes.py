"""What the tool says of things it does not control: names of other processes printed with their
control characters escaped, a start-up the instrument refused told as such, and a backup folder
that cannot be made named with the reason."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import CLI, pseudo_terminal, run, simulator

# A process name that would clear the screen; at most 15 bytes, as the kernel keeps them.
NAME = "\x1b[2Jevil"
SHOWN = "\\x1B[2Jevil"
HOLDER = """
import ctypes, fcntl, os, sys, time
ctypes.CDLL(None).prctl(15, sys.argv[2].encode(), 0, 0, 0)  # PR_SET_NAME
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
if sys.argv[3] == "lock":
    fcntl.flock(fd, fcntl.LOCK_EX)
print("ready", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("hold,said", [
    ("lock", [f" is busy: {SHOWN} (pid "]),
    ("open", ["; it is also open in ", f"{SHOWN} (pid "]),  # among the programs that have it
], ids=["locked", "open"])
def test_another_process_name_is_printed_escaped(hold, said):
    with pseudo_terminal() as (_, port):
        holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, port, NAME, hold],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline() == "ready\n"
            result = run("--port", port, "info", timeout=30)
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
    assert result.returncode in (1, 3), result.stderr
    assert all(text in result.stderr for text in said)
    assert "\x1b" not in result.stderr


def test_a_start_up_the_instrument_refused_is_told_as_such():
    # A configuration image changed on its way: the instrument does not report itself configured.
    with simulator("steady-white", extra=["--fault", "corrupt@load-config:3"]) as (port, _):
        result = run("--json", "--port", port, "info")
    assert result.returncode == 1
    error = json.loads(result.stdout)["error"]
    assert error["message"].startswith("start-up failed: the instrument refused its configuration")
    assert "unknown code" not in result.stderr


@pytest.fixture
def folder():
    path = tempfile.mkdtemp(prefix="tqsense-backups-")
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path)


def backup_cases():
    cases = [("under a file", None, "Not a directory")]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        cases.append(("in a folder of root, as nobody", 65534, "Permission denied"))
    return cases


@pytest.mark.parametrize("name,user,reason", backup_cases(), ids=[c[0] for c in backup_cases()])
def test_a_backup_folder_that_cannot_be_made_is_named_with_its_reason(folder, name, user, reason):
    if user is None:
        parent = os.path.join(folder, "a-file")
        open(parent, "w").close()
    else:
        parent = os.path.join(folder, "root-only")
        os.mkdir(parent, 0o755)
    backups = os.path.join(parent, "backups")
    with simulator("steady-white") as (port, _):
        os.chmod(port, 0o666)
        command = [CLI, "--port", port, "eeprom", "write", "0x1000", "0x55", "--backup-dir",
                   backups]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                       *command]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert (f"the backup could not be saved: cannot create the folder {backups}: {reason}; "
            "nothing was written") in result.stderr
