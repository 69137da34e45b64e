"""A host that a test interrupts with SIGINT at random moments (run by test_late_replies.py).

    storm_host.py PORT KIND COUNT

For each of COUNT rounds it prints "go", runs the call of KIND until Ctrl-C ends it (or, when the
call ended first, waits for the Ctrl-C), then makes a call whose result it checks and prints
"right", or "wrong ..." with what came back as success, or "error ..." when the check call failed;
"no Ctrl-C came ..." when none came within 60 s.
"""

from __future__ import annotations

import sys
import time

import tqsense

XYZ_120 = (76.04, 80.00, 87.11)  # modulated-120: 80 cd/m^2 of D65
SERIAL_NUMBER = b"TQS00427"


def near(measured, expected, rel=0.005) -> bool:
    return all(abs(m - e) <= rel * e for m, e in zip(measured, expected))


def main() -> None:
    port, kind, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with tqsense.Instrument.open(serial=port) as inst:
        rate = inst.refresh_rate().hz
        calibration = inst.eeprom[0:64]
        # The interrupted call, and what it must deliver when it ends before the Ctrl-C.
        calls = {
            "xyz": (lambda: tuple(inst.xyz(240)), lambda v: near(v, XYZ_120)),
            "rate": (lambda: inst.refresh_rate().hz, lambda v: abs(v - rate) < 0.01),
            "eeprom": (lambda: inst.eeprom[0:64], lambda v: v == calibration),
        }
        # The checked calls, taken in turn.
        checks = [
            ("xyz(20)", lambda: tuple(inst.xyz(20)), lambda v: near(v, XYZ_120)),
            ("eeprom[8:16]", lambda: inst.eeprom[8:16], lambda v: v == SERIAL_NUMBER),
            ("eeprom[0:64]", lambda: inst.eeprom[0:64], lambda v: v == calibration),
        ]
        if kind == "eeprom":
            checks = checks[2:]
        interrupted, expected = calls[kind]
        print("ready", flush=True)
        for round_number in range(count):
            outcome = None
            try:
                print("go", flush=True)
                value = interrupted()
                if not expected(value):
                    outcome = f"wrong interrupted call delivered {value!r}"
                time.sleep(60)  # the Ctrl-C comes
                outcome = outcome or "no Ctrl-C came within 60 s"
            except KeyboardInterrupt:
                pass
            name, check, right = checks[round_number % len(checks)]
            if outcome is None:
                try:
                    value = check()
                    outcome = "right" if right(value) else f"wrong {name} delivered {value!r}"
                except tqsense.Error as error:
                    outcome = f"error {name}: {error}"
            print(outcome, flush=True)


if __name__ == "__main__":
    main()
