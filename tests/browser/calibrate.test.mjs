// The whole loop through the pattern window in headless Chromium, as a person runs it on a
// miscalibrated display: verify before (it fails its tolerance), calibrate, profile through the
// curves, verify through the curves (it passes the tolerance it failed), verify through the
// curves against the profile's prediction (small differences), and the before/after report.
// Each command has its own page session; the eye tells tqsense-sim's display model what the page
// painted. The verifications are computed again from the model's truth at the levels their run
// files say were painted (check_verification.py), and the report's numbers are the run files'.
//
// With TQSENSE_DOCS_PICTURES=DIR the before/after report is also rendered to
// DIR/calibration-before-after.png (scripts/docs-pictures).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './harness.mjs';

if (!h.findChromium()) {
  console.log('SKIPPED: no chromium on the PATH (scripts/install-deps test installs it); '
    + 'the calibration loop was not tested in a browser');
  process.exit(77);
}

const model = 'miscalibrated';
// Readings of 600 frame periods cost no time on the simulator's virtual clock, and leave the
// display's 6 ms response to the patch before, and the counters' steps, out of the numbers that
// are checked against the truth. Few greys, two passes, no settle: the loop takes seconds.
const frames = '600';
const patches = 'greyscale:11,primaries,secondaries';
// Against sRGB with D65 itself (--absolute), BT.1886 over the measured black, as calibrate aims.
const verifyArgs = ['--patches', patches, '--eotf', 'bt1886', '--absolute', '--settle', '0',
  '--tolerance', 'avg=1,max=2,gamma=0.1'];

let browser;
let dir;
before(async () => {
  browser = await h.launchBrowser();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tqsense-loop-'));
});
after(async () => {
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// tqsense-cli COMMAND... over `sim`, its pattern window open in a page of its own that the eye
// watches; resolves when the tool has ended.
async function shown(sim, args) {
  const tool = await h.startShowing(['--port', sim.port, '--json', ...args]);
  const page = await h.openPage(browser, tool.url);
  await h.attachEye(page, sim);
  const code = await tool.exited;
  await page.context().close();
  const { stdout, stderr } = tool.output();
  return { code, doc: stdout ? JSON.parse(stdout) : null, stderr };
}

function runLines(file) {
  return fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
}

describe('calibrate a miscalibrated display and verify it', { skip: !h.simulatorShowsRgb() && 'this tqsense-sim has no display model (--display)' }, () => {
  test('before, calibrate, profile, after: the report shows the change', async () => {
    const sim = await h.startSimulator(['--display', model, '--virtual-time', '--noise', 'off']);
    const file = (name) => path.join(dir, name);
    try {
      // Before: the warm white and the 2.4 curve fail the tolerance.
      const first = await shown(sim, ['verify', frames, ...verifyArgs,
        '--run', file('before.ndjson')]);
      assert.equal(first.code, 5, first.stderr);
      const was = first.doc.verification;
      assert.equal(was.tolerance.pass, false);
      assert.equal(was.tolerance.gamma.pass, false);
      h.checkAgainstTruth(model, first.doc);

      const cal = await shown(sim, ['calibrate', frames, '--settle', '0', '--out',
        file('desk.cal'), '--steps', '9', '--passes', '2', '--eotf', 'bt1886']);
      assert.equal(cal.code, 0, cal.stderr);
      const calibrated = cal.doc.calibration.result;
      assert.ok(calibrated.average_de2000 <= 1, JSON.stringify(calibrated));

      const prof = await shown(sim, ['profile', frames, '--settle', '0', '--out',
        file('desk.icc'), '--curves', file('desk.cal'), '--steps', '9']);
      assert.equal(prof.code, 0, prof.stderr);
      assert.ok(prof.doc.profile.check.average_de2000 < 1, JSON.stringify(prof.doc.profile.check));

      // After, through the curves: the tolerance that failed passes, by the model's truth too.
      const second = await shown(sim, ['verify', frames, ...verifyArgs,
        '--curves', file('desk.cal'), '--run', file('after.ndjson')]);
      assert.equal(second.code, 0, second.stderr);
      const is = second.doc.verification;
      assert.equal(is.tolerance.pass, true, JSON.stringify(is.tolerance));
      h.checkAgainstTruth(model, second.doc);
      const painted = runLines(file('after.ndjson')).filter((l) => l.type === 'patch');
      assert.ok(painted.some((l) => l.painted.join() !== l.rgb.join()), 'shown through the curves');

      // Against the profile's prediction: the display does what the profile says. The colours
      // are within 0.2; greys between the profile's 9 steps are off by up to about 1.2, since
      // the page paints the curves' output in 8 bits and each channel's rounding tints a grey
      // in a way no profile of the greys it read can know.
      const third = await shown(sim, ['verify', frames, '--patches', patches, '--settle', '0',
        '--curves', file('desk.cal'), '--profile', file('desk.icc'),
        '--tolerance', 'avg=0.5,max=1.5', '--run', file('profiled.ndjson')]);
      assert.equal(third.code, 0, third.stderr);
      h.checkAgainstTruth(model, third.doc);

      // The report of the two run files alone says the numbers the two runs said.
      const html = file('before-after.html');
      const report = spawnSync(process.env.TQSENSE_CLI, ['--json', 'report', file('after.ndjson'),
        '--compare', file('before.ndjson'), '--html', html], { encoding: 'utf8' });
      assert.equal(report.status, 0, report.stderr);
      const both = JSON.parse(report.stdout);
      assert.deepEqual(both.before.summary, was.summary);
      assert.deepEqual(both.verification.summary, is.summary);
      await showReport(html, was, is);
    } finally {
      sim.stop();
    }
  });
});

// The report page as a person sees it: the before and after averages and largest differences
// in its comparison; with TQSENSE_DOCS_PICTURES, that comparison as a PNG.
async function showReport(html, was, is) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 },
    deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(`file://${html}`);
  const compare = page.locator('section.compare');
  const text = await compare.textContent();
  for (const k of ['average', 'max']) {
    assert.ok(text.includes(was.summary.de[k].toFixed(2)), `before ${k}`);
    assert.ok(text.includes(is.summary.de[k].toFixed(2)), `after ${k}`);
  }
  assert.match(text, /toleranceFAILPASS/);
  const out = process.env.TQSENSE_DOCS_PICTURES;
  if (out) {
    const box = await compare.boundingBox();
    const margin = 12;
    await page.screenshot({ path: path.join(out, 'calibration-before-after.png'), fullPage: true,
      clip: { x: box.x - margin, y: box.y - margin, width: box.width + 2 * margin,
        height: box.height + 2 * margin } });
  }
  await context.close();
}
