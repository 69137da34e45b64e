// calibrate --adjust in headless Chromium over tqsense-sim's miscalibrated display: the page
// draws the white's distances from the target as four bars, each reading's own, and redraws them
// when the person turns a gain; the white's centre, which the eye (and the instrument) reads,
// stays painted exactly; H hides the bars; Ctrl-C ends the run with 130.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './harness.mjs';

if (!h.findChromium()) {
  console.log('SKIPPED: no chromium on the PATH (scripts/install-deps test installs it); '
    + 'calibrate --adjust was not tested in a browser');
  process.exit(77);
}

const names = ['luminance', 'red', 'green', 'blue'];

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });

// calibrate --adjust over tqsense-sim showing the miscalibrated model, its page opened on a
// screen of `viewport` (`prepare` as openPage's) and watched by the eye. stop() sends Ctrl-C
// (once) and resolves to the exit status and the JSON document.
async function adjust(args, viewport, prepare) {
  const sim = await h.startSimulator(['--display', 'miscalibrated', '--virtual-time',
    '--noise', 'off']);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tqsense-adjust-'));  // for its run file
  const tool = await h.startShowing(
    ['--port', sim.port, '--json', 'calibrate', '--adjust', ...args], { cwd: dir });
  const page = await h.openPage(browser, tool.url, viewport, prepare);
  await h.attachEye(page, sim);
  let stopped;
  return {
    sim,
    page,
    dir,
    stop() {
      stopped ??= (async () => {
        tool.child.kill('SIGINT');
        const code = await tool.exited;
        await page.context().close();
        sim.stop();
        fs.rmSync(dir, { recursive: true, force: true });
        const { stdout, stderr } = tool.output();
        return { code, stderr, doc: stdout ? JSON.parse(stdout) : null };
      })();
      return stopped;
    },
  };
}

// The bars as a person sees them: the band's box, its heading's reading number, and for each bar
// its signed value and where its fill lies along its track (0: the left end, 1: the right).
async function bars(page) {
  return page.evaluate((meters) => {
    const band = document.getElementById('adjust');
    const head = document.getElementById('adjust-head').textContent;
    const out = { visible: !band.hidden, head, box: band.getBoundingClientRect().toJSON(),
      reading: Number(/reading\s(\d+)/.exec(head)?.[1]) };
    for (const name of meters) {
      const meter = document.getElementById(`adjust-${name}`);
      const track = meter.querySelector('.track').getBoundingClientRect();
      const fill = meter.querySelector('.fill').getBoundingClientRect();
      const text = meter.querySelector('.value').textContent;
      out[name] = { text, value: Number(text.replace('−', '-').replace(' %', '')),
        from: (fill.left - track.left) / track.width, to: (fill.right - track.left) / track.width,
        middle: [Math.round(fill.left + fill.width / 2), Math.round(fill.top + fill.height / 2)] };
    }
    return out;
  }, names);
}

// Each bar grows from the middle of its track, to the right for a positive value, half the
// track's length at 10 %.
function assertDrawn(b) {
  for (const name of names) {
    const { value, from, to } = b[name];
    const reach = Math.min(Math.abs(value), 10) / 20;
    const [left, right] = value >= 0 ? [0.5, 0.5 + reach] : [0.5 - reach, 0.5];
    assert.ok(Math.abs(from - left) < 0.01 && Math.abs(to - right) < 0.01,
      `${name} ${b[name].text}: drawn from ${from} to ${to} of its track`);
  }
}

// The window's centre and every pixel of the window above the band: exact white.
async function assertWhiteCentre(page, band, file) {
  const box = await h.layout(page);
  const shot = await h.screenshot(page);
  if (file) await page.screenshot({ path: file });
  const centre = [Math.floor(box.x + box.width / 2), Math.floor(box.y + box.height / 2)];
  assert.deepEqual(shot.pixel(...centre), [255, 255, 255], `centre ${centre}`);
  assert.ok(band.top > centre[1], `the band's top (${band.top}) is below the centre`);
  const bottom = Math.min(box.y + box.height, Math.floor(band.top));
  for (let y = Math.ceil(box.y); y < bottom; ++y) {
    for (let x = Math.ceil(box.x); x < box.x + box.width; ++x) {
      assert.deepEqual(shot.pixel(x, y), [255, 255, 255], `window at ${x},${y}`);
    }
  }
  return shot;
}

