// One console on a page: xterm.js for the terminal kinds, noVNC for a framebuffer. The console
// is named by the page's own query (kind, scope, name, grant), which the form fills in; the
// bridge turns it into the broker's admission line.

// The terminal tells the bridge what it has processed once this much has piled up, and
// whenever it has caught up with everything received.
const ACK_BYTES = 64 * 1024;
// Output silent for this long makes "connected" a guess: see showQuiet.
const QUIET_MS = 5000;

const query = new URLSearchParams(location.search);
const form = document.getElementById('console');
const stateLine = document.getElementById('state');
const rejoinButton = document.getElementById('rejoin');
const screen = document.getElementById('screen');

// The state, for the browser test and for a look from the browser's own console.
const view = { state: 'idle', processed: 0 };
window.consoleView = view;

function show(state, text) {
  view.state = state;
  stateLine.dataset.state = state;
  stateLine.textContent = text;
  rejoinButton.hidden = state !== 'disconnected';
}

// The broker closes a viewer's connection when it refuses the join or cuts the viewer off, but
// not when the console ends: output just stops, and the connection is closed at the viewer's
// next keystroke. Until then a quiet console and an ended one look the same, as do a joined
// console that has said nothing yet and one the broker is still opening (it refuses by closing).
function showQuiet() {
  show(
    'quiet',
    'No output for a while. If the console has ended, that shows at your next keystroke.',
  );
}

// Nothing received before the close means the join was refused: a bad grant, or a console
// that cannot be opened. Something received means the viewer was cut off, the console ended
// and a keystroke found that out, or the bridge went away.
function showClosed(received, bridgeReason) {
  if (bridgeReason) {
    show('unreachable', `Not joined: ${bridgeReason}.`);
  } else if (received === 0) {
    show('refused', 'Refused: the broker closed the connection before sending anything.');
  } else {
    show('disconnected', `Disconnected after ${received} bytes.`);
  }
}

function consoleUrl() {
  const url = new URL('/console', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  for (const key of ['kind', 'scope', 'name', 'grant']) {
    url.searchParams.set(key, query.get(key));
  }
  return url.href;
}

async function openTerminal() {
  const [{ Terminal }, { FitAddon }] = await Promise.all([
    import('@xterm/xterm'),
    import('@xterm/addon-fit'),
  ]);
  const term = new Terminal({ scrollback: 5000 });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(screen);
  // The line protocol carries no window size: the terminal fits the page, the console's own
  // size stays what its pseudo-terminal says.
  fit.fit();
  window.addEventListener('resize', () => fit.fit());
  view.term = term;

  let socket = null;
  const send = (bytes) => {
    if (socket?.readyState === WebSocket.OPEN) {
      socket.send(bytes);
    }
  };
  const encoder = new TextEncoder();
  term.onData((text) => send(encoder.encode(text)));
  term.onBinary((text) => send(Uint8Array.from(text, (c) => c.charCodeAt(0))));

  const join = () => {
    const ws = new WebSocket(consoleUrl());
    ws.binaryType = 'arraybuffer';
    socket = ws;
    let received = 0;
    let lastOutput = performance.now();
    let writing = 0;
    let unacknowledged = 0;
    show('joining', 'Joining…');
    const quietCheck = setInterval(() => {
      const waiting = view.state === 'joining' || view.state === 'connected';
      if (waiting && performance.now() - lastOutput > QUIET_MS) {
        showQuiet();
      }
    }, 1000);
    ws.onmessage = ({ data }) => {
      const bytes = new Uint8Array(data);
      received += bytes.length;
      lastOutput = performance.now();
      if (view.state !== 'connected') {
        show('connected', 'Connected.');
      }
      writing += 1;
      // The callback runs once xterm has parsed these bytes: only then are they acknowledged,
      // so the bridge never sends faster than this page takes them.
      term.write(bytes, () => {
        view.processed += bytes.length;
        unacknowledged += bytes.length;
        writing -= 1;
        if (unacknowledged >= ACK_BYTES || writing === 0) {
          if (ws.readyState === WebSocket.OPEN) {
            ws.send(String(unacknowledged));
          }
          unacknowledged = 0;
        }
      });
    };
    ws.onclose = ({ code, reason }) => {
      clearInterval(quietCheck);
      showClosed(received, code === 1011 ? reason : '');
    };
  };
  rejoinButton.onclick = () => {
    // The broker replays the scrollback to every new viewer: start from a clean screen.
    term.reset();
    join();
    term.focus();
  };
  join();
  term.focus();
}

// A framebuffer console carries the RFB handshake only, no screen updates: what there is to
// show is the size and desktop name that noVNC reports.
async function openFrame() {
  const { default: RFB } = await import('@novnc/novnc');
  const join = () => {
    const rfb = new RFB(screen, consoleUrl(), { shared: true });
    let connected = false;
    show('joining', 'Joining…');
    rfb.addEventListener('desktopname', ({ detail }) => {
      view.desktopName = detail.name;
    });
    rfb.addEventListener('connect', () => {
      connected = true;
      const canvas = screen.querySelector('canvas');
      view.screenSize = { width: canvas.width, height: canvas.height };
      show(
        'connected',
        `Connected to "${view.desktopName}", ${canvas.width}×${canvas.height}. ` +
          'The broker carries the handshake only, no screen updates.',
      );
    });
    rfb.addEventListener('disconnect', () => {
      if (connected) {
        show('disconnected', 'Disconnected.');
      } else {
        showClosed(0, '');
      }
    });
  };
  rejoinButton.onclick = join;
  join();
}

for (const field of form.elements) {
  if (field.name && query.has(field.name)) {
    field.value = query.get(field.name);
  }
}
if (['kind', 'scope', 'name', 'grant'].every((key) => query.get(key))) {
  document.title = `${query.get('name')} · ${query.get('scope')}`;
  await (query.get('kind') === 'frame' ? openFrame() : openTerminal());
}
