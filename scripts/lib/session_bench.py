"""The overhead of a tqsense-cli session per reading: a program's `read 10` against the simulated
instrument in real time, timed from the command written to the reply read, against the wall time
of the library's own TQ_GetXYZ(10) (the row native xyz-10 of the rows so far) or, without that
row, against the reading's own time (a level scan of 2 frame periods, then 10 periods).
Prints one benchmark row: where, name, value, detail (tab-separated).

Usage: session_bench.py CLI PORT READINGS ROWS_FILE"""
import json
import re
import subprocess
import sys
import time

FRAMES = 10


def library_wall_ms(rows_file):
    """The wall time of TQ_GetXYZ(10) natively, from the host bench's row, if there is one."""
    with open(rows_file) as rows:
        for line in rows:
            fields = line.rstrip("\n").split("\t")
            if fields[:2] == ["native", f"xyz-{FRAMES}"]:
                found = re.search(r"wall ([0-9.]+) ms", fields[3])
                if found:
                    return float(found.group(1))
    return None


def main():
    cli, port, count, rows_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    tool = subprocess.Popen([cli, "--port", port, "session"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
    started = time.monotonic()
    rate = None
    while True:
        line = json.loads(tool.stdout.readline())
        if line.get("fact") == "refresh":
            rate = line["refresh"]["rate_hz"]
        if line.get("ready"):
            break
    start_up = time.monotonic() - started
    walls = []
    for _ in range(count):
        sent = time.monotonic()
        tool.stdin.write(f"read {FRAMES}\n")
        line = json.loads(tool.stdout.readline())
        walls.append(time.monotonic() - sent)
        assert line.get("reply") == "read" and line["ok"], line
    tool.stdin.write("quit\n")
    tool.communicate(timeout=30)
    period = 1000.0 / rate
    wall = sum(walls) / len(walls) * 1000.0
    library = library_wall_ms(rows_file)
    if library is not None:
        base, what = library, f"the library's own TQ_GetXYZ({FRAMES}) wall of {library:.1f} ms"
    else:
        base = (FRAMES // 10 + 1 + FRAMES) * period
        what = f"the reading's own {base:.1f} ms"
    excess = round((wall - base) / period, 2) + 0.0  # no "-0.00"
    print(f"native\tsession-{count}\t{excess:.2f}\t"
          f"frame periods per reading beyond {what}: a session's read {FRAMES} took {wall:.1f} ms "
          f"({period:.2f} ms periods); start-up and rate once, {start_up * 1000:.0f} ms, for all "
          f"{count} readings")


if __name__ == "__main__":
    main()
