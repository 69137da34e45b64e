"""Calibration memory over tqsense-sim, whose memory outlives each run of the tool: dumps, a
write behind a backup and a read-back, and a restore that leaves the memory as it was."""
import os
import re
import resource
import select
import subprocess
import threading

import pytest

from conftest import CLI, REQUESTS, TRUTH, run, run_json, simulator, within, xyz

FIRST_LINE = "0000: FF FF FF FF FF 03 02 FF 54 51 53 30 30 34 32 37\n"  # version 0x0302, TQS00427


def dump(port, tmp_path, name, first=0, count=0x400):
    path = tmp_path / name
    result = run("--port", port, "eeprom", "dump", first, count, "--out", path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {count} bytes from 0x{first:04X} to {path}\n"
    return path.read_bytes()


def test_write_into_the_calibration_then_restore_it(tmp_path):
    # Exact converters: the readings before and after are compared with the display's truth.
    with simulator("modulated-white", extra=("--noise", "off")) as (port, _):
        before = dump(port, tmp_path, "before.bin")
        result, doc = run_json("--port", port, "eeprom", "write", "0x14", "0", "--force",
                               "--backup-dir", tmp_path)
        assert result.returncode == 0, result.stderr
        assert doc["readings"] == [{"address": 0x14, "value": 0, "before": before[0x14],
                                    "next_address": 0x15, "next_value": before[0x15]}]
        backup = doc["backup"]
        assert re.fullmatch(re.escape(str(tmp_path)) + r"/tqsense-TQS00427-\d{8}-\d{6}\.bin",
                            backup)
        assert open(backup, "rb").read() == backup_file(0x14, before[0x14:0x16])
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
        assert doc["restore"] == {"file": backup, "first": 0x14, "bytes": 2, "changed": 1}
        assert doc["readings"] == [{"address": 0x14, "before": 0, "value": before[0x14]}]
        assert dump(port, tmp_path, "after.bin") == before
        _, mended = run_json("--port", port, "xyz")
        assert within(xyz(mended["readings"][0]), TRUTH["modulated-white"], 0.005)


def backup_file(first, data, serial=b"TQS00427", model=769):
    """A backup as the tool writes it: a header naming the unit and the first address."""
    header = (f"tqsense-backup 1\nserial {serial.hex().upper()} {serial.decode()}\n"
              f"model {model}\nfirst 0x{first:04X}\ncount {len(data)}\n\n")
    return header.encode() + bytes(data)


def run_with_env(env, *args, **kwargs):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **env}, **kwargs)


def test_write_outside_the_calibration_and_restore_a_dump_at_its_address(tmp_path):
    with simulator("steady-white") as (port, _):
        before = dump(port, tmp_path, "page.bin", 0x1000, 16)
        data = tmp_path / "data"
        text = run_with_env({"XDG_DATA_HOME": str(data)}, "--port", port, "eeprom", "write",
                            "0x1000", "0x5a", cwd=tmp_path)
        assert text.returncode == 0, text.stderr
        lines = text.stdout.splitlines()
        folder = data / "tqsense" / "backups"
        assert lines[0].startswith(f"backup of the bytes to change: {folder}/tqsense-TQS00427-")
        assert lines[1] == (f"wrote 0x5A at 0x1000 (it held 0x{before[0]:02X}); 0x1001, the "
                            f"byte after it, still holds 0x{before[1]:02X}")
        backups = list(folder.glob("tqsense-TQS00427-*.bin"))
        assert len(backups) == 1 and not list(tmp_path.glob("tqsense-*"))
        assert backups[0].read_bytes() == backup_file(0x1000, before[:2])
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
                   f"0x{wrong:02X} (the write carried a byte read wrong on the line): writing it "
                   "back")
        assert warning in result.stderr
        assert doc["readings"][0]["warnings"] == [warning]
        assert dump(sim_port, tmp_path, "after.bin", 0x1000, 3) == bytes([0x5A]) + before[1:]


@pytest.mark.parametrize("address, first, covered", [
    (511, 511, 2),      # the neighbour lies outside the calibration region
    (0xFFFF, 0xFFFF, 2),  # its neighbour is address 0
    (0x2345, 0x2345, 2),
])
def test_a_backup_holds_every_byte_a_write_changes(tmp_path, address, first, covered):
    with simulator("steady-white") as (port, _):
        around = [dump(port, tmp_path, f"b{i}.bin", (address + i) % 0x10000, 1)[0]
                  for i in range(covered)]
        result, doc = run_json("--port", port, "eeprom", "write", address, "0x5A", "--force",
                               "--backup-dir", tmp_path / "new" / "folder")
        assert result.returncode == 0, result.stderr
        assert open(doc["backup"], "rb").read() == backup_file(first, around)
        restored = run("--port", port, "eeprom", "restore", doc["backup"], "--force",
                       "--backup-dir", tmp_path)
        assert restored.returncode == 0, restored.stderr
        assert [dump(port, tmp_path, f"a{i}.bin", (address + i) % 0x10000, 1)[0]
                for i in range(covered)] == around


