// The page's script: it moves bytes and nothing else. The decoder compiled
// to WebAssembly (morvex-page.js) decodes what the call sends, draws the
// 480 x 240 picture at a time of the page's clock (the cursor and flashing
// text in their phase) and turns typed keys into the bytes for the line;
// this script copies the picture to the canvas, redraws it when bytes came
// or the decoder's next phase turns, sizes it to the window, and passes
// keys and bytes between the decoder and the server.
'use strict';

(function () {
  const WIDTH = 480, HEIGHT = 240;
  const PAD = 12, GAP = 12;  // as page.css has them
  const main = document.getElementById('main');
  const side = document.getElementById('side');
  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d');
  const typing = document.getElementById('typing');
  const nameinput = document.getElementById('name');
  const callbutton = document.getElementById('call');
  const hangupbutton = document.getElementById('hangup');
  const squarebox = document.getElementById('square');
  const state = document.getElementById('state');
  const statuses = document.getElementById('statuses');
  const notices = document.getElementById('notices');
  const MAXLINES = 50;  // status and notice lines kept on the page

  let decoder = null;
  let socket = null;
  const encoder = new TextEncoder();
  // The proportions of a dot, pixels across and down, until the decoder says.
  let across = 3, down = 4;
  let timer = null;     // the redraw at the next turn of the picture's phase
  let frozen = null;    // for the tests: the time every drawing is made at
  let drawn = 0;        // pictures drawn, for the tests
  let lastdrawn = 0;    // where the decoder left the last picture
  let trace = null;     // for the benchmark: when keys came and went, bytes came and were drawn

  // The name from /?user=NAME goes into the field; the call waits for a click.
  const asked = new URLSearchParams(location.search).get('user');
  if (asked !== null) nameinput.value = asked;
  try { squarebox.checked = localStorage.getItem('morvex.square') === 'yes'; } catch { /* no storage */ }

  function say(text) { state.textContent = text; }

  function addline(list, text) {
    const item = document.createElement('li');
    item.textContent = text;
    list.appendChild(item);
    while (list.children.length > MAXLINES) list.removeChild(list.firstChild);
    list.scrollTop = list.scrollHeight;
  }

  // The picture's size in a room of w x h CSS pixels: each dot a whole
  // number of device pixels across and down, in the decoder's proportions
  // (or square), as large as fits; where not even one whole step fits, the
  // proportions kept at the largest size that fits, drawn nearest-neighbour.
  function picturesize(w, h) {
    const ratio = window.devicePixelRatio || 1;
    const [a, d] = squarebox.checked ? [1, 1] : [across, down];
    const pw = Math.floor(w * ratio), ph = Math.floor(h * ratio);
    const fits = Math.min(pw / (WIDTH * a), ph / (HEIGHT * d));
    const k = Math.floor(fits);
    let dw, dh;
    if (k >= 1) {
      dw = WIDTH * a * k;
      dh = HEIGHT * d * k;
    } else {
      const s = Math.max(0, fits);
      dw = Math.max(WIDTH / 4, Math.floor(WIDTH * a * s));
      dh = Math.max(HEIGHT / 4, Math.floor(HEIGHT * d * s));
    }
    return { width: dw / ratio, height: dh / ratio, across: dw / WIDTH, down: dh / HEIGHT, whole: k >= 1 };
  }

  // The panel beside the picture or below it, whichever leaves the larger
  // picture; below, a wide window has the panel in one row, a narrow one
  // (a phone upright) in one column that the page scrolls to.
  function fit() {
    const w = document.documentElement.clientWidth, h = window.innerHeight;
    const choices = [];
    main.className = '';
    choices.push({ layout: '', size: picturesize(w - 2 * PAD - GAP - side.getBoundingClientRect().width, h - 2 * PAD) });
    main.className = 'below' + (w >= 720 ? ' wide' : '');
    let room = h - 2 * PAD - GAP - side.getBoundingClientRect().height;
    if (room < h * 0.3) room = h - 2 * PAD;
    choices.push({ layout: main.className, size: picturesize(w - 2 * PAD, room) });
    const area = (c) => c.size.width * c.size.height;
    const best = area(choices[1]) > area(choices[0]) ? choices[1] : choices[0];
    main.className = best.layout;
    canvas.style.width = best.size.width + 'px';
    canvas.style.height = best.size.height + 'px';
    canvas.dataset.across = String(best.size.across);
    canvas.dataset.down = String(best.size.down);
    canvas.dataset.whole = best.size.whole ? 'yes' : 'no';
  }

  // The picture at the page's time (or the tests' frozen one), then a
  // redraw booked for when the decoder says it next changes by itself.
  // Bytes from the call draw at once: the daemon sends them in batches a
  // few times a second, so a key's answer shows without waiting for a frame.
  function draw() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const ms = frozen !== null ? frozen : performance.now();
    const at = decoder._page_draw(ms);
    context.putImageData(new ImageData(new Uint8ClampedArray(decoder.HEAPU8.buffer, at, WIDTH * HEIGHT * 4), WIDTH, HEIGHT), 0, 0);
    drawn += 1;
    lastdrawn = at;
    if (trace !== null) mark('drawn', { picture: picturehash() });
    if (frozen !== null) return;
    const next = decoder._page_next(ms);
    if (next >= 0) timer = setTimeout(draw, Math.max(0, next - performance.now()));
  }

  // The benchmark's record: what happened at which time of the wall clock
  // (milliseconds since the epoch, the clock its other records use).
  function mark(kind, more = {}, at = performance.now()) {
    trace.push({ kind, t: performance.timeOrigin + at, ...more });
  }
  // A hash of the last picture drawn, to tell a changed one.
  function picturehash() {
    const words = new Uint32Array(decoder.HEAPU8.buffer, lastdrawn, WIDTH * HEIGHT);
    let h = 2166136261;
    for (let i = 0; i < words.length; ++i) h = Math.imul(h ^ words[i], 16777619);
    return h >>> 0;
  }

  // Copies bytes into the decoder's input area, a piece at a time.
  function toinput(bytes, use) {
    const PIECE = 65536;
    for (let i = 0; i < bytes.length; i += PIECE) {
      const piece = bytes.subarray(i, i + PIECE);
      const at = decoder._page_input(piece.length);
      decoder.HEAPU8.set(piece, at);
      use(piece.length);
    }
  }

  function typed(text) {
    if (socket === null || socket.readyState !== WebSocket.OPEN) return;
    const reveals = decoder._page_reveals();
    toinput(encoder.encode(text), (n) => {
      const at = decoder._page_keys(n);
      const length = decoder._page_keys_length();
      if (length > 0) socket.send(decoder.HEAPU8.slice(at, at + length));
      if (length > 0 && trace !== null) mark('send');
    });
    // The reveal key shows (or hides again) concealed text.
    if (decoder._page_reveals() !== reveals) draw();
  }

  // Keys as a terminal would send them; the decoder's key reader decides.
  const SPECIAL = {
    Enter: '\r', Backspace: '\x7f', ArrowUp: '\x1b[A', ArrowDown: '\x1b[B',
    ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D',
  };
  // A key pressed: the keys with names go at once; a character typed into
  // the keys' field comes through its input event instead (an on-screen
  // keyboard names no key, and a dead key or a composition makes one
  // character of several presses); typed anywhere else it goes at once.
  function onkey(event) {
    if (trace !== null) mark('keydown', { key: event.key }, event.timeStamp);
    if (event.target === nameinput || event.isComposing) return;
    let text = null;
    if (event.ctrlKey && !event.altKey && (event.key === 'r' || event.key === 'R')) text = '\x12';
    else if (event.ctrlKey || event.altKey || event.metaKey) return;
    else if (SPECIAL[event.key] !== undefined) text = SPECIAL[event.key];
    else if ([...event.key].length === 1 && event.target !== typing) text = event.key;
    if (text === null) return;
    event.preventDefault();
    typed(text);
  }

  // The keys' field holds one blank, so that a phone's delete key has
  // something to delete (and says so with an input event); whatever else
  // is in it was typed, and goes.
  const BLANK = ' ';
  function emptytyping() {
    typing.value = BLANK;
    typing.setSelectionRange(1, 1);
  }
  function oninput(event) {
    if (event.isComposing) return;
    const value = typing.value;
    if (value.length < BLANK.length) typed(SPECIAL.Backspace);
    else if (value !== BLANK) typed(value.startsWith(BLANK) ? value.slice(BLANK.length) : value);
    emptytyping();
  }

  function ended(why) {
    say('Call ended: ' + why);
    callbutton.disabled = false;
    hangupbutton.disabled = true;
    nameinput.disabled = false;
  }

  function onmessage(event) {
    if (typeof event.data !== 'string') {
      if (trace !== null) mark('message', { bytes: event.data.byteLength });
      toinput(new Uint8Array(event.data), (n) => decoder._page_feed(n));
      draw();
      return;
    }
    const space = event.data.indexOf(' ');
    const word = space < 0 ? event.data : event.data.slice(0, space);
    const rest = space < 0 ? '' : event.data.slice(space + 1);
    if (word === 'status') {
      addline(statuses, rest);
      say('Status: ' + rest);
    } else if (word === 'notice') {
      addline(notices, rest);
    } else if (word === 'end') {
      socket.endwhy = rest;
      ended(rest);
    } else if (word === 'mode' && rest === 'header') {
      document.getElementById('namelabel').hidden = true;
    }
  }

  function call(event) {
    event.preventDefault();
    if (socket !== null) return;
    decoder._page_reset();
    draw();
    statuses.textContent = '';
    notices.textContent = '';
    callbutton.disabled = true;
    nameinput.disabled = true;
    say('Calling …');
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';
    const s = new WebSocket(url, 'morvex');
    s.binaryType = 'arraybuffer';
    s.endwhy = null;
    socket = s;
    s.onopen = () => {
      hangupbutton.disabled = false;
      s.send('call ' + nameinput.value);
      typing.focus();
    };
    s.onmessage = onmessage;
    s.onclose = () => {
      if (s.endwhy === null) ended('the server closed the session');
      if (socket === s) socket = null;
    };
  }

  function hangup() {
    if (socket !== null && socket.readyState === WebSocket.OPEN) socket.send('hangup');
  }

  document.getElementById('callform').addEventListener('submit', call);
  hangupbutton.addEventListener('click', hangup);
  document.addEventListener('keydown', onkey);
  typing.addEventListener('input', oninput);
  typing.addEventListener('compositionend', oninput);
  typing.addEventListener('focus', emptytyping);
  // The canvas stands for the field (for a script or a test that focuses it).
  canvas.addEventListener('focus', () => typing.focus());
  canvas.tabIndex = -1;
  for (const key of document.querySelectorAll('#keypad button')) {
    key.addEventListener('click', () => { typed(key.dataset.key); typing.focus(); });
  }
  squarebox.addEventListener('change', () => {
    try { localStorage.setItem('morvex.square', squarebox.checked ? 'yes' : 'no'); } catch { /* no storage */ }
    fit();
  });
  window.addEventListener('resize', fit);
  // A window moved to a screen of another pixel density.
  const watchdensity = () => {
    matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)').addEventListener('change', () => {
      fit();
      watchdensity();
    }, { once: true });
  };
  watchdensity();
  fit();

  // For the tests: the picture a decoder just switched on draws of bytes
  // (for a page without a call), every drawing made at one time of the
  // page's clock (null: the clock again), the pictures drawn so far, and
  // for the benchmark a record of keys, messages and drawings.
  window.morvextest = {
    picture(bytes) {
      decoder._page_reset();
      toinput(bytes, (n) => decoder._page_feed(n));
      const at = decoder._page_draw(0);
      return new Uint8Array(decoder.HEAPU8.buffer, at, WIDTH * HEIGHT * 4).slice();
    },
    freeze(ms) {
      frozen = ms;
      draw();
    },
    drawn: () => drawn,
    // The benchmark's record: started empty, or taken (and started again).
    trace(on) {
      const was = trace;
      trace = on ? [] : null;
      return was;
    },
    hash: () => picturehash(),
  };

  MorvexPage().then((module) => {
    decoder = module;
    across = decoder._page_across();
    down = decoder._page_down();
    fit();
    decoder._page_reset();
    draw();
    callbutton.disabled = false;
    say('Ready: give a name and press Call.');
    document.body.dataset.ready = 'yes';
  }, (error) => say('The decoder did not load: ' + error));
})();
