// verify's pace: a 21-step greyscale, the primaries and the secondaries (27 patches, after the
// white and black references) through headless Chromium and tqsense-sim in real time. Prints one
// benchmark row (where, name, value, detail; tab-separated):
//   verify-run-N: the run's wall time from the page opened to the tool's end, less the eye's
//     screenshots, / (N x (reading + settle + one frame period)), at most 1, with the reading's
//     time as the run file records it (the instrument's own: the level scan, the count and the
//     line); the start-up (instrument, refresh rate, the page opened) is given beside it.
//
// Usage: node verify_bench.mjs CLI SIM [SETS]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import * as h from '../../tests/browser/harness.mjs';

const FRAMES = 10;
const SETTLE_MS = 20;

const [cli, sim, sets = 'greyscale,primaries,secondaries'] = process.argv.slice(2);
process.env.TQSENSE_CLI = cli;
process.env.TQSENSE_SIM = sim;
if (!h.findChromium()) {
  console.error('no chromium: no verify row');
  process.exit(0);
}
const simulator = await h.startSimulator(['--display', 'srgb']);
const browser = await h.launchBrowser();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tqsense-verify-bench-'));
try {
  const started = performance.now();
  const child = spawn(cli, ['--port', simulator.port, 'verify', String(FRAMES), '--patches', sets,
    '--settle', String(SETTLE_MS), '--run', path.join(dir, 'run.ndjson')],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  const url = await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = /open (\S+) on the screen/.exec(stderr);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error(`verify ended early: ${stderr}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const page = await h.openPage(browser, url);
  const seen = await h.attachEye(page, simulator);
  const startUp = performance.now() - started;
  const code = await exited;
  const end = performance.now();
  if (code !== 0) throw new Error(`verify failed (${code}): ${stderr}`);
  const lines = fs.readFileSync(path.join(dir, 'run.ndjson'), 'utf8').trim().split('\n')
    .map((l) => JSON.parse(l));
  const rate = lines.find((l) => l.type === 'instrument').refresh_hz;
  const taken = lines.filter((l) => l.type === 'patch');
  const patches = taken.length;
  const readingMs = taken.reduce((sum, l) => sum + l.timings_ms.read, 0) / patches;
  const eye = seen.reduce((sum, e) => sum + (e.eyeMs || 0), 0);
  const run = end - started - startUp - eye;
  const period = 1000 / rate;
  const nominal = (Math.floor(FRAMES / 10) + 1 + FRAMES) * period;
  const bound = patches * (readingMs + SETTLE_MS + period);
  console.log(`native\tverify-run-${patches}\t${(run / bound).toFixed(2)}\t${patches} patches `
    + `in ${(run / 1000).toFixed(2)} s after a start-up of ${(startUp / 1000).toFixed(2)} s, without `
    + `the eye's ${(eye / patches).toFixed(1)} ms a patch, against ${patches} x `
    + `(${readingMs.toFixed(1)} ms reading, ${nominal.toFixed(1)} ms of it counting, + `
    + `${SETTLE_MS} ms settle + one period) = `
    + `${(bound / 1000).toFixed(2)} s`);
  await page.context().close();
} finally {
  await browser.close();
  simulator.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
