// verify end to end: tqsense-cli shows its patch sets in the pattern window in headless
// Chromium, the eye tells tqsense-sim's display model what the page painted, the tool reads the
// simulated instrument. Every patch's dE2000 and gamma are then computed again from the model's
// truth (check_verification.py); an ideal sRGB display passes its tolerance, a miscalibrated one
// fails it; a run stopped by Ctrl-C resumes at its first missing patch; the report page shows
// the run file's numbers.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './harness.mjs';

if (!h.findChromium()) {
  console.log('SKIPPED: no chromium on the PATH (scripts/install-deps test installs it); '
    + 'verify was not tested in a browser');
  process.exit(77);
}

const patches = 'greyscale,primaries,secondaries';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });

// verify over tqsense-sim showing `model`; its page opened, started and watched by the eye.
// `hold` is the eye's (see attachEye). Resolves when the tool has ended.
async function verify(model, args, { hold, runFile, whenStarted = () => {} } = {}) {
  const sim = await h.startSimulator(['--display', model, '--virtual-time', '--noise', 'off']);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tqsense-verify-'));
  const run = runFile || path.join(dir, 'run.ndjson');
  const html = path.join(dir, 'report.html');
  const tool = await h.startShowing(['--port', sim.port, '--json', 'verify', '600', '--html',
    html, ...args, ...(args.includes('--resume') ? [] : ['--run', run])]);
  const { child, url, exited } = tool;
  const page = await h.openPage(browser, url, { width: 320, height: 240 });
  await h.attachEye(page, sim, { hold });
  whenStarted(child);
  const code = await exited;
  await page.context().close();
  sim.stop();
  const { stdout, stderr } = tool.output();
  return { code, doc: stdout ? JSON.parse(stdout) : null, stderr, run, html, dir };
}

describe('verify a display', { skip: !h.simulatorShowsRgb() && 'this tqsense-sim has no display model (--display)' }, () => {
  test('an ideal sRGB display passes; every patch is what the truth gives', async () => {
    const r = await verify('srgb', ['--patches', patches, '--settle', '0', '--tolerance',
      'avg=0.5,max=1,gamma=0.05', '--eotf', 'srgb']);
    assert.equal(r.code, 0, r.stderr);
    const v = r.doc.verification;
    assert.equal(v.patches.length, 2 + 27);
    assert.equal(v.tolerance.pass, true);
    assert.ok(v.summary.de.max < 0.2, JSON.stringify(v.summary.de));
    h.checkAgainstTruth('srgb', r.doc);
    // One line a reading, each written as it was taken; the report is made from the file alone.
    const lines = fs.readFileSync(r.run, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(lines.filter((l) => l.type === 'patch').length, 29);
    const again = spawnSync(process.env.TQSENSE_CLI, ['--json', 'report', r.run],
      { encoding: 'utf8' });
    assert.deepEqual(JSON.parse(again.stdout).verification.patches, v.patches);
    // The page, as a person sees it, holds the numbers of the run file.
    const context = await browser.newContext({ viewport: { width: 1100, height: 3200 } });
    const page = await context.newPage();
    await page.goto(`file://${r.html}`);
    const text = await page.textContent('table.patches');
    for (const p of v.patches) assert.ok(text.includes(p.de.toFixed(2)), p.name);
    const shots = process.env.TQSENSE_SCREENSHOTS;
    if (shots) await page.screenshot({ path: path.join(shots, 'verify-report.png'), fullPage: true });
    await context.close();
  });

  test('a miscalibrated display fails its tolerance, by the numbers its truth gives', async () => {
    const r = await verify('miscalibrated', ['--patches', patches, '--settle', '0',
      '--tolerance', 'avg=1,max=2,gamma=0.1']);
    assert.equal(r.code, 5, r.stderr);
    const t = r.doc.verification.tolerance;
    assert.equal(t.pass, false);
    assert.equal(t.gamma.pass, false);
    h.checkAgainstTruth('miscalibrated', r.doc);
  });

  test('a run stopped by Ctrl-C resumes at its first missing patch', async () => {
    let acks = 0;
    let tool;
    const first = await verify('srgb', ['--patches', 'greyscale:11', '--settle', '0'], {
      whenStarted: (child) => { tool = child; },
      hold: async () => {
        if (++acks === 6) tool.kill('SIGINT');
      },
    });
    assert.equal(first.code, 130, first.stderr);
    const taken = fs.readFileSync(first.run, 'utf8').trim().split('\n')
      .map((l) => JSON.parse(l)).filter((l) => l.type === 'patch').map((l) => l.index);
    assert.ok(taken.length >= 5 && taken.length < 13, `${taken}`);
    const second = await verify('srgb', ['--resume', first.run]);
    assert.equal(second.code, 0, second.stderr);
    const indexes = fs.readFileSync(first.run, 'utf8').trim().split('\n')
      .map((l) => JSON.parse(l)).filter((l) => l.type === 'patch').map((l) => l.index);
    assert.deepEqual(indexes, Array.from({ length: 13 }, (_, i) => i + 1), 'each patch once');
    assert.equal(second.doc.verification.complete, true);
    h.checkAgainstTruth('srgb', second.doc);
  });
});

describe('with the noise of light', { skip: !h.simulatorShowsRgb() && 'this tqsense-sim has no display model (--display)' }, () => {
  test('each patch is within the spread that repeated readings of it show', async () => {
    const sim = await h.startSimulator(['--display', 'srgb', '--virtual-time', '--seed', '7']);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tqsense-verify-noise-'));
    const run = path.join(dir, 'run.ndjson');
    try {
      const tool = await h.startShowing(['--port', sim.port, '--json', 'verify', '120',
        '--patches', 'greyscale:5', '--settle', '0', '--window', '100', '--run', run]);
      const page = await h.openPage(browser, tool.url);
      await h.attachEye(page, sim);
      assert.equal(await tool.exited, 0, tool.output().stderr);
      await page.context().close();
      const { stdout } = tool.output();
      const v = JSON.parse(stdout).verification;
      for (const p of v.patches.filter((q) => q.set !== 'reference' && q.rgb[0] > 0)) {
        // The same patch read 12 times more, as the run read it.
        assert.equal(await sim.command(`rgb ${p.rgb.join(' ')} 100 0`), 'ok');
        const r = spawnSync(process.env.TQSENSE_CLI, ['--port', sim.port, '--json', 'xyz', '120',
          '--repeat', '12'], { encoding: 'utf8' });
        const readings = JSON.parse(r.stdout).readings;
        const [truth] = JSON.parse(`[${spawnSync(process.env.TQSENSE_SIM, ['--display', 'srgb',
          '--json', '--truth', `${p.rgb.join(',')},100,0`], { encoding: 'utf8' }).stdout}]`);
        for (const k of ['X', 'Y', 'Z']) {
          const values = readings.map((x) => x[k]);
          const mean = values.reduce((a, b) => a + b, 0) / values.length;
          const sd = Math.sqrt(values.reduce((a, b) => a + (b - mean) ** 2, 0) / (values.length - 1));
          assert.ok(Math.abs(p.measured[k] - truth[k]) <= 5 * sd + 1e-3,
            `${p.name} ${k}: ${p.measured[k]} against ${truth[k]}, sd ${sd}`);
        }
      }
    } finally {
      sim.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
