"""The pattern window's page played by the tests without a browser, as the instrument's eye:
for every patch the tool pushes it tells tqsense-sim's control socket the levels the page paints
(window, background and where the window sits, after the curves), then acknowledges the patch;
it presses Continue on every question the tool asks, unless told not to. With it a command that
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

from conftest import CLI, SIM, Lines, events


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

    def __init__(self, url, control, answer=True):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port, self.base = parts.hostname, parts.port, parts.path
        self.control = control
        self.answer = answer
        self.painted = []
        self.patches = []  # each patch as the page received it: rgb, window, background, ...
        self.questions = []
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=600)
        connection.request("GET", f"{self.base}events?page=eye")
        stream = connection.getresponse()
        for name, data in events(stream):
            if name == "patch":
                self._paint(data)
            elif name == "question":
                self.questions.append(data)  # id 0: the question taken off the page
                if data["id"] != 0 and self.answer:
                    self._post("continue", {"page": "eye", "question": data["id"]})

    def _paint(self, patch):
        r, g, b = patch["rgb"]
        at = patch.get("at")
        place = f" {at[0]} {at[1]}" if at else ""
        answer = tell(self.control,
                      f"rgb {r} {g} {b} {patch['window']} {patch['background'][0]}{place}")
        assert answer == "ok", answer
        self.painted.append(patch["rgb"])
        self.patches.append(patch)
        self._post("ack", {"page": "eye", "seq": patch["seq"]})

    def _post(self, path, body):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        connection.request("POST", f"{self.base}{path}", json.dumps(body),
                           {"Content-Type": "application/json",
                            "Origin": f"http://{self.host}:{self.port}"})
        status = connection.getresponse()
        status.read()
        connection.close()
        assert status.status == 204, (path, status.status)


def run_shown(port, control, *args, timeout=600, eyes=None):
    """tqsense-cli COMMAND... --json over `port` with the eye on its page; (exit status, the
    JSON document, stderr). The page's address is the one the tool tells the person on stderr.
    `eyes`, a list, gets the eye."""
    tool = subprocess.Popen([CLI, "--port", port, "--json", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    told = []
    try:
        for line in tool.stderr:
            told.append(line)
            found = re.search(r"open (http://\S+) on the screen", line)
            if found:
                eye = Eye(found.group(1), control)
                if eyes is not None:
                    eyes.append(eye)
                break
        out, err = tool.communicate(timeout=timeout)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.communicate()
    return tool.returncode, json.loads(out), "".join(told) + err


