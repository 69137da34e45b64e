"""--adaptive against the simulator with noise, over a pseudo-terminal in real time: it reaches
the spread its help promises within its time limit, at 0.05, 0.5 and 5 cd/m^2."""
import concurrent.futures
import statistics

from conftest import run, run_json
from noisy_display import grey, noisy_simulator

READINGS = 6
MAX_SECONDS = 10.0


def adaptive_readings(luminance):
    with noisy_simulator("dim-grey", grey(luminance)) as port:
        result, doc = run_json("--port", port, "xyz", "--adaptive", "--repeat", READINGS,
                               timeout=170)
    assert result.returncode == 0, result.stderr
    return doc["readings"]


def test_adaptive_reaches_its_spread_within_its_time_limit():
    help_text = run("xyz", "--help").stdout
    assert "1000 pulses" in help_text and "3 %" in help_text
    luminances = (0.05, 0.5, 5.0)
    with concurrent.futures.ThreadPoolExecutor(len(luminances)) as pool:
        readings = list(pool.map(adaptive_readings, luminances))
    for luminance, rows in zip(luminances, readings):
        ys = [r["Y"] for r in rows]
        spread = statistics.stdev(ys) / statistics.mean(ys)
        assert all(r["seconds"] <= MAX_SECONDS + 0.02 for r in rows), luminance
        # 3 % promised; six readings estimate a spread to within a factor 1.9 (99.9 %).
        assert spread < 0.03 * 1.9, (luminance, spread)
        assert abs(statistics.mean(ys) / luminance - 1) < 4 * 0.03 / READINGS ** 0.5, luminance
