"""--adaptive against the simulator with noise, over a pseudo-terminal: it reaches the spread its
help promises within its time limit, at 0.05, 0.5 and 5 cd/m^2. The simulator answers in
virtual time and draws its noise from a fixed seed, so that a run takes seconds and gives the
same readings every time; the bounds are those that hold for any seed with a probability of
1 - 1e-5 or better."""
import concurrent.futures
import statistics

from conftest import run, run_json
from noisy_display import grey, noisy_simulator

MAX_SECONDS = 10.0
PROMISED = 0.03  # the spread of Y the help states: 1 / sqrt(1000 pulses), about 3 %
# Luminance, readings and how far the spread of that many readings may exceed the promise: it
# stays below 2x (20 readings) or 3x (8) with a probability of 1 - 1e-5 or better.
CASES = [(0.05, 8, 3.0), (0.5, 20, 2.0), (5.0, 20, 2.0)]
SEED = 20270102


def adaptive_run(case):
    luminance, readings, _ = case
    with noisy_simulator("dim-grey", grey(luminance), virtual_time=True, seed=SEED) as port:
        result, doc = run_json("--port", port, "xyz", "--adaptive", "--repeat", readings,
                               timeout=170)
    assert result.returncode == 0, result.stderr
    return doc


def test_adaptive_reaches_its_spread_within_its_time_limit():
    help_text = run("xyz", "--help").stdout
    assert "1000 pulses" in help_text and "3 %" in help_text
    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        docs = list(pool.map(adaptive_run, CASES))
    for (luminance, readings, factor), doc in zip(CASES, docs):
        chosen = doc["adaptive"]
        pulses = chosen["weakest_rate_hz"] * chosen["seconds"]
        assert chosen["seconds"] <= MAX_SECONDS + 0.02, luminance
        # 1000 pulses in the weakest channel, or the time limit (only the darkest patch).
        assert pulses >= 1000 * 0.99 or (chosen["limited"] and luminance < 0.06), chosen
        ys = [r["Y"] for r in doc["readings"]]
        spread = statistics.stdev(ys) / statistics.mean(ys)
        # What 1000 pulses promise, or what the pulses within the time limit allow.
        promised = PROMISED * (1000 / min(1000, pulses)) ** 0.5
        assert spread < factor * promised, (luminance, spread, promised)
        assert abs(statistics.mean(ys) / luminance - 1) < 5 * promised / readings ** 0.5
