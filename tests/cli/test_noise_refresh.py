"""Refresh detection, PWM backlights and --repeat statistics against the simulator with noise,
over a pseudo-terminal in real time."""
import concurrent.futures
import re
import statistics

from conftest import run, run_json
from noisy_display import grey, noisy_simulator

# The refreshed presets and their rates; each is measured at 0.5 and at 100 cd/m^2.
REFRESHED = {"dim-grey-modulated": 59.94, "modulated-white": 60.0, "ntsc-grey": 59.94,
             "blue-primary": 75.0, "modulated-120": 120.0, "modulated-144": 144.0}


def printed_rates(preset, luminance, repeats):
    with noisy_simulator(preset, "xyz %r %r %r" % scaled(preset, luminance)) as port:
        result = run("--port", port, "rate", "--repeat", repeats, timeout=120)
    assert result.returncode == 0, result.stderr
    return [float(v) for v in re.findall(r"refresh rate ([0-9.]+) Hz", result.stdout)]


def scaled(preset, luminance):
    """The preset's chromaticity at this luminance."""
    from conftest import TRUTH
    truth = TRUTH.get(preset, (0.95047, 1.0, 1.08883))
    return tuple(c * luminance / truth[1] for c in truth)


def test_refresh_rate_to_the_printed_digits_on_every_preset_dim_and_bright():
    cases = [(p, lum) for p in REFRESHED for lum in (0.5, 100.0)]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        rates = list(pool.map(lambda c: printed_rates(c[0], c[1], 3), cases))
    for (preset, luminance), printed in zip(cases, rates):
        true = REFRESHED[preset]
        # Four decimals: the last digit may move by what one microsecond of the counter's
        # resolution over 100 periods moves it (2e-4 Hz at 144 Hz), and by its rounding.
        tolerance = true * true * 1e-8 + 5e-5
        assert len(printed) == 3, (preset, luminance, printed)
        assert all(abs(r - true) <= tolerance for r in printed), (preset, luminance, printed)


def test_pwm_backlight_reports_the_rate_it_measured():
    """A 240 Hz backlight rises every 4.17 ms; refresh detection ignores rises within 5.555 ms
    of the one before, so it times every other rise and reports 120 Hz. Synchronised to that,
    every reading spans whole PWM cycles and X, Y, Z come right."""
    with noisy_simulator("pwm-240") as port:
        result, doc = run_json("--port", port, "xyz", "60", "--repeat", "3", timeout=120)
    assert result.returncode == 0, result.stderr
    assert abs(doc["refresh"]["rate_hz"] - 120.0) < 1e-3
    for reading in doc["readings"]:
        assert abs(reading["Y"] - 100.0) < 2.0


def summary(values):
    return statistics.mean(values), statistics.stdev(values)


def test_repeat_statistics_agree_with_the_model_spread():
    """20 real-time readings of a dim grey agree with 200 of the same simulated instrument in
    virtual time: the spread within an F-test's 99.9 % bounds, the means within 4 standard
    errors; pulse counts vary as Poisson counts do."""
    light = grey(5.0)
    with noisy_simulator("dim-grey", light, seed=11) as port:
        result, real = run_json("--port", port, "xyz", "10", "--repeat", "20", timeout=120)
        assert result.returncode == 0, result.stderr
        result, counts = run_json("--port", port, "readings", "10", "--repeat", "20",
                                  timeout=120)
        assert result.returncode == 0, result.stderr
    with noisy_simulator("dim-grey", light, virtual_time=True, seed=12) as port:
        result, model = run_json("--port", port, "xyz", "10", "--repeat", "200", timeout=120)
        assert result.returncode == 0, result.stderr

    real_y = [r["Y"] for r in real["readings"]]
    model_y = [r["Y"] for r in model["readings"]]
    mean_r, sd_r = summary(real_y)
    mean_m, sd_m = summary(model_y)
    assert abs(real["summary"]["Y"]["stddev"] - sd_r) <= 1e-6 * sd_r
    assert 0.35 < (sd_r / sd_m) ** 2 < 2.3, (sd_r, sd_m)
    assert abs(mean_r - mean_m) < 4 * sd_m * (1 / 20 + 1 / 200) ** 0.5, (mean_r, mean_m)
    # Counts: variance / mean within chi-square bounds for 20 readings (99.9 %: 19 degrees).
    for channel in range(8):
        n = [r["counts"][channel] for r in counts["readings"]]
        mean, sd = summary(n)
        assert 6.8 / 19 < sd * sd / mean < 43.8 / 19, (channel, mean, sd)
