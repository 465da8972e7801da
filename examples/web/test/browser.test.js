// The example in a real browser: the broker, a shell console, an Xvnc framebuffer and the
// bridge, with headless Chromium as the admin site's user. SCREENSHOT=file.png keeps a picture
// of a shell in the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, it } from 'node:test';
import { DESKTOP, PROMPT } from '../stack.js';
import {
  flood,
  makeFloodFile,
  openConsole,
  runCommand,
  startAll,
  stopAll,
  type,
  waitFor,
  waitForPrompt,
} from './pages.js';

const TEST_MS = 90000;
const FLOODS = 2;
// Upgrades in a row while a console's output goes on.
const UPGRADES = 3;

let stack;
let floodFile;

before(async () => {
  stack = await startAll();
  floodFile = makeFloodFile(stack.scratch);
});

after(() => stopAll(stack));

// A shell console of a test's own: each name opens its own shell.
const shell = (name) => ['jail', 'web-test', name, stack.shellGrant];

// Runs `body` with a page open on a console, then closes it; the page must raise no error.
async function withPage(query, body) {
  const page = await openConsole(stack, query);
  try {
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
}

// Runs `body` with `count` tabs on the shell console `name`, each at its prompt.
async function withTabs(name, count, body, pages = []) {
  if (pages.length === count) {
    return body(pages);
  }
  return withPage(shell(name), async (page) => {
    await waitForPrompt(page);
    await withTabs(name, count, body, [...pages, page]);
  });
}

it(
  'what is typed in the page reaches the shell, and its output shows in xterm',
  { timeout: TEST_MS },
  () =>
    withTabs('typing', 1, async ([page]) => {
      await runCommand(page, [page], 'echo typed-$((6 * 7))', 'typed-42');
      // A paste larger than the bridge takes in one message goes in pieces, all of it: head
      // takes exactly its bytes, and counts its lines. Not echoed: a pseudo-terminal drops
      // echoes that its output cannot take at once.
      const paste = `${'x'.repeat(99)}\n`.repeat(1000);
      await type(page, `stty -echo; echo ready; head -c ${paste.length} | wc -l; stty echo\n`);
      await waitFor(page, 'echo turned off', (seen) => seen.lines.includes('ready'));
      await page.evaluate((text) => window.consoleView.term.paste(text), paste);
      const pasted = await waitFor(page, 'the pasted lines counted', (seen) =>
        seen.lines.some((line) => line.trim() === '1000'),
      );
      assert.equal(pasted.joins, 1);
      if (process.env.SCREENSHOT) {
        await runCommand(
          page,
          [page],
          'ls /usr; echo hello from $(uname -s)',
          `hello from ${os.type()}`,
        );
        await page.screenshot({ path: path.resolve(process.env.SCREENSHOT) });
      }
    }),
);

it(
  'a second tab gets the scrollback and the same text, and sees what either types',
  { timeout: TEST_MS },
  () =>
    withTabs('shared', 1, async ([first]) => {
      await runCommand(first, [first], 'echo before-$((1 + 1))', 'before-2');
      await withPage(shell('shared'), async (second) => {
        const replayed = await waitForPrompt(second);
        assert.ok(replayed.lines.includes('before-2'), 'the scrollback reached the second tab');
        await runCommand(second, [first, second], 'echo second-$((2 + 2))', 'second-4');
        await runCommand(first, [first, second], 'echo first-$((3 + 3))', 'first-6');
        const [a, b] = [await waitForPrompt(first), await waitForPrompt(second)];
        assert.deepEqual(b.lines, a.lines);
      });
    }),
);

// The terminal's lines without their trailing blanks. After a rejoin they hold only what the
// console sent since: the page resets its terminal before the scrollback replays.
const trimmed = (seen) => seen.lines.map((line) => line.trimEnd());

it(
  'a console that has ended shows so at the next keystroke, and the page joins it afresh by itself',
  { timeout: TEST_MS },
  () =>
    withTabs('ending', 1, async ([page]) => {
      await type(page, 'exit\n');
      await waitFor(page, 'quiet', (seen) => seen.state === 'quiet');
      await type(page, 'x');
      const fresh = await waitForPrompt(page, 2);
      assert.deepEqual(trimmed(fresh), [PROMPT.trimEnd()]);
      await runCommand(page, [page], 'echo again-$((5 * 5))', 'again-25');
    }),
);

it(
  'after the broker restarts, the page joins its console again by itself, its text shown once',
  { timeout: TEST_MS },
  () =>
    withTabs('restart', 1, async ([page]) => {
      await runCommand(page, [page], 'echo before-$((4 * 4))', 'before-16');
      await stack.restartBroker();
      const rejoined = await waitForPrompt(page, 2);
      assert.deepEqual(trimmed(rejoined), [PROMPT.trimEnd()]);
      await runCommand(page, [page], 'echo after-$((8 * 8))', 'after-64');
      const command = `${PROMPT}echo after-$((8 * 8))`;
      const last = await waitForPrompt(page, 2);
      assert.deepEqual(trimmed(last), [command, 'after-64', PROMPT.trimEnd()]);
    }),
);

// The number of the last line `tick-N` among those seen, 0 before the first.
const lastTick = (seen) =>
  Number(seen.lines.findLast((line) => /^tick-\d+$/.test(line))?.slice('tick-'.length) ?? 0);
// The page left its console: it shows a disconnect, or has joined again since.
const cutOff = (seen) => seen.state !== 'connected' || seen.joins !== 1;

it(
  'across upgrades of the broker in place, the page stays joined and shows every line once',
  { timeout: TEST_MS },
  () =>
    withTabs('upgrade', 1, async ([page]) => {
      // Numbered lines until the stop file exists, bounded should the test fail before then.
      const stopFile = path.join(stack.scratch, 'ticks.stop');
      const loop =
        `i=0; while [ ! -e ${stopFile} ] && [ $i -lt 4000 ]; do ` +
        'i=$((i + 1)); echo tick-$i; sleep 0.01; done; echo ticks-done';
      await type(page, `${loop}\n`);
      let seen = await waitFor(page, 'the first lines', (s) => lastTick(s) > 0, { tail: 5 });
      for (let round = 1; round <= UPGRADES; round += 1) {
        const answer = await stack.upgradeBroker();
        assert.match(answer, /^ok \S+ consoles=[1-9]\d* viewers=[1-9]\d* closed=0$/);
        // The next upgrade waits for output that came after this one.
        const at = lastTick(seen);
        seen = await waitFor(page, `lines after upgrade ${round}`, (s) => lastTick(s) > at + 20, {
          failed: cutOff,
          tail: 5,
        });
      }
      fs.writeFileSync(stopFile, '');
      await waitFor(page, 'the end of the lines', (s) => s.lines.includes('ticks-done'), {
        failed: cutOff,
        tail: 5,
      });
      // Between the loop's echo and its end, nothing but every line from the first, in order.
      const lines = trimmed(await waitForPrompt(page));
      const ticks = lines.slice(lines.indexOf(`${PROMPT}${loop}`) + 1, lines.indexOf('ticks-done'));
      assert.deepEqual(ticks, ticks.map((_, i) => `tick-${i + 1}`));
      assert.ok(ticks.length >= lastTick(seen));
      // What is typed now reaches the shell once: one echo, one output.
      const command = 'echo after-$((9 * 9))';
      await runCommand(page, [page], command, 'after-81');
      const last = await waitForPrompt(page);
      assert.equal(last.joins, 1);
      assert.deepEqual(trimmed(last).slice(lines.length - 1), [
        `${PROMPT}${command}`,
        'after-81',
        PROMPT.trimEnd(),
      ]);
    }),
);

it(
  'a refused grant shows as refused, and "Join again" tries once more',
  { timeout: TEST_MS },
  async () => {
    const grants = {
      'no socket there': path.join(path.dirname(stack.shellGrant), 'missing.sock'),
      'outside the console folders': '/tmp/zelkovar-web.sock',
    };
    for (const [why, grant] of Object.entries(grants)) {
      await withPage(['jail', 'web-test', 'refused', grant], async (page) => {
        await waitFor(page, `refused (${why})`, (seen) => seen.state === 'refused');
        await page.click('#rejoin');
        const again = (seen) => seen.joins === 2 && seen.state === 'refused';
        await waitFor(page, `refused again (${why})`, again);
      });
    }
  },
);

it('noVNC on a framebuffer console reports its size and desktop name', { timeout: TEST_MS }, () =>
  withPage(['frame', 'web-test', 'desk', stack.frameGrant], async (page) => {
    const seen = await waitFor(page, 'connected', (s) => s.state === 'connected');
    assert.deepEqual(seen.screenSize, { width: DESKTOP.width, height: DESKTOP.height });
    assert.equal(seen.desktopName, DESKTOP.name);
  }),
);

// Every byte of a 100 MB cat reaches each tab, none is cut off, each page answers throughout
// (every look at it is answered) and the shell still takes a command afterwards; every time.
for (const tabs of [1, 2]) {
  it(
    `a 100 MB cat reaches ${tabs} tab(s) in full, ${FLOODS} times over`,
    { timeout: FLOODS * TEST_MS },
    (t) =>
      withTabs(`flood-${tabs}`, tabs, async (pages) => {
        for (let run = 1; run <= FLOODS; run += 1) {
          await t.test(`flood ${run}`, async () => {
            await flood(pages, floodFile, `flood-${run}-done`);
            await runCommand(pages.at(-1), pages, `echo after-$((${run} * 7))`, `after-${run * 7}`);
          });
        }
      }),
  );
}
