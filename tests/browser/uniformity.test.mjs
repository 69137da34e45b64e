// uniformity end to end in headless Chromium: tqsense-cli lights one cell of a 3x3 grid after
// the other in the pattern window, the page asks the person to put the instrument on the lit
// cell and the harness presses its Continue button, the eye tells tqsense-sim's uneven display
// what the page painted and where. Every cell's reading is then the display model's truth for
// that place, the uneven display fails the criteria, and the report page shows the run's numbers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './harness.mjs';

if (!h.findChromium()) {
  console.log('SKIPPED: no chromium on the PATH (scripts/install-deps test installs it); '
    + 'uniformity was not tested in a browser');
  process.exit(77);
}

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });

const viewport = { width: 640, height: 360 };

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

describe('uniformity of a display', { skip: !h.simulatorShowsRgb() && 'this tqsense-sim has no display model (--display)' }, () => {
  test('Continue on the page measures each cell where it is lit, centre first', async () => {
    const sim = await h.startSimulator(['--display', 'uneven', '--virtual-time', '--noise', 'off']);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tqsense-uniformity-'));
    const run = path.join(dir, 'run.ndjson');
    const html = path.join(dir, 'report.html');
    const shots = process.env.TQSENSE_SCREENSHOTS;
    try {
      // Standard input is no terminal: only the page can confirm.
      const tool = await h.startShowing(['--port', sim.port, '--json', 'uniformity', '60',
        '--level', '255', '--settle', '0', '--run', run, '--html', html]);
      // The eye is on the page before Start, so that it sees the first cell too.
      let seen;
      const page = await h.openPage(browser, tool.url, viewport, async (p) => {
        seen = await h.attachEye(p, sim);
      });
      const lit = [];
      for (let k = 1; k <= 9; k += 1) {
        const question = page.locator('#question');
        await question.waitFor({ state: 'visible', timeout: 20000 });
        assert.equal(await page.textContent('#question-text'),
          `Place the instrument on the lit cell (${k} of 9), then press Continue.`);
        const cell = await h.layout(page);
        const box = await question.boundingBox();
        assert.ok(!overlaps(box, cell), `the question covers the lit cell ${k}`);
        lit.push(cell);
        if (shots && (k === 1 || k === 4)) {
          await page.screenshot({ path: path.join(shots, `uniformity-question-${k}.png`) });
        }
        await page.click('#continue');
        await question.waitFor({ state: 'hidden', timeout: 5000 });
      }
      assert.equal(await tool.exited, 5, tool.output().stderr);
      await page.context().close();
      // The centre first, then the others row by row, each a ninth of the screen where its cell is.
      const order = [5, 1, 2, 3, 4, 6, 7, 8, 9];
      lit.forEach((box, i) => {
        const cell = order[i] - 1;
        assert.equal(box.width, Math.round(viewport.width / 3), `cell ${order[i]}`);
        assert.equal(box.x, Math.round((viewport.width - box.width) * ((cell % 3) / 2)));
        assert.equal(box.y, Math.round((viewport.height - box.height) * (Math.floor(cell / 3) / 2)));
      });
      const u = JSON.parse(tool.output().stdout).uniformity;
      assert.equal(u.summary.pass, false);
      const truths = h.truths('uneven', seen);
      assert.equal(truths.length, 9);
      for (let i = 0; i < 9; i += 1) {
        const c = u.cells.find((x) => x.cell === order[i]);
        for (const k of ['X', 'Y', 'Z']) {
          assert.ok(Math.abs(c.measured[k] - truths[i][k]) <= 1e-3 * truths[i][k] + 1e-3,
            `cell ${c.cell} ${k}: ${c.measured[k]} against ${truths[i][k]}`);
        }
        const deviation = (truths[i].Y / truths[0].Y - 1) * 100;
        assert.ok(Math.abs(c.luminance_deviation_percent - deviation) < 0.05, `cell ${c.cell}`);
      }
      // The report page, as a person sees it: the grid and the numbers of the run file.
      const context = await browser.newContext({ viewport: { width: 900, height: 1300 } });
      const report = await context.newPage();
      await report.goto(`file://${html}`);
      const text = await report.textContent('svg');
      for (const c of u.cells) {
        assert.ok(text.includes(`cell ${c.cell}`));
        assert.ok(text.includes(c.measured.Y.toFixed(2)), `cell ${c.cell}`);
      }
      if (shots) await report.screenshot({ path: path.join(shots, 'uniformity-report.png'), fullPage: true });
      await context.close();
    } finally {
      sim.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
