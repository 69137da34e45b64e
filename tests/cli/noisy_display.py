"""tqsense-sim with its converters' noise on, in real time, and its control socket: the display
a noise test measures, changed by command."""
import contextlib
import os
import socket
import subprocess
import tempfile

from conftest import SIM, Lines


@contextlib.contextmanager
def noisy_simulator(preset, *commands, virtual_time=False, seed=None):
    """Yields the pseudo-terminal's path of tqsense-sim serving `preset` with noise, after the
    control commands (`xyz X Y Z`, `refresh HZ`...) have been carried out."""
    scratch = tempfile.mkdtemp(prefix="tqsim-")
    control = os.path.join(scratch, "control")
    args = [SIM, "--preset", preset, "--noise", "on", "--control", control, "--exit-with-parent"]
    args += ["--virtual-time"] if virtual_time else []
    args += ["--seed", str(seed)] if seed is not None else []
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        path = Lines(process.stdout).next(10).strip()
        assert path.startswith("/dev/"), path
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(control)
            answers = s.makefile("rw")
            for command in commands:
                answers.write(command + "\n")
                answers.flush()
                assert answers.readline().strip() == "ok", command
        yield path
    finally:
        process.terminate()
        process.wait()
        process.stdout.close()
        process.stdin.close()
        os.rmdir(scratch)


def grey(luminance):
    """The control command for a D65 grey of this luminance."""
    return "xyz %r %r %r" % (0.95047 * luminance, luminance, 1.08883 * luminance)
