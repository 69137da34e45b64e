"""The resident size of a tqsense-cli session after many readings: a program's `read 1` N times
over tqsense-sim in virtual time on a pseudo-terminal (in the tool's own process the simulator
would add its own record of the requests), for two counts. The
closing statistics are kept as running sums, so the peak resident size must not grow with the
readings. Prints benchmark rows: where, name, value, detail (tab-separated).

Usage: cli_memory_bench.py CLI PORT FEW MANY"""
import os
import subprocess
import sys


def peak_kib(cli, port, readings):
    """The peak resident size of one session of `readings` readings, in KiB, from its own rusage."""
    tool = subprocess.Popen([cli, "--port", port, "session", "1"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    tool.stdin.write(b"read\n" * readings + b"quit\n")
    tool.stdin.close()
    _, status, usage = os.wait4(tool.pid, 0)
    tool.returncode = os.waitstatus_to_exitcode(status)
    assert tool.returncode == 0, tool.returncode
    return usage.ru_maxrss


def main():
    cli, port, few, many = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    small, large = peak_kib(cli, port, few), peak_kib(cli, port, many)
    for count, kib in ((few, small), (many, large)):
        print(f"native\tcli-rss-session-{count}\t{kib}\t"
              f"KiB peak resident size of tqsense-cli session after {count:,} readings")
    print(f"native\tcli-rss-session-growth\t{large - small}\t"
          f"KiB more after {many:,} readings than after {few:,} "
          f"({(large - small) * 1024 / (many - few):.1f} bytes per reading)")


if __name__ == "__main__":
    main()
