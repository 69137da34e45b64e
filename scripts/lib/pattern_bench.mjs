// The pattern window's pace: N patches through headless Chromium and tqsense-sim in real time,
// each `patch` then `read 10` in a session as a program runs them. Prints two benchmark rows
// (where, name, value, detail; tab-separated):
//   pattern-own-N: the tool's own share per patch, from the page's acknowledgement reaching the
//     server to the patch's reply in the program's hands, minus the settle: at most one frame
//     period + 5 ms;
//   pattern-run-N: the run's wall time, less the eye's screenshots, / (N x (reading + settle +
//     one frame period) + the start-up), at most 1, with the reading's mean wall time in this
//     run.
// Where the simulator shows RGB the eye tells it what each patch painted.
//
// Usage: node pattern_bench.mjs CLI SIM PATCHES
import { performance } from 'node:perf_hooks';

import * as h from '../../tests/browser/harness.mjs';

const FRAMES = 10;
const SETTLE_MS = 20;

const [cli, sim, count] = [process.argv[2], process.argv[3], Number(process.argv[4])];
process.env.TQSENSE_CLI = cli;
process.env.TQSENSE_SIM = sim;
if (!h.findChromium()) {
  console.error('no chromium: no pattern rows');
  process.exit(0);
}
const showsRgb = h.simulatorShowsRgb();
const simulator = await h.startSimulator(showsRgb ? ['--display', 'srgb'] : []);
const browser = await h.launchBrowser();
let session;
try {
  const started = performance.now();
  session = await h.startSession(['--port', simulator.port], ['--settle', String(SETTLE_MS)]);
  const rate = session.refreshHz;
  const page = await h.openPage(browser, session.url);
  let released = 0;
  const seen = await h.attachEye(page, showsRgb ? simulator : null, {
    released: () => { released = performance.now(); },
  });
  const startUp = performance.now() - started;
  const own = [];
  const reads = [];
  for (let i = 0; i < count; ++i) {
    const level = Math.round((i * 255) / Math.max(count - 1, 1));
    const reply = await session.patch(`${level} ${level} ${level}`);
    own.push(performance.now() - released - reply.settle_ms);
    const asked = performance.now();
    const reading = await session.read(FRAMES);
    reads.push(performance.now() - asked);
    if (!('reading' in reading)) throw new Error(JSON.stringify(reading));
  }
  // The eye's screenshots stand in for the instrument's sight, which takes no time of the run.
  const eye = seen.reduce((sum, e) => sum + e.eyeMs, 0);
  const run = performance.now() - started - eye;
  const period = 1000 / rate;
  // A reading as the session takes it in this run (the session-N row shows its own excess over
  // the library's): the pattern window is to add at most one frame period a patch to it.
  const readingMs = reads.reduce((a, b) => a + b, 0) / reads.length;
  own.sort((a, b) => a - b);
  const median = own[Math.floor(own.length / 2)];
  const worst = own[own.length - 1];
  const bound = count * (readingMs + SETTLE_MS + period) + startUp;
  console.log(`native\tpattern-own-${count}\t${median.toFixed(2)}\tms from the acknowledgement `
    + `to the patch's reply, less the settle: median, ${worst.toFixed(2)} ms at most; goal `
    + `${(period + 5).toFixed(1)} ms (one ${period.toFixed(2)} ms period + 5 ms)`
    + `${showsRgb ? '' : '; the simulator showed no RGB'}`);
  console.log(`native\tpattern-run-${count}\t${(run / bound).toFixed(2)}\t`
    + `${count} patches and readings of ${FRAMES} frames in ${(run / 1000).toFixed(2)} s with the start-up and without the eye's `
    + `${(eye / count).toFixed(1)} ms a patch, against `
    + `${count} x (${readingMs.toFixed(1)} ms a read ${FRAMES} + ${SETTLE_MS} ms settle + one period) + `
    + `${startUp.toFixed(0)} ms start-up = ${(bound / 1000).toFixed(2)} s`);
  await page.context().close();
} finally {
  if (session) session.kill();
  await browser.close();
  simulator.stop();
}