// The reading of that number in the tool's document, as the page showed it (one decimal).
function assertSameAsTool(doc, shown) {
  const readings = doc.readings.filter((r) => r.type === 'adjust');
  assert.ok(readings.length >= shown.reading, `${readings.length} readings`);
  const r = readings[shown.reading - 1];
  const values = [r.luminance_off_percent, ...r.rgb_off_percent];
  names.forEach((name, i) => {
    assert.ok(Math.abs(values[i] - shown[name].value) <= 0.051,
      `reading ${shown.reading}: ${name} ${values[i]} (tool), ${shown[name].text} (page)`);
  });
}

describe('calibrate --adjust draws bars on the page',
  { skip: !h.simulatorShowsRgb() && 'this tqsense-sim has no display model (--display)' }, () => {
  test('the warm white\'s bars, redrawn when the red gain is turned down; H hides them; '
    + 'Ctrl-C ends it', async () => {
    const run = await adjust(['--luminance', '120'], { width: 960, height: 540 }, h.allowDrops);
    const { page } = run;
    try {
      await page.waitForSelector('#adjust', { state: 'visible', timeout: 30000 });
      const first = await bars(page);
      // The miscalibrated white is warm: red above the D65 white, blue below.
      assert.ok(first.red.value > 1 && first.blue.value < -1, JSON.stringify(first));
      assert.ok(first.luminance.value > 1, first.luminance.text);  // 122.4 of 120 cd/m^2
      assert.match(first.head, /target\sD65, 120\.0\scd\/m²/);
      assertDrawn(first);
      const shot = await assertWhiteCentre(page, first.box, 'adjust-bars.png');
      const [r, g, b] = shot.pixel(...first.red.middle);
      assert.ok(r > 200 && g < 120 && b < 120, `the red bar is red: ${[r, g, b]}`);

      // The person turns the red gain down (the display's own, not the painted level): the
      // next readings' red is lower, its bar shorter.
      const curves = path.join(run.dir, 'red-gain.cal');
      fs.writeFileSync(curves, 'tqsense calibration curves\n0 0 0 0\n1 0.9 1 1\n');
      assert.equal(await run.sim.command(`vcgt ${curves}`), 'ok');
      await page.waitForFunction((before) => {
        const text = document.querySelector('#adjust-red .value').textContent;
        return Number(text.replace('−', '-').replace(' %', '')) < before - 5;
      }, first.red.value, { timeout: 20000 });
      const turned = await bars(page);
      assert.ok(turned.reading > first.reading, `reading ${turned.reading} after ${first.reading}`);
      assertDrawn(turned);
      await assertWhiteCentre(page, turned.box, 'adjust-bars-turned.png');

      // H hides the bars with the state's corner, and shows them again.
      await page.keyboard.press('h');
      assert.equal(await page.isVisible('#adjust'), false);
      assert.equal(await page.isVisible('#state'), false);
      const hidden = await h.screenshot(page);
      assert.deepEqual(hidden.pixel(...turned.red.middle), [0, 0, 0]);
      await page.keyboard.press('h');
      assert.equal(await page.isVisible('#adjust'), true);

      // A page whose stream was cut gets the bars again, of the readings since.
      await h.dropStream(page);
      await page.waitForFunction((last) => Number(/reading\s(\d+)/
        .exec(document.getElementById('adjust-head').textContent)[1]) > last + 100,
      turned.reading, { timeout: 20000 });
      assert.equal(await page.isVisible('#adjust'), true);

      const end = await run.stop();
      assert.equal(end.code, 130, end.stderr);
      assertSameAsTool(end.doc, first);
      assertSameAsTool(end.doc, turned);
    } finally {
      await run.stop();
    }
  });

  // window option, screen, screenshot
  const screens = [
    [['--window', '100'], { width: 1280, height: 720 }, 'adjust-full-field.png'],
    [[], { width: 320, height: 240 }, 'adjust-small-screen.png'],
    [['--window', '25', '--background', '40'], { width: 600, height: 900 }, 'adjust-portrait.png'],
  ];
  test('on a full white field, a small screen and a tall one the bars leave the centre white',
    async () => {
      for (const [args, viewport, file] of screens) {
        const run = await adjust(args, viewport);
        try {
          await run.page.waitForSelector('#adjust', { state: 'visible', timeout: 30000 });
          const shown = await bars(run.page);
          assertDrawn(shown);
          assert.ok(shown.box.left >= 0 && shown.box.right <= viewport.width,
            JSON.stringify(shown.box));
          await assertWhiteCentre(run.page, shown.box, file);
        } finally {
          const end = await run.stop();
          assert.equal(end.code, 130, `${args}: ${end.stderr}`);
        }
      }
    });
});
