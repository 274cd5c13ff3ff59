// The page's script: it moves bytes and nothing else. The decoder compiled
// to WebAssembly (morvex-page.js) decodes what the call sends, draws the
// 480 x 240 picture and turns typed keys into the bytes for the line; this
// script copies the picture to the canvas at a whole-number scale and
// passes keys and bytes between the decoder and the server.
'use strict';

(function () {
  const WIDTH = 480, HEIGHT = 240;
  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d');
  const nameinput = document.getElementById('name');
  const callbutton = document.getElementById('call');
  const hangupbutton = document.getElementById('hangup');
  const state = document.getElementById('state');
  const statuses = document.getElementById('statuses');
  const notices = document.getElementById('notices');
  const MAXLINES = 50;  // status and notice lines kept on the page

  let decoder = null;
  let socket = null;
  const encoder = new TextEncoder();

  // The name from /?user=NAME goes into the field; the call waits for a click.
  const asked = new URLSearchParams(location.search).get('user');
  if (asked !== null) nameinput.value = asked;

  function say(text) { state.textContent = text; }

  function addline(list, text) {
    const item = document.createElement('li');
    item.textContent = text;
    list.appendChild(item);
    while (list.children.length > MAXLINES) list.removeChild(list.firstChild);
    list.scrollTop = list.scrollHeight;
  }

  // The largest whole-number scale at which the picture fits the window.
  function fit() {
    const room = Math.min((window.innerWidth - 24) / WIDTH, (window.innerHeight - 24) / HEIGHT);
    const scale = Math.max(1, Math.floor(room));
    canvas.style.width = (WIDTH * scale) + 'px';
    canvas.style.height = (HEIGHT * scale) + 'px';
    canvas.dataset.scale = String(scale);
  }

  // The picture goes to the canvas as soon as bytes came: the daemon sends
  // a call's bytes in batches a few times a second, so a key's answer shows
  // at once rather than at the next frame.
  function draw() {
    const at = decoder._page_draw();
    const dots = new Uint8ClampedArray(decoder.HEAPU8.buffer, at, WIDTH * HEIGHT * 4);
    context.putImageData(new ImageData(new Uint8ClampedArray(dots), WIDTH, HEIGHT), 0, 0);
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

  function typed(bytes) {
    if (socket === null || socket.readyState !== WebSocket.OPEN) return;
    const reveals = decoder._page_reveals();
    toinput(bytes, (n) => {
      const at = decoder._page_keys(n);
      const length = decoder._page_keys_length();
      if (length > 0) socket.send(decoder.HEAPU8.slice(at, at + length));
    });
    // The reveal key shows (or hides again) concealed text.
    if (decoder._page_reveals() !== reveals) draw();
  }

  // Keys as a terminal would send them; the decoder's key reader decides.
  const SPECIAL = {
    Enter: '\r', Backspace: '\x7f', ArrowUp: '\x1b[A', ArrowDown: '\x1b[B',
    ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D',
  };
  function onkey(event) {
    if (event.target === nameinput) return;
    let text = null;
    if (event.ctrlKey && !event.altKey && (event.key === 'r' || event.key === 'R')) text = '\x12';
    else if (event.ctrlKey || event.altKey || event.metaKey) return;
    else if (SPECIAL[event.key] !== undefined) text = SPECIAL[event.key];
    else if ([...event.key].length === 1) text = event.key;
    if (text === null) return;
    event.preventDefault();
    typed(encoder.encode(text));
  }

  function ended(why) {
    say('Call ended: ' + why);
    callbutton.disabled = false;
    hangupbutton.disabled = true;
    nameinput.disabled = false;
  }

  function onmessage(event) {
    if (typeof event.data !== 'string') {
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
      canvas.focus();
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
  for (const key of document.querySelectorAll('#keypad button')) {
    key.addEventListener('click', () => { typed(encoder.encode(key.dataset.key)); canvas.focus(); });
  }
  window.addEventListener('resize', fit);

  // For the tests: the picture a decoder just switched on draws of bytes
  // (for a page without a call).
  window.morvextest = {
    picture(bytes) {
      decoder._page_reset();
      toinput(bytes, (n) => decoder._page_feed(n));
      const at = decoder._page_draw();
      return new Uint8Array(decoder.HEAPU8.buffer, at, WIDTH * HEIGHT * 4).slice();
    },
  };
  fit();

  MorvexPage().then((module) => {
    decoder = module;
    decoder._page_reset();
    draw();
    callbutton.disabled = false;
    say('Ready: give a name and press Call.');
    document.body.dataset.ready = 'yes';
  }, (error) => say('The decoder did not load: ' + error));
})();
