"""tqsense-cli session --pattern: the pattern window's server as a page and a web page elsewhere
meet it over HTTP, without a browser: the token and the Host and Origin checks, the one page,
the patch replies in step with the page's acknowledgements, a dropped event stream taken up at
the same patch, and a page that never paints failing the session naming the patch. The page
itself in Chromium is tested in tests/browser."""
import http.client
import json
import signal
import subprocess
import time
import urllib.parse

import pytest

from conftest import CLI, Lines, events, run


class Session:
    """A session with the pattern window over the in-process simulator."""

    def __init__(self, *options):
        self.tool = subprocess.Popen(
            [CLI, "--sim", "ntsc-grey", "session", "6", "--pattern", *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.tool.stdout)
        self.url = None
        while self.url is None:
            line = json.loads(self.lines.next(20))
            if line.get("fact") == "pattern":
                self.url = line["pattern"]["url"]
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port, self.base = parts.hostname, parts.port, parts.path

    def send(self, line):
        self.tool.stdin.write(line + "\n")
        self.tool.stdin.flush()

    def reply(self, seconds=20):
        """The next reply to a command, or the end."""
        while True:
            line = json.loads(self.lines.next(seconds))
            if "reply" in line or "event" in line:
                return line

    def request(self, method, path, headers=None, body=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        connection.request(method, path, body=body, headers=headers or {})
        return connection, connection.getresponse()

    def close(self):
        if self.tool.poll() is None:
            self.tool.kill()
        self.tool.communicate()


@pytest.fixture
def session(request):
    s = Session(*getattr(request, "param", ()))
    yield s
    s.close()


class Page:
    """What the page does, over HTTP: the event stream and the acknowledgements."""

    def __init__(self, session, page_id="page-1"):
        self.session = session
        self.id = page_id
        self.connection, self.stream = session.request(
            "GET", f"{session.base}events?page={page_id}")
        assert self.stream.status == 200
        assert self.stream.getheader("Content-Type") == "text/event-stream"
        self.events = events(self.stream)

    def event(self):
        """The next event's name and data (comments and retry lines skipped)."""
        event = next(self.events, None)
        assert event, "the stream ended"
        return event

    def patch(self):
        while True:
            name, data = self.event()
            if name == "patch":
                return data
            assert name == "status", name

    def ack(self, seq, page_id=None):
        connection, response = self.session.request(
            "POST", f"{self.session.base}ack",
            {"Content-Type": "application/json", "Origin": f"http://{self.session.host}:{self.session.port}"},
            json.dumps({"page": page_id or self.id, "seq": seq}))
        response.read()
        connection.close()
        return response.status

    def drop(self):
        self.connection.sock.close()
        self.connection.close()


@pytest.mark.parametrize("arguments, message", [
    (["--listen", "0.0.0.0:8080"], "not 0.0.0.0"),
    (["--listen", "192.168.1:8080"], "IPv4 address"),
    (["--listen", "127.0.0.1:0"], "PORT"),
    (["--listen", "127.0.0.1"], "ADDR:PORT"),
    (["--pattern", "--settle", "soon"], "--settle"),
    (["--pattern", "--settle", "70000"], "--settle"),
    (["--pattern", "--insert", "255,2"], "LEVEL,SECONDS,EVERY"),
    (["--pattern", "--insert", "256,2,10"], "LEVEL"),
    (["--settle", "100"], "need --pattern"),
])
def test_pattern_options_are_checked_before_start(arguments, message):
    result = run("--sim", "ntsc-grey", "session", *arguments)
    assert result.returncode == 2
    assert message in result.stderr


def test_patch_words_are_checked_and_answered_once():
    s = Session()
    try:
        for words, message in [("patch 1 2", "expected patch R G B"), ("patch 256 0 0", "RGB level"),
                               ("patch 1 2 3 --window 0", "--window"),
                               ("patch 1 2 3 --at 0.5", "X,Y"),
                               ("patch 1 2 3 --background", "needs a value"),
                               ("patch 1 2 3 --gamma 2", "unknown option")]:
            s.send(words)
            line = s.reply()
            assert line["reply"] == "patch" and line["ok"] is False, line
            assert line["input"] == words and message in line["error"], line
        s.send("quit")
        assert s.tool.wait(10) == 0
    finally:
        s.close()


def test_patch_needs_the_pattern_window():
    tool = subprocess.run([CLI, "--sim", "ntsc-grey", "session", "6"], input="patch 1 2 3\n",
                          capture_output=True, text=True, timeout=30)
    errors = [json.loads(l) for l in tool.stdout.splitlines() if '"input"' in l]
    assert "--pattern" in errors[0]["error"]


def test_only_the_page_is_served_and_only_to_its_own_host(session):
    token_path = session.base  # /TOKEN/
    own = f"{session.host}:{session.port}"
    cases = [
        # path, headers, status
        (token_path, {}, 200),
        (token_path + "page.js", {}, 200),
        (token_path + "page.css", {"Host": f"localhost:{session.port}"}, 200),
        (token_path.rstrip("/"), {}, 302),
        ("/", {}, 404),
        ("/page.js", {}, 404),
        ("/" + "0" * 32 + "/page.js", {}, 404),
        (token_path[:-2] + "/page.js", {}, 404),
        (token_path + "../" + token_path[1:] + "page.js", {}, 404),
        (token_path + "harness.js", {}, 404),
        # A rebound name, another site's page, another port.
        (token_path, {"Host": f"attacker.example:{session.port}"}, 403),
        (token_path, {"Host": f"127.0.0.1:{session.port + 1}"}, 403),
        (token_path + "page.js", {"Origin": "http://attacker.example"}, 403),
        (token_path + "page.js", {"Origin": f"http://{own}"}, 200),
        (token_path + "page.js", {"Sec-Fetch-Site": "cross-site"}, 403),
        (token_path + "events?page=x", {"Origin": "http://attacker.example"}, 403),
    ]
    for path, headers, status in cases:
        connection, response = session.request("GET", path, headers)
        body = response.read()
        connection.close()
        assert response.status == status, (path, headers, body)
        if status == 200:
            assert response.getheader("Cache-Control") == "no-store"
            assert response.getheader("X-Content-Type-Options") == "nosniff"
    connection, response = session.request("GET", token_path)
    assert "script-src 'self'" in response.getheader("Content-Security-Policy")
    page = response.read().decode()
    # The page loads its own files only.
    assert "http" not in page.replace('http-equiv', '')
    # Another site's page cannot acknowledge a patch for the run.
    connection, response = session.request(
        "POST", token_path + "ack", {"Origin": "http://attacker.example",
                                     "Content-Type": "text/plain"}, '{"page":"x","seq":1}')
    assert response.status == 403


def test_a_patch_is_answered_after_the_page_acknowledges_it(session):
    page = Page(session)
    session.send("patch 10 20 30 --window 18 --background 40 --at 0,1")
    shown = page.patch()
    assert shown == {"seq": 1, "rgb": [10, 20, 30], "asked": [10, 20, 30],
                     "background": [40, 40, 40], "window": 18, "at": [0, 1]}
    assert page.ack(1) == 204
    reply = session.reply()["patch"]
    assert (reply["seq"], reply["painted"], reply["window"]) == (1, [10, 20, 30], 18)
    assert reply["acknowledge_ms"] >= 0 and reply["settle"] == 0
    session.send("patch 0 128 255 --legal")
    shown = page.patch()
    assert (shown["seq"], shown["rgb"], shown["background"]) == (2, [16, 126, 235], [16, 16, 16])
    # An acknowledgement of the old patch, or from another page, does not answer this one.
    assert page.ack(1) == 204
    assert page.ack(2, page_id="page-2") == 409
    assert page.ack(2) == 204
    reply = session.reply()["patch"]
    assert reply["seq"] == 2 and reply["legal"] is True
    session.send("read id=7")
    reply = session.reply()
    assert (reply["reply"], reply["id"], reply["reading"]["reading"]) == ("read", "7", 1)


def test_a_second_page_is_refused_and_a_dropped_stream_resumes_at_the_same_patch(session):
    page = Page(session)
    other = Page(session, "page-2")
    assert other.event() == ("refused", {"reason": "another page is showing this run"})
    session.send("patch 200 100 50")
    assert page.patch()["seq"] == 1
    page.drop()
    again = Page(session)
    assert again.patch()["seq"] == 1  # the same patch, not yet acknowledged
    assert again.ack(1) == 204
    assert session.reply()["patch"]["seq"] == 1
    session.send("patch 1 2 3")
    assert again.patch()["rgb"] == [1, 2, 3]


@pytest.mark.parametrize("session", [("--ack-timeout", "0.5", "--connect-timeout", "1")],
                         indirect=True)
@pytest.mark.parametrize("page_there", [True, False])
def test_a_patch_that_is_not_painted_fails_the_session_naming_it(session, page_there):
    page = Page(session) if page_there else None
    session.send("patch 10 20 30")
    session.send("read")
    if page:
        assert page.patch()["seq"] == 1  # received, never acknowledged
    out, err = session.tool.communicate(timeout=20)
    assert session.tool.returncode == 1
    assert "patch 1 (RGB 10 20 30) was not painted" in err
    assert ("did not acknowledge it within 0.5 s" if page_there else
            "no page connected within 1 s") in err
    assert '"reading"' not in out  # nothing measured against the wrong patch
    replies = [json.loads(l) for l in out.splitlines() if '"reply"' in l]
    assert [(r["reply"], r["ok"]) for r in replies] == [("patch", False)]
    assert json.loads(out.splitlines()[-1])["status"] == "failed"


@pytest.mark.parametrize("session", [("--settle", "auto", "--insert", "128,0.2,2")],
                         indirect=True)
def test_settle_auto_and_insertion(session):
    page = Page(session)
    for n in range(4):
        session.send(f"patch {n} {n} {n}")
        if n == 2:  # after every second patch, the grey
            inserted = page.patch()
            assert (inserted["rgb"], inserted["window"]) == ([128, 128, 128], 100)
            assert page.ack(inserted["seq"]) == 204
        shown = page.patch()
        assert page.ack(shown["seq"]) == 204
        reply = session.reply()["patch"]
        assert reply["settle"] == "auto" and reply["settled"] is True
        assert reply["settle_readings"] >= 2
        assert ("inserted" in reply) == (n == 2)
        if n == 2:
            assert reply["inserted"] == {"seq": 3, "level": 128, "seconds": 0.2}


@pytest.mark.parametrize("command", [["session", "6", "--pattern"], ["verify", "6"]])
def test_ctrl_c_while_no_page_is_open_ends_the_run_at_once(command, tmp_path):
    # The wait for a page is five minutes by default: Ctrl-C must not wait it out.
    run_file = str(tmp_path / "run.ndjson")
    extra = ["--run", run_file, "--patches", "primaries"] if command[0] == "verify" else []
    tool = subprocess.Popen([CLI, "--sim", "ntsc-grey", "--json", *command, *extra],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    said = Lines(tool.stderr)
    while "on the screen to measure" not in said.next(20):
        pass
    if command[0] == "session":
        tool.stdin.write("patch 10 20 30\n")
        tool.stdin.flush()
    time.sleep(0.5)  # the tool is now waiting for a page to paint the first patch
    tool.send_signal(signal.SIGINT)
    out, err = tool.communicate(timeout=20)
    assert tool.returncode == 130, err
    assert "interrupted by Ctrl-C" in err
    assert '"reading"' not in out
    if command[0] == "verify":
        with open(run_file) as f:
            assert not [l for l in f if '"type": "patch"' in l or '"type":"patch"' in l]
