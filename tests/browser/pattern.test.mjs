// The pattern window in headless Chromium, driven by a session of tqsense-cli as a program
// drives it: what the page paints (read back from screenshots), the page in step with the tool
// when its paint is late or never comes, a dropped event stream, a second page, and, where
// tqsense-sim shows RGB, readings that follow what the browser painted.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import * as h from './harness.mjs';

if (!h.findChromium()) {
  console.log('SKIPPED: no chromium on the PATH (scripts/install-deps test installs it); '
    + 'the pattern window was not tested in a browser');
  process.exit(77);
}

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });

// A session over the in-process simulator, its page opened and started; closed after `body`.
async function withPage(options, body, viewport, prepare) {
  const session = await h.startSession(['--sim', 'ntsc-grey'], options);
  const page = await h.openPage(browser, session.url, viewport, prepare);
  try {
    await body(session, page);
  } finally {
    await page.context().close();
    session.kill();
  }
}

describe('the page paints what it is sent', () => {
  // words, window's levels, background's levels, share of the screen in percent
  const cases = [
    ['0 0 0 --background 255', [0, 0, 0], [255, 255, 255], 100],
    ['1 1 1', [1, 1, 1], null, 100],
    ['128 128 128', [128, 128, 128], null, 100],
    ['254 254 254', [254, 254, 254], null, 100],
    ['255 255 255', [255, 255, 255], null, 100],
    ['255 0 0 --legal', [235, 16, 16], null, 100],
    ['0 255 128 --legal --window 10 --background 0', [16, 235, 126], [16, 16, 16], 10],
    ['255 255 255 --window 1', [255, 255, 255], [0, 0, 0], 1],
    ['200 100 50 --window 10 --background 20', [200, 100, 50], [20, 20, 20], 10],
    ['10 200 30 --window 18 --background 128', [10, 200, 30], [128, 128, 128], 18],
    ['255 255 0 --window 10 --at 0,0.5 --background 64', [255, 255, 0], [64, 64, 64], 10],
    ['0 0 255 --window 18 --at 1,1 --background 255', [0, 0, 255], [255, 255, 255], 18],
  ];
  test('levels, legal range, windows, backgrounds and a window at the edge', async () => {
    await withPage([], async (session, page) => {
      await h.attachEye(page, null);
      await page.keyboard.press('h');  // the state's corner, hidden as for a measurement
      for (const [words, rgb, background, percent] of cases) {
        const reply = await session.patch(words);
        assert.deepEqual(reply.painted, rgb, words);
        const shot = await h.screenshot(page);
        const box = await h.layout(page);
        const inside = (x, y) => x >= box.x && x < box.x + box.width
          && y >= box.y && y < box.y + box.height;
        let count = 0;
        for (let y = 0; y < shot.height; ++y) {
          for (let x = 0; x < shot.width; ++x) {
            if (!inside(x, y)) continue;
            assert.deepEqual(shot.pixel(x, y), rgb, `${words}: window at ${x},${y}`);
            ++count;
          }
        }
        const share = (100 * count) / (shot.width * shot.height);
        assert.ok(Math.abs(share - percent) <= Math.max(0.05 * percent, 0.3),
          `${words}: ${share} % of the screen`);
        if (background) {
          // The corners the window leaves free, and the room the state's corner does not take.
          for (const [x, y] of [[0, 0], [shot.width - 1, 0], [shot.width - 1, shot.height - 1]]) {
            if (!inside(x, y)) assert.deepEqual(shot.pixel(x, y), background, words);
          }
        }
        if (words.includes('--at 0,0.5')) assert.equal(box.x, 0);
        if (words.includes('--at 1,1')) {
          assert.equal(box.x + box.width, box.screenWidth);
          assert.equal(box.y + box.height, box.screenHeight);
        }
      }
      assert.equal(await session.quit(), 0);
    });
  });

  test('a person sees the start screen, the full field and a window on a background',
    async () => {
      await withPage([], async (session, page) => {
        // The start screen of a fresh page.
        const fresh = await page.context().newPage();
        await fresh.goto(session.url);
        await fresh.screenshot({ path: 'start-screen.png' });
        assert.match(await fresh.textContent('#welcome'), /press Start/);
        await fresh.close();
        await session.patch('255 255 255');
        await page.screenshot({ path: 'full-field.png' });
        assert.match(await page.textContent('#state'), /patch 1 · RGB 255 255 255/);
        await session.patch('128 160 200 --window 18 --background 40');
        await page.screenshot({ path: 'window-on-background.png' });
        // H hides the state's corner.
        await page.keyboard.press('h');
        assert.equal(await page.isVisible('#state'), false);
      }, { width: 640, height: 360 });
    });
});

