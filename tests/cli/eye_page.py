"""The pattern window's page played by the tests without a browser, as the instrument's eye:
for every patch the tool pushes it tells tqsense-sim's control socket the levels the page paints
(window and background, after the curves), then acknowledges the patch. With it a command that
shows patches measures the simulated display model as a person's screen would show them."""
import contextlib
import http.client
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import urllib.parse

from conftest import CLI, SIM, Lines


@contextlib.contextmanager
def display(model, noise=False, extra=()):
    """tqsense-sim showing a display model on a pseudo-terminal in virtual time, with a control
    socket; yields (port, control path)."""
    folder = tempfile.mkdtemp()
    control = os.path.join(folder, "control")
    args = [SIM, "--display", model, "--virtual-time", "--control", control, "--exit-with-parent",
            "--noise", "on" if noise else "off", *extra]
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        port = Lines(process.stdout).next(10).strip()
        yield port, control
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stdin.close()


def tell(control, line):
    """One command on the simulator's control socket; its answer."""
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(control)
        s.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.decode().strip()


class Eye:
    """The page: follows the event stream at `url` in a thread and paints each patch on the
    simulator behind `control`."""

    def __init__(self, url, control):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port, self.base = parts.hostname, parts.port, parts.path
        self.control = control
        self.painted = []
        self.patches = []  # each patch as the page received it: rgb, window, background, ...
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=600)
        connection.request("GET", f"{self.base}events?page=eye")
        stream = connection.getresponse()
        name, data = None, None
        while True:
            line = stream.readline().decode()
            if not line:
                return
            line = line.rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                data = json.loads(line[6:])
            elif line == "" and name:
                if name == "patch":
                    self._paint(data)
                name, data = None, None

    def _paint(self, patch):
        r, g, b = patch["rgb"]
        answer = tell(self.control,
                      f"rgb {r} {g} {b} {patch['window']} {patch['background'][0]}")
        assert answer == "ok", answer
        self.painted.append(patch["rgb"])
        self.patches.append(patch)
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        connection.request("POST", f"{self.base}ack",
                           json.dumps({"page": "eye", "seq": patch["seq"]}),
                           {"Content-Type": "application/json",
                            "Origin": f"http://{self.host}:{self.port}"})
        connection.getresponse().read()
        connection.close()


def run_shown(port, control, *args, timeout=600):
    """tqsense-cli COMMAND... --json over `port` with the eye on its page; (exit status, the
    JSON document, stderr). The page's address is the one the tool tells the person on stderr."""
    tool = subprocess.Popen([CLI, "--port", port, "--json", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    told = []
    try:
        for line in tool.stderr:
            told.append(line)
            found = re.search(r"open (http://\S+) on the screen", line)
            if found:
                Eye(found.group(1), control)
                break
        out, err = tool.communicate(timeout=timeout)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.communicate()
    return tool.returncode, json.loads(out), "".join(told) + err


