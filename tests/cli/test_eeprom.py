"""Calibration memory over tqsense-sim, whose memory outlives each run of the tool: dumps, a
write behind a backup and a read-back, and a restore that leaves the memory as it was."""
import os
import re
import select
import threading

from conftest import REQUESTS, TRUTH, run, run_json, simulator, within, xyz

FIRST_LINE = "0000: FF FF FF FF FF 03 02 FF 54 51 53 30 30 34 32 37\n"  # version 0x0302, TQS00427


def dump(port, tmp_path, name, first=0, count=0x400):
    path = tmp_path / name
    result = run("--port", port, "eeprom", "dump", first, count, "--out", path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {count} bytes from 0x{first:04X} to {path}\n"
    return path.read_bytes()


def test_write_into_the_calibration_then_restore_it(tmp_path):
    with simulator("modulated-white") as (port, _):
        before = dump(port, tmp_path, "before.bin")
        result, doc = run_json("--port", port, "eeprom", "write", "0x14", "0", "--force",
                               "--backup-dir", tmp_path)
        assert result.returncode == 0, result.stderr
        assert doc["readings"] == [{"address": 0x14, "value": 0, "before": before[0x14],
                                    "next_address": 0x15, "next_value": before[0x15]}]
        backup = doc["backup"]
        assert re.fullmatch(re.escape(str(tmp_path)) + r"/tqsense-TQS00427-\d{8}-\d{6}\.bin",
                            backup)
        assert open(backup, "rb").read() == before[:512]
        changed = run("--port", port, "eeprom", "dump", "0x14", "2")
        assert changed.stdout == f"0014: 00 {before[0x15]:02X}\n"
        _, spoiled = run_json("--port", port, "xyz")
        assert not within(xyz(spoiled["readings"][0]), TRUTH["modulated-white"], 0.01)

        refused = run("--port", port, "eeprom", "restore", backup)
        assert refused.returncode == 2
        assert "would change the calibration region (first at 0x0014" in refused.stderr
        result, doc = run_json("--port", port, "eeprom", "restore", backup, "--force",
                               "--backup-dir", tmp_path)
        assert result.returncode == 0, result.stderr
        assert doc["restore"] == {"file": backup, "bytes": 512, "changed": 1}
        assert doc["readings"] == [{"address": 0x14, "before": 0, "value": before[0x14]}]
        assert dump(port, tmp_path, "after.bin") == before
        _, mended = run_json("--port", port, "xyz")
        assert within(xyz(mended["readings"][0]), TRUTH["modulated-white"], 0.005)


def test_write_outside_the_calibration_and_restore_a_dump_at_its_address(tmp_path):
    with simulator("steady-white") as (port, _):
        before = dump(port, tmp_path, "page.bin", 0x1000, 16)
        text = run("--port", port, "eeprom", "write", "0x1000", "0x5a", cwd=tmp_path)
        assert text.returncode == 0, text.stderr
        lines = text.stdout.splitlines()
        assert lines[0].startswith("backup of the calibration region: ./tqsense-TQS00427-")
        assert lines[1] == (f"wrote 0x5A at 0x1000 (it held 0x{before[0]:02X}); 0x1001, the "
                            f"byte after it, still holds 0x{before[1]:02X}")
        assert len(list(tmp_path.glob("tqsense-TQS00427-*.bin"))) == 1
        restored = run("--port", port, "eeprom", "restore", tmp_path / "page.bin", "--at",
                       "0x1000", "--backup-dir", tmp_path)
        assert restored.returncode == 0, restored.stderr
        assert restored.stdout.splitlines()[-1].endswith("1 of 16 bytes differed, each written "
                                                         "and verified")
        assert dump(port, tmp_path, "again.bin", 0x1000, 16) == before


def test_dump_lists_memory_and_keeps_existing_files(tmp_path):
    with simulator("steady-white") as (port, _):
        listing = run("--port", port, "eeprom", "dump", "0", "40")
        assert listing.returncode == 0
        lines = listing.stdout.splitlines(keepends=True)
        assert lines[0] == FIRST_LINE
        assert [line[:6] for line in lines] == ["0000: ", "0010: ", "0020: "]
        assert len(lines[2].split()) == 1 + 8
        existing = tmp_path / "kept.bin"
        existing.write_bytes(b"keep me")
        result = run("--port", port, "eeprom", "dump", "--out", existing)
        assert result.returncode == 2
        assert f"{existing} exists; give a new file name" in result.stderr
        assert existing.read_bytes() == b"keep me"


class WrongNeighbour:
    """A line between the tool and tqsense-sim that changes the neighbour byte carried by the
    first EEPROM write (with its checksum), as when a late reply was taken for that byte."""

    def __init__(self, sim_port):
        self.sim = os.open(sim_port, os.O_RDWR | os.O_NOCTTY)
        self.master, self.slave = os.openpty()
        self.port = os.ttyname(self.slave)
        self.changed = False
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        pending = b""
        while self.running:
            ready = select.select([self.master, self.sim], [], [], 0.05)[0]
            if self.sim in ready:
                os.write(self.master, os.read(self.sim, 4096))
            if self.master in ready:
                pending += os.read(self.master, 4096)
                pending = self.forward(pending)

    def forward(self, pending):
        """Passes on every whole request frame; returns what is left of the next one."""
        while len(pending) >= 12:
            host_to_device = pending[2] & 0x80 == 0
            length = 12 + (pending[8] | pending[9] << 8 if host_to_device else 0)
            if len(pending) < length:
                break
            frame = bytearray(pending[:length])
            # payload byte 3: the neighbour
            if frame[3] == REQUESTS["CMD_EEPROM_WRITE"] and not self.changed:
                frame[10 + 3] ^= 0x0F
                checksum = (frame[16] << 8 | frame[17]) - (frame[13] - (frame[13] ^ 0x0F))
                frame[16], frame[17] = (checksum >> 8) & 0xFF, checksum & 0xFF
                self.changed = True
            os.write(self.sim, bytes(frame))
            pending = pending[length:]
        return pending

    def close(self):
        self.running = False
        self.thread.join()
        for fd in (self.sim, self.master, self.slave):
            os.close(fd)


def test_a_neighbour_changed_by_the_write_is_put_back(tmp_path):
    with simulator("steady-white") as (sim_port, _):
        before = dump(sim_port, tmp_path, "page.bin", 0x1000, 3)
        line = WrongNeighbour(sim_port)
        try:
            result, doc = run_json("--port", line.port, "eeprom", "write", "0x1000", "0x5a",
                                   "--backup-dir", tmp_path)
        finally:
            line.close()
        assert line.changed
        assert result.returncode == 0, result.stderr
        wrong = before[1] ^ 0x0F
        warning = (f"0x1001, the byte after the one written, changed from 0x{before[1]:02X} to "
                   f"0x{wrong:02X} (a late reply on the line?): writing it back")
        assert warning in result.stderr
        assert doc["readings"][0]["warnings"] == [warning]
        assert dump(sim_port, tmp_path, "after.bin", 0x1000, 3) == bytes([0x5A]) + before[1:]
