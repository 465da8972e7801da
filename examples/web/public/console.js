// One console on a page: xterm.js for the terminal kinds, noVNC for a framebuffer. The console
// is named by the page's own query (kind, scope, name, grant), which the form fills in; the
// bridge turns it into the broker's admission line.

// The terminal tells the bridge what it has processed once this much has piled up, and
// whenever it has caught up with everything received.
const ACK_BYTES = 64 * 1024;
// The most the bridge takes in one message: a larger paste goes in pieces.
const MESSAGE_BYTES = 64 * 1024;
// Output silent for this long makes "connected" a guess: see showQuiet.
const QUIET_MS = 5000;
// After a disconnect that was not a refusal the page joins again by itself, after each of these
// delays in turn while the joins fail to take output; then "Join again" is left to the user.
const REJOIN_DELAYS_MS = [500, 1000, 2000, 4000, 8000];
// A terminal's full reset (RIS): written in line with the output, so that it follows whatever
// an earlier connection left still to show.
const FULL_RESET = '\x1bc';

const query = new URLSearchParams(location.search);
const form = document.getElementById('console');
const stateLine = document.getElementById('state');
const rejoinButton = document.getElementById('rejoin');
const screen = document.getElementById('screen');

// The state, for the browser test and for a look from the browser's own console.
const view = { state: 'idle', processed: 0, joins: 0 };
window.consoleView = view;

function show(state, text) {
  view.state = state;
  stateLine.dataset.state = state;
  stateLine.textContent = text;
  rejoinButton.hidden = !['refused', 'unreachable', 'disconnected'].includes(state);
}

// The broker closes a viewer's connection when it refuses the join or cuts the viewer off, but
// not when the console ends: output just stops, and the connection is closed at the viewer's
// next keystroke (then the page joins again, which opens the console anew). Until then a quiet
// console and an ended one look the same, as do a joined console that has said nothing yet and
// one the broker is still opening (it refuses by closing).
function showQuiet() {
  show(
    'quiet',
    'No output for a while. If the console has ended, your next keystroke opens it anew.',
  );
}

// How a connection ended. Nothing received before the close means the join was refused: a bad
// grant, or a console that cannot be opened; unless the bridge said why (it cannot reach the
// broker) or could not be reached itself. Something received means the viewer was cut off, the
// console ended and a keystroke found that out, the broker restarted or the bridge went away.
function closedAs(received, code, reason) {
  if (received > 0) {
    return { state: 'disconnected', text: `Disconnected after ${received} bytes.` };
  }
  if (code === 1011 || code === 1006) {
    const why = code === 1011 ? reason : 'the bridge cannot be reached';
    return { state: 'unreachable', text: `Not joined: ${why}.` };
  }
  return {
    state: 'refused',
    text: 'Refused: the broker closed the connection before sending anything.',
  };
}

// Joins the console through `connect`, which opens one connection, calls `joined` once the
// console has given output and `closed` with how the connection ended. A disconnect, and a
// rejoin that finds nothing to reach, lead to the next rejoin while delays are left; a refusal
// never does.
function keepJoined(connect) {
  let rejoins = 0;
  const join = () => {
    view.joins += 1;
    show('joining', 'Joining…');
    connect({
      joined: () => {
        rejoins = 0;
      },
      closed: ({ state, text }) => {
        const again = state === 'disconnected' || (state === 'unreachable' && rejoins > 0);
        if (!again || rejoins === REJOIN_DELAYS_MS.length) {
          const tried = again ? ` Joined again ${rejoins} times, in vain.` : '';
          rejoins = 0;
          show(state, text + tried);
          return;
        }
        const delay = REJOIN_DELAYS_MS[rejoins];
        rejoins += 1;
        show('rejoining', `${text} Joining again in ${delay / 1000} s…`);
        setTimeout(join, delay);
      },
    });
  };
  rejoinButton.onclick = join;
  join();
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
      for (let at = 0; at < bytes.length; at += MESSAGE_BYTES) {
        socket.send(bytes.subarray(at, at + MESSAGE_BYTES));
      }
    }
  };
  const encoder = new TextEncoder();
  term.onData((text) => send(encoder.encode(text)));
  term.onBinary((text) => send(Uint8Array.from(text, (c) => c.charCodeAt(0))));

  keepJoined(({ joined, closed }) => {
    const ws = new WebSocket(consoleUrl());
    ws.binaryType = 'arraybuffer';
    socket = ws;
    let received = 0;
    let lastOutput = performance.now();
    let writing = 0;
    let unacknowledged = 0;
    const quietCheck = setInterval(() => {
      const waiting = view.state === 'joining' || view.state === 'connected';
      if (waiting && performance.now() - lastOutput > QUIET_MS) {
        showQuiet();
      }
    }, 1000);
    ws.onmessage = ({ data }) => {
      const bytes = new Uint8Array(data);
      if (received === 0) {
        // The broker replays the scrollback to every new viewer: it starts from a clean screen.
        term.write(FULL_RESET);
        joined();
      }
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
      closed(closedAs(received, code, reason));
    };
  });
  rejoinButton.addEventListener('click', () => term.focus());
  term.focus();
}

// A framebuffer console carries the RFB handshake only, no screen updates: what there is to
// show is the size and desktop name that noVNC reports.
async function openFrame() {
  const { default: RFB } = await import('@novnc/novnc');
  keepJoined(({ joined, closed }) => {
    const rfb = new RFB(screen, consoleUrl(), { shared: true });
    let connected = false;
    rfb.addEventListener('desktopname', ({ detail }) => {
      view.desktopName = detail.name;
    });
    rfb.addEventListener('connect', () => {
      connected = true;
      joined();
      const canvas = screen.querySelector('canvas');
      view.screenSize = { width: canvas.width, height: canvas.height };
      show(
        'connected',
        `Connected to "${view.desktopName}", ${canvas.width}×${canvas.height}. ` +
          'The broker carries the handshake only, no screen updates.',
      );
    });
    // noVNC does not tell why a WebSocket closed: one that never connected counts as refused.
    rfb.addEventListener('disconnect', () => {
      closed(connected ? { state: 'disconnected', text: 'Disconnected.' } : closedAs(0, 1000, ''));
    });
  });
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
