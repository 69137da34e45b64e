"""The overhead of a tqsense-cli session per reading: a program's `read FRAMES` against the
simulated instrument in real time, timed from the command written to the reply read, against
the reading's own time (a level scan of FRAMES/10 + 1 frame periods, then FRAMES periods).
Prints one benchmark row: where, name, value, detail (tab-separated).

Usage: session_bench.py CLI PORT READINGS"""
import json
import subprocess
import sys
import time

FRAMES = 6


def main():
    cli, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    tool = subprocess.Popen([cli, "--port", port, "session"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
    started = time.monotonic()
    rate = None
    while rate is None:
        line = json.loads(tool.stdout.readline())
        if line.get("fact") == "refresh":
            rate = line["refresh"]["rate_hz"]
    start_up = time.monotonic() - started
    walls = []
    for _ in range(count):
        sent = time.monotonic()
        tool.stdin.write(f"read {FRAMES}\n")
        line = json.loads(tool.stdout.readline())
        walls.append(time.monotonic() - sent)
        assert "reading" in line, line
    tool.stdin.write("quit\n")
    tool.communicate(timeout=30)
    period = 1000.0 / rate
    own = (FRAMES // 10 + 1 + FRAMES) * period
    overhead = sum(walls) / len(walls) * 1000.0 - own
    print(f"native\tsession-{count}\t{overhead / period:.2f}\t"
          f"frame periods of overhead per reading: {overhead:.1f} ms beyond the own "
          f"{own:.1f} ms of a {FRAMES}-frame reading ({period:.2f} ms periods); start-up and rate "
          f"once, {start_up * 1000:.0f} ms, for all {count} readings")


if __name__ == "__main__":
    main()
