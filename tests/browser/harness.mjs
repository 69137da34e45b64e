// What the browser tests share: tqsense-cli's session with its pattern window, tqsense-sim with
// its control socket, Debian's Chromium through playwright-core, and the instrument's eye, which
// looks at what the page painted and tells the simulator.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';
import pngjs from 'pngjs';

// The tool and the simulator, from the environment (CTest sets them).
const cli = () => process.env.TQSENSE_CLI;
const sim = () => process.env.TQSENSE_SIM;
const here = path.dirname(fileURLToPath(import.meta.url));

// Chromium from TQSENSE_CHROMIUM or the PATH; null when there is none.
export function findChromium() {
  if (process.env.TQSENSE_CHROMIUM) return process.env.TQSENSE_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {}
    }
  }
  return null;
}

// `args`: more of Chromium's switches.
export async function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: findChromium(),
    args: ['--force-color-profile=srgb', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });
}

// Lines of a child's stdout, each parsed as JSON, waited for one at a time.
class Lines {
  constructor(stream) {
    this.queue = [];
    this.waiters = [];
    this.ended = false;
    readline.createInterface({ input: stream }).on('line', (line) => {
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        value = { text: line };
      }
      this.queue.push(value);
      this.wake();
    }).on('close', () => {
      this.ended = true;
      this.wake();
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // The next line for which `match` is true (the lines before it are dropped).
  async next(match = () => true, seconds = 20) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
      while (this.queue.length) {
        const line = this.queue.shift();
        if (match(line)) return line;
      }
      if (this.ended) throw new Error('the output ended');
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no such line in time');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }
}

// tqsense-sim on a pseudo-terminal with a control socket; `args` are more of its options.
export async function startSimulator(args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tqsense-eye-'));
  const control = path.join(dir, 'control');
  const child = spawn(sim(), ['--control', control, '--exit-with-parent', ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = new Lines(child.stdout);
  const port = (await lines.next()).text;
  return {
    port,
    control,
    async command(line) {
      return new Promise((resolve, reject) => {
        const socket = net.connect(control);
        let answer = '';
        socket.on('data', (d) => {
          answer += d;
          if (answer.includes('\n')) {
            socket.end();
            resolve(answer.trim());
          }
        });
        socket.on('error', reject);
        socket.write(`${line}\n`);
      });
    },
    stop() {
      child.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A session with the pattern window over `link` (["--sim", PRESET] or ["--port", PATH]).
export async function startSession(link, options = []) {
  const child = spawn(cli(), [...link, 'session', '6', '--pattern', ...options],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const lines = new Lines(child.stdout);
  let url;
  let refreshHz;
  try {
    url = (await lines.next((l) => l.fact === 'pattern')).pattern.url;
    refreshHz = (await lines.next((l) => l.fact === 'refresh')).refresh.rate_hz;
  } catch (e) {
    child.kill();
    throw new Error(`the session did not start (${e.message}): ${stderr}`);
  }
  return {
    url,
    refreshHz,
    lines,
    exited,
    stderr: () => stderr,
    send(line) {
      child.stdin.write(`${line}\n`);
    },
    // What the reply to a `patch` command says of the patch (undefined when it failed).
    async patch(words) {
      this.send(`patch ${words}`);
      return (await lines.next((l) => 'reply' in l || 'event' in l)).patch;
    },
    // The reading of a `read` (or the reply or the end that came instead).
    async read(frames) {
      this.send(frames ? `read ${frames}` : 'read');
      const line = await lines.next((l) => 'reply' in l || 'event' in l);
      return line.reading ?? line;
    },
    async quit() {
      this.send('quit');
      child.stdin.end();
      return exited;
    },
    kill() {
      child.kill();
    },
  };
}

// A page of `browser` at `url` whose Start button has been pressed.
export async function openPage(browser, url, viewport = { width: 320, height: 240 },
  prepare = async () => {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await prepare(page);
  await page.goto(url);
  await page.click('#start');
  return page;
}

// Lets the test cut the page's event stream as a lost network would: dropStream(page) closes
// the connection and tells the page, which opens it again as it does after any error.
// (Chromium's offline emulation leaves a stream that is already open alone.)
export async function allowDrops(page) {
  await page.addInitScript(() => {
    const Real = window.EventSource;
    const streams = [];
    window.EventSource = class extends Real {
      constructor(...args) {
        super(...args);
        streams.push(this);
      }
    };
    window.dropStream = () => {
      const last = streams.at(-1);
      last.close();
      last.dispatchEvent(new Event('error'));
    };
  });
}

export async function dropStream(page) {
  await page.evaluate(() => window.dropStream());
}

// The pixels of a screenshot: pixel(x, y) is [r, g, b].
export async function screenshot(page, clip) {
  const png = pngjs.PNG.sync.read(await page.screenshot(clip ? { clip } : {}));
  return {
    width: png.width,
    height: png.height,
    pixel(x, y) {
      const i = (y * png.width + x) * 4;
      return [png.data[i], png.data[i + 1], png.data[i + 2]];
    },
  };
}

// The window as the page laid it out, and the screen's size.
export async function layout(page) {
  return page.evaluate(() => {
    const r = document.getElementById('patch').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height,
      screenWidth: window.innerWidth, screenHeight: window.innerHeight };
  });
}

// The instrument's eye: each acknowledgement is held until the eye has looked at the patch's
// area and told the simulator the RGB it saw there (with the window's share of the screen, the
// background's level and where the window sits in the room around it, 0 to 1 across and down);
// `hold(seq)` may delay it further, or return 'never' to keep it back.
// `released()` is called as the acknowledgement goes on to the tool.
export async function attachEye(page, simulator, { hold = async () => {}, released = () => {} } = {}) {
  const seen = [];
  await page.route('**/ack', async (route) => {
    const { seq } = JSON.parse(route.request().postData());
    const wait = await hold(seq);
    if (wait === 'never') return;
    const looked = performance.now();
    const box = await layout(page);
    const shot = await screenshot(page);
    const rgb = shot.pixel(Math.floor(box.x + box.width / 2), Math.floor(box.y + box.height / 2));
    const windowPercent = (100 * box.width * box.height) / (box.screenWidth * box.screenHeight);
    const at = [[box.x, box.screenWidth - box.width], [box.y, box.screenHeight - box.height]]
      .map(([offset, room]) => (room > 0 ? offset / room : 0.5));
    const corners = [[0, 0], [box.screenWidth - 1, 0], [0, box.screenHeight - 1],
      [box.screenWidth - 1, box.screenHeight - 1]];
    // A corner the window leaves free shows the background.
    const free = corners.find(([x, y]) => x < box.x || x >= box.x + box.width
      || y < box.y || y >= box.y + box.height);
    const background = windowPercent >= 100 || !free ? 0 : shot.pixel(...free)[0];
    const entry = { seq, rgb, windowPercent, background, at };
    seen.push(entry);
    if (simulator) {
      const answer = await simulator.command(`rgb ${rgb.join(' ')} ${windowPercent.toFixed(3)} `
        + `${background} ${at.map((f) => f.toFixed(4)).join(' ')}`);
      if (answer !== 'ok') throw new Error(`the simulator refused the eye: ${answer}`);
    }
    entry.eyeMs = performance.now() - looked;
    released();
    await route.continue();
  });
  return seen;
}

// What the display model gives for each patch the eye saw: {X, Y, Z} in cd/m^2, from
// tqsense-sim --display MODEL --truth.
export function truths(model, seen) {
  const args = ['--display', model, '--json'];
  for (const e of seen) {
    args.push('--truth', [...e.rgb, e.windowPercent.toFixed(3), e.background,
      ...(e.at || [0.5, 0.5]).map((f) => f.toFixed(4))].join(','));
  }
  const run = spawnSync(sim(), args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`tqsense-sim --truth failed: ${run.stderr}`);
  return run.stdout.trim().split('\n').map((line) => JSON.parse(line));
}

// Whether this tqsense-sim has the display model that turns RGB into light.
export function simulatorShowsRgb() {
  const help = spawnSync(sim(), ['--help'], { encoding: 'utf8' });
  return /--display MODEL/.test(`${help.stdout}${help.stderr}`);
}

// tqsense-cli ARGS, a command that shows patches, started (`options` as spawn's); resolves once
// it has said its page's address: { child, url, exited, output }. `exited` resolves to the exit
// status once all of its standard output has been read; output() is what it printed so far.
export async function startShowing(args, options = {}) {
  const child = spawn(cli(), args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  const url = await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = /open (\S+) on the screen/.exec(stderr);
      if (m) resolve(m[1]);
    });
    exited.then(() => reject(new Error(`${args.join(' ')} ended before its page: ${stderr}`)));
  });
  return { child, url, exited, output: () => ({ stdout, stderr }) };
}

// check_verification.py over a verification's document: its numbers against `model`'s truth.
export function checkAgainstTruth(model, doc) {
  const r = spawnSync('/usr/bin/python3', [path.join(here, 'check_verification.py'), model],
    { input: JSON.stringify(doc), encoding: 'utf8', env: process.env });
  if (r.status !== 0) throw new Error(`check_verification.py ${model}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}