def test_another_units_backup_is_refused_and_a_dry_run_writes_nothing(tmp_path):
    with simulator("steady-white") as (port, _):
        before = dump(port, tmp_path, "before.bin", 0, 0x20)
        foreign = tmp_path / "foreign.bin"
        # Another unit's calibration, its serial number included: TQS00427 would become TQS99999.
        foreign.write_bytes(backup_file(0, before[:8] + b"TQS99999", serial=b"TQS99999"))
        refused = run("--port", port, "eeprom", "restore", foreign, "--force",
                      "--backup-dir", tmp_path)
        assert refused.returncode == 2
        assert (f"{foreign} is a backup of TQS99999 (model 769); this unit is TQS00427 (model "
                "769): add --other-unit to write it anyway; nothing was written") in refused.stderr
        raw = tmp_path / "raw.bin"
        raw.write_bytes(before[:8] + b"TQS99999")
        assert run("--port", port, "eeprom", "restore", raw, "--force").returncode == 2

        result, doc = run_json("--port", port, "eeprom", "restore", foreign, "--force",
                               "--other-unit", "--dry-run")
        assert result.returncode == 0, result.stderr
        assert doc["readings"] == [{"address": 8 + i, "before": before[8 + i], "value": v,
                                    "dry_run": True}
                                   for i, v in enumerate(b"TQS99999") if before[8 + i] != v]
        assert "backup" not in doc
        text = run("--port", port, "eeprom", "restore", foreign, "--force", "--other-unit",
                   "--dry-run")
        assert "0x000B: 0x30 -> 0x39 (dry run: not written)" in text.stdout
        assert dump(port, tmp_path, "after.bin", 0, 0x20) == before

        result, doc = run_json("--port", port, "eeprom", "restore", foreign, "--force",
                               "--other-unit", "--backup-dir", tmp_path)
        assert result.returncode == 0, result.stderr
        assert dump(port, tmp_path, "changed.bin", 8, 8) == b"TQS99999"


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))


def test_files_are_written_whole_or_not_at_all(tmp_path):
    """A file size limit (SIGXFSZ) fails the write like a full disk: no short file is left under
    the name, and the next try with the same name works."""
    with simulator("steady-white") as (port, _):
        out = tmp_path / "dump.bin"
        limited = subprocess.run([CLI, "--port", port, "eeprom", "dump", "0", "1024", "--out",
                                  out], capture_output=True, text=True, timeout=60,
                                 preexec_fn=limit_file_size)
        assert limited.returncode == 1
        assert f"cannot write {out}: File too large" in limited.stderr
        assert list(tmp_path.iterdir()) == []
        assert len(dump(port, tmp_path, "dump.bin", 0, 1024)) == 1024

        backups = tmp_path / "backups"
        limited = subprocess.run([CLI, "--port", port, "eeprom", "write", "0x3000", "1",
                                  "--backup-dir", backups], capture_output=True, text=True,
                                 timeout=60, preexec_fn=lambda: resource.setrlimit(
                                     resource.RLIMIT_FSIZE, (40, 40)))
        assert limited.returncode == 1
        assert "the backup could not be saved" in limited.stderr
        assert "nothing was written" in limited.stderr
        assert list(backups.iterdir()) == []
        assert run("--port", port, "eeprom", "dump", "0x3000", "1").stdout == "3000: FF\n"


def test_a_closed_pipe_stops_a_restore_between_bytes(tmp_path):
    """SIGPIPE ends the run as a write error does: after a whole, verified byte, with the
    instrument shut down, so that the next run works."""
    with simulator("steady-white") as (port, _):
        image = tmp_path / "image.bin"
        image.write_bytes(b"\x01\x02\x03")
        reader, writer = os.pipe()
        os.close(reader)
        tool = subprocess.run([CLI, "--port", port, "eeprom", "restore", image, "--at", "0x4000",
                               "--backup-dir", tmp_path], stdout=writer, stderr=subprocess.PIPE,
                              text=True, timeout=60)
        os.close(writer)
        assert tool.returncode == 1
        assert tool.stderr.count("could not be written") == 1, tool.stderr
        assert "the results could not be written to standard output: Broken pipe" in tool.stderr
        after = run("--port", port, "eeprom", "dump", "0x4000", "3")
        assert after.returncode == 0
        assert after.stdout == "4000: FF FF FF\n"  # stopped before the first byte was written


def test_a_whole_memory_restore_changes_the_first_and_last_bytes(tmp_path):
    """The byte after 0xFFFF is address 0, which such a restore writes first: the last write
    must carry its new value along, and the backup holds the memory once."""
    image = tmp_path / "all.bin"
    assert run("--sim", "steady-white", "eeprom", "dump", 0, 0x10000, "--out",
               image).returncode == 0
    factory = image.read_bytes()
    changed = bytearray(factory)
    changed[0] ^= 0x5A
    changed[0xFFFF] ^= 0x33
    image.write_bytes(changed)
    result, doc = run_json("--sim", "steady-white", "eeprom", "restore", image, "--force",
                           "--backup-dir", tmp_path)
    assert result.returncode == 0, result.stderr
    assert (doc["status"], doc["warnings"]) == ("ok", [])
    assert doc["readings"] == [{"address": 0, "before": factory[0], "value": changed[0]},
                               {"address": 0xFFFF, "before": factory[0xFFFF],
                                "value": changed[0xFFFF]}]
    with open(doc["backup"], "rb") as backup:
        assert backup.read() == backup_file(0, factory)
