// The pattern window: paints each patch the tool pushes, then tells it after two animation
// frames, when the patch has reached the screen.
'use strict';
(() => {
  const field = document.getElementById('field');
  const patch = document.getElementById('patch');
  const welcome = document.getElementById('welcome');
  const notice = document.getElementById('notice');
  const state = document.getElementById('state');
  const stateText = document.getElementById('state-text');
  const band = document.getElementById('adjust');
  const bandHead = document.getElementById('adjust-head');
  const meters = ['luminance', 'red', 'green', 'blue']
    .map((name) => document.getElementById(`adjust-${name}`));
  const question = document.getElementById('question');
  const questionText = document.getElementById('question-text');
  const continueButton = document.getElementById('continue');
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  const pageId = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  let source = null;
  let shown = null;
  let adjustment = null;  // calibrate --adjust's latest distances of the white
  let status = '';
  let connection = 'connecting';
  let stateHidden = false;
  let wakeLock = null;
  let asked = 0;  // the question on the screen, 0 for none

  const css = (rgb) => `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})`;
  const kReach = 10;  // the percent at either end of a bar

  // A signed percentage with a true minus sign, readable from afar.
  function signed(v) {
    if (!Number.isFinite(v)) return '–';
    const digits = Math.abs(v).toFixed(1);
    const sign = digits === '0.0' ? '' : v < 0 ? '−' : '+';
    return `${sign}${digits} %`;
  }

  // Each bar grows from the target's line in the middle, towards + or −, up to kReach.
  function drawAdjustment() {
    const a = adjustment;
    const values = [a.luminance_off_percent, ...a.rgb_off_percent];
    meters.forEach((meter, i) => {
      const v = Number.isFinite(values[i]) ? values[i] : 0;
      const w = (50 * Math.min(Math.abs(v), kReach)) / kReach;
      const fill = meter.querySelector('.fill');
      fill.style.left = `${v < 0 ? 50 - w : 50}%`;
      fill.style.width = `${w}%`;
      fill.classList.toggle('above', v > kReach);
      fill.classList.toggle('below', v < -kReach);
      meter.querySelector('.value').textContent = signed(values[i]);
    });
    // Non-breaking spaces keep each part whole where the line wraps (a narrow screen).
    const cd = (y) => (Number.isFinite(y) ? `${y.toFixed(1)}\u00a0cd/m²` : '–');
    const target = a.target.luminance === null ? 'native\u00a0luminance' : cd(a.target.luminance);
    bandHead.textContent = `white\u00a0${cd(a.luminance)}`
      + ` · target\u00a0${a.target.white}, ${target}`
      + ` · reading\u00a0${a.reading} · bars\u00a0±${kReach}\u00a0%`;
  }

  // The window keeps the screen's shape: each side is sqrt(share) of the screen's, placed in
  // whole pixels within the room around it.
  function place(p) {
    const w = window.innerWidth;
    const h = window.innerHeight;
    const side = Math.sqrt(Math.min(Math.max(p.window, 0), 100) / 100);
    const pw = Math.max(1, Math.round(w * side));
    const ph = Math.max(1, Math.round(h * side));
    const at = p.at || [0.5, 0.5];
    patch.style.width = `${pw}px`;
    patch.style.height = `${ph}px`;
    patch.style.left = `${Math.round((w - pw) * at[0])}px`;
    patch.style.top = `${Math.round((h - ph) * at[1])}px`;
  }

  // The question goes to the half of the screen the lit window is not in.
  function placeQuestion() {
    const r = patch.getBoundingClientRect();
    const low = !field.hidden && r.top + r.height / 2 > window.innerHeight / 2;
    question.classList.toggle('top', low);
    question.classList.toggle('bottom', !low);
  }

  function ask(q) {
    asked = q.id;
    question.hidden = asked === 0 || !welcome.hidden;
    if (asked === 0) return;
    questionText.textContent = q.text;
    placeQuestion();
    continueButton.focus();
  }

  // Off the screen at once, so that its light is gone before the reading.
  function answer() {
    if (asked === 0) return;
    const id = asked;
    asked = 0;
    question.hidden = true;
    fetch('continue', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ page: pageId, question: id }),
      cache: 'no-store',
    }).catch(() => {});  // the question comes again once the page is back
  }

  function showState() {
    let text = connection === 'connected' ? '' : `${connection} · `;
    if (shown) {
      text += `patch ${shown.seq} · RGB ${shown.rgb.join(' ')}`;
      if (shown.window < 100) {
        text += ` · window ${+shown.window.toFixed(2)} % on ${shown.background[0]}`;
      }
    } else {
      text += 'waiting for the first patch';
    }
    if (status) text += ` · ${status}`;
    stateText.textContent = text;
    state.hidden = stateHidden || !welcome.hidden;
    band.hidden = state.hidden || !adjustment || !shown || adjustment.patch !== shown.seq;
  }

  function acknowledge(seq) {
    fetch('ack', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ page: pageId, seq }),
      cache: 'no-store',
    }).catch(() => {});  // the tool sends the patch again once the page is back
  }

  function paint(p) {
    shown = p;
    welcome.hidden = true;
    field.hidden = false;
    field.style.background = css(p.background);
    patch.style.background = css(p.rgb);
    place(p);
    if (asked !== 0) placeQuestion();
    showState();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (shown === p) acknowledge(p.seq);
    }));
  }

  function connect() {
    source = new EventSource(`events?page=${pageId}`);
    source.addEventListener('patch', (e) => paint(JSON.parse(e.data)));
    source.addEventListener('question', (e) => ask(JSON.parse(e.data)));
    source.addEventListener('status', (e) => {
      status = JSON.parse(e.data).text;
      showState();
    });
    source.addEventListener('adjust', (e) => {
      adjustment = JSON.parse(e.data);
      drawAdjustment();
      showState();
    });
    source.addEventListener('refused', (e) => {
      source.close();
      stop(`Refused: ${JSON.parse(e.data).reason}. Close this page; it tries again meanwhile.`);
      setTimeout(connect, 2000);
    });
    source.onopen = () => {
      connection = 'connected';
      showState();
    };
    source.onerror = () => {
      connection = 'reconnecting';
      showState();
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, 1000);
    };
  }

  // Back to the first screen with a message (a refused page shows no patches).
  function stop(message) {
    field.hidden = true;
    welcome.hidden = false;
    question.hidden = true;
    notice.textContent = message;
    showState();
  }

  async function keepAwake() {
    if (!navigator.wakeLock || document.visibilityState !== 'visible') return;
    try {
      wakeLock = await navigator.wakeLock.request('screen');
    } catch (e) {
      wakeLock = null;  // not allowed here (battery saver, no gesture): the screen may dim
    }
  }

  document.getElementById('start').addEventListener('click', () => {
    const root = document.documentElement;
    if (root.requestFullscreen) root.requestFullscreen().catch(() => {});
    keepAwake();
    welcome.hidden = true;
    field.hidden = false;
    notice.textContent = '';
    showState();
    if (!source || source.readyState === EventSource.CLOSED) connect();
  });
  continueButton.addEventListener('click', answer);
  document.getElementById('hide').addEventListener('click', () => {
    stateHidden = true;
    showState();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'h' || e.key === 'H') {
      stateHidden = !stateHidden;
      showState();
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (wakeLock === null || wakeLock.released) keepAwake();
  });
  window.addEventListener('resize', () => {
    if (shown) place(shown);
    if (asked !== 0) placeQuestion();
  });
})();