describe('in step with the tool', () => {
  test('a late paint is waited for, a missing one fails the run naming the patch', async () => {
    await withPage(['--ack-timeout', '3'], async (session, page) => {
      await h.attachEye(page, null, {
        hold: async (seq) => {
          if (seq === 1) await new Promise((r) => setTimeout(r, 600));
          return seq === 2 ? 'never' : undefined;
        },
      });
      const late = await session.patch('50 60 70');
      assert.ok(late.acknowledge_ms >= 600, `${late.acknowledge_ms} ms`);
      assert.equal((await session.read()).reading, 1);
      session.send('patch 80 90 100');
      session.send('read');
      const end = await session.lines.next((l) => 'status' in l || 'reading' in l);
      assert.equal(end.status, 'failed');
      assert.equal(await session.exited, 1);
      assert.match(session.stderr(),
        /patch 2 \(RGB 80 90 100\) was not painted: the page did not acknowledge it within 3 s/);
    });
  });

  test('a dropped event stream goes on at the same patch; a second page is refused',
    async () => {
      await withPage([], async (session, page) => {
        // The first patch's acknowledgement is lost with the connection: the stream is cut only
        // once it is held, so the reply can only come from the patch sent again on the new
        // stream, when the page is connected again (were it let through late, the reply could
        // come while the page waits to reconnect, and the second page would take the run).
        let dropped = false;
        let heldFirst;
        const firstHeld = new Promise((resolve) => { heldFirst = resolve; });
        const acks = await h.attachEye(page, null, {
          hold: async (seq) => {
            if (dropped) return undefined;
            heldFirst(seq);
            return 'never';
          },
        });
        session.send('patch 30 30 30');
        assert.equal(await firstHeld, 1);
        dropped = true;
        await h.dropStream(page);
        const reply = await session.lines.next((l) => 'patch' in l || 'status' in l);
        assert.equal(reply.patch?.seq, 1, JSON.stringify(reply) + session.stderr());
        assert.deepEqual(acks.map((a) => a.seq), [1]);

        const second = await browser.newPage();
        await second.goto(session.url);
        await second.click('#start');
        await second.waitForFunction(() => /another page is showing this run/.test(document.getElementById('notice').textContent));
        assert.equal((await session.patch('40 40 40')).seq, 2);
        await second.close();
      }, undefined, h.allowDrops);
    });
});

describe('another site', () => {
  test('cannot drive the run or read it, from its own origin or through a rebound name',
    async () => {
      // A name that resolves to this computer, as a rebinding attack makes one.
      const rebinding = await h.launchBrowser(['--host-resolver-rules=MAP rebound.test 127.0.0.1']);
      const session = await h.startSession(['--sim', 'ntsc-grey'], ['--ack-timeout', '2']);
      const evil = http.createServer((q, r) => {
        r.setHeader('Content-Type', 'text/html');
        r.end('<!doctype html><title>elsewhere</title>');
      });
      await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
      try {
        const url = new URL(session.url);
        const page = await rebinding.newPage();
        // The page under the rebound name: refused by its Host.
        const rebound = await page.goto(`http://rebound.test:${url.port}${url.pathname}`);
        assert.equal(rebound.status(), 403);
        // A page of another origin on this computer: its requests carry its Origin.
        await page.goto(`http://127.0.0.1:${evil.address().port}/`);
        // Each attempt of its script: the server refuses it, or the browser keeps the answer
        // from the script (the server's answers carry Cross-Origin-Resource-Policy).
        const outcomes = await page.evaluate(async (base) => {
          const attempt = async (request) => {
            try {
              const r = await request();
              return r.type === 'opaque' ? 'opaque' : `read ${r.status}`;
            } catch {
              return 'blocked';
            }
          };
          const ack = await attempt(() => fetch(`${base}ack`, { method: 'POST', mode: 'no-cors',
            body: JSON.stringify({ page: 'x', seq: 1 }) }));
          const file = await attempt(() => fetch(`${base}page.js`));
          const stream = await new Promise((resolve) => {
            const s = new EventSource(`${base}events?page=evil`);
            s.onopen = () => { s.close(); resolve('open'); };
            s.onerror = () => { s.close(); resolve('refused'); };
          });
          return { ack, file, stream };
        }, session.url);
        assert.deepEqual(outcomes, { ack: 'blocked', file: 'blocked', stream: 'refused' });
        // The run's own page still connects: the refused stream took no place.
        const own = await h.openPage(browser, session.url);
        assert.equal((await session.patch('9 9 9')).seq, 1);
        await own.context().close();
      } finally {
        evil.close();
        session.kill();
        await rebinding.close();
      }
    });
});

describe('readings follow what the browser painted',
  { skip: !h.simulatorShowsRgb() && 'this tqsense-sim has no display model (--display)' }, () => {
    test('100 patches, each reading the display model\'s truth for what the eye saw', async () => {
      const sim = await h.startSimulator(['--display', 'srgb', '--virtual-time', '--noise', 'off']);
      const session = await h.startSession(['--port', sim.port]);
      const page = await h.openPage(browser, session.url);
      try {
        const seen = await h.attachEye(page, sim);
        const readings = [];
        for (let i = 0; i < 100; ++i) {
          const level = Math.round((i * 255) / 99);
          const window = i % 10 === 9 ? ' --window 10 --background 50' : '';
          const reply = await session.patch(`${level} ${255 - level} ${(level * 7) % 256}${window}`);
          assert.equal(reply.seq, i + 1);
          readings.push(await session.read());
        }
        assert.deepEqual(seen.map((e) => e.seq), readings.map((_, i) => i + 1));
        const truth = h.truths('srgb', seen);
        readings.forEach((r, i) => {
          for (const k of ['X', 'Y', 'Z']) {
            assert.ok(Math.abs(r[k] - truth[i][k]) <= 0.005 * truth[i][k] + 0.01,
              `patch ${i + 1} (eye ${seen[i].rgb}): ${k} ${r[k]}, truth ${truth[i][k]}`);
          }
        });
      } finally {
        await page.context().close();
        session.kill();
        sim.stop();
      }
    });
  });
