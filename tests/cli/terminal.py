"""tqsense-cli on a pseudo-terminal of its own, driven as a person drives it: keys typed in,
the screen read back. The tool is the session leader of the terminal, so Ctrl-C typed there
interrupts it as it would in a shell."""
import fcntl
import os
import select
import subprocess
import termios
import time

import pytest

from conftest import CLI


def _take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    def __init__(self, *args):
        self.master, slave = os.openpty()
        self.process = subprocess.Popen([CLI, *map(str, args)], stdin=slave, stdout=slave,
                                        stderr=slave, start_new_session=True,
                                        preexec_fn=_take_terminal)
        os.close(slave)
        self.screen = ""
        self.seen = 0  # how much of the screen wait_for has passed over

    def type(self, keys):
        os.write(self.master, keys.encode())

    def _read(self, seconds):
        if not select.select([self.master], [], [], seconds)[0]:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # EIO: the tool has closed the terminal
            return False
        self.screen += chunk.decode(errors="replace")
        return bool(chunk)

    def wait_for(self, text, seconds=20):
        """Waits until `text` appears after what earlier waits saw; returns the screen up to its
        end."""
        end = time.monotonic() + seconds
        while text not in self.screen[self.seen:]:
            left = end - time.monotonic()
            if left <= 0 or (not self._read(left) and self.process.poll() is not None):
                pytest.fail(f"{text!r} not on the screen within {seconds} s:\n{self.screen}")
        self.seen = self.screen.index(text, self.seen) + len(text)
        return self.screen[:self.seen]

    def close(self, seconds=20):
        """Waits for the tool to end; returns its exit status."""
        end = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < end:
            self._read(0.1)
        while self._read(0.05):
            pass
        if self.process.poll() is None:
            self.process.kill()
            pytest.fail(f"the tool did not end within {seconds} s:\n{self.screen}")
        os.close(self.master)
        return self.process.returncode
