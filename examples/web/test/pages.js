// The browser side of the test and the benchmark: Debian's Chromium driven by puppeteer-core,
// pages of the example read back through the page's consoleView, and the flood.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { PROMPT, Stack } from '../stack.js';

const here = path.dirname(fileURLToPath(import.meta.url));
// The page must answer every look within this; a page that does not has hung.
const ANSWER_MS = 10000;
const POLL_MS = 200;
// Every program and page the tests start is started within this.
const STEP_MS = 30000;

const FLOOD_LINES = 1000000;
const FLOOD_LINE_BYTES = 100;

export function brokerBinary() {
  return process.env.ZC_BROKER ?? path.join(here, '..', '..', '..', 'build', 'zelkovar-console');
}

// The broker, the consoles, the bridge and a browser; all stopped by the stack.
export async function startAll() {
  const stack = await new Stack().start(brokerBinary());
  try {
    const browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      userDataDir: fs.mkdtempSync(path.join(stack.scratch, 'chromium-')),
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      timeout: STEP_MS,
      // The stack stops the browser's process group with the rest, on a signal too.
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
      // Wide enough that no line of the flood wraps.
      defaultViewport: { width: 1200, height: 700 },
    });
    stack.adopt(browser.process());
    stack.browser = browser;
    return stack;
  } catch (err) {
    await stack.stop();
    throw err;
  }
}

export async function stopAll(stack) {
  await stack?.browser?.close().catch(() => {});
  await stack?.stop();
}

// The longest any look at a page has waited for its answer, for the benchmark.
export const answers = { slowestMs: 0 };

// Rejects if the page has not answered within ANSWER_MS.
function answered(promise, what) {
  const asked = performance.now();
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(
      () => reject(new Error(`the page did not answer within ${ANSWER_MS} ms (${what})`)),
      ANSWER_MS,
    );
  });
  return Promise.race([promise, late]).finally(() => {
    clearTimeout(timer);
    answers.slowestMs = Math.max(answers.slowestMs, performance.now() - asked);
  });
}

export async function openConsole(stack, query) {
  const page = await stack.browser.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err));
  await page.goto(stack.consoleUrl(...query), { timeout: STEP_MS });
  return page;
}

// What the page shows of its console: its state, the bytes xterm has processed and the
// terminal's text (its last `tail` rows), wrapped rows joined into their lines; for a
// framebuffer, what noVNC said; and how many times it has joined.
function look(page, tail) {
  return answered(
    page.evaluate((tail) => {
      const { state, processed, joins, term, screenSize, desktopName } = window.consoleView;
      const lines = [];
      const buffer = term?.buffer.active;
      for (let i = Math.max(0, (buffer?.length ?? 0) - tail); buffer && i < buffer.length; i += 1) {
        const line = buffer.getLine(i);
        const text = line.translateToString(true);
        if (line.isWrapped) {
          lines[lines.length - 1] += text;
        } else {
          lines.push(text);
        }
      }
      while (lines.length > 0 && lines[lines.length - 1] === '') {
        lines.pop();
      }
      return { state, processed, joins, lines, screenSize, desktopName };
    }, tail),
    'consoleView',
  );
}

// Looks at the page until `done` holds, and returns that look; fails with the last look once
// `ms` have passed, or at once if `failed` holds. Every look must be answered.
export async function waitFor(
  page,
  what,
  done,
  { ms = STEP_MS, failed = () => false, tail = Infinity } = {},
) {
  const deadline = Date.now() + ms;
  for (;;) {
    const seen = await look(page, tail);
    if (done(seen)) {
      return seen;
    }
    if (failed(seen) || Date.now() > deadline) {
      const shown = { ...seen, lines: seen.lines.slice(-5) };
      throw new Error(`${what}: not seen; the page shows ${JSON.stringify(shown)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

const joined = (seen) => seen.state === 'connected' || seen.state === 'quiet';
const closed = (seen) => ['refused', 'unreachable', 'disconnected'].includes(seen.state);
const atPrompt = (seen) => seen.lines.at(-1)?.trimEnd() === PROMPT.trimEnd() && joined(seen);

// Waits for the prompt, shown once the page has joined at least `joins` times.
export function waitForPrompt(page, joins = 1) {
  return waitFor(page, 'the prompt', (seen) => seen.joins >= joins && atPrompt(seen), {
    failed: closed,
  });
}

export async function type(page, text) {
  await page.bringToFront();
  await page.keyboard.type(text);
}

// Types a command whose output differs from its text, and waits for that output in each page.
export async function runCommand(typist, pages, command, output) {
  await type(typist, `${command}\n`);
  for (const page of pages) {
    await waitFor(page, `"${output}"`, (seen) => seen.lines.includes(output) && atPrompt(seen));
  }
}

// A file of FLOOD_LINES numbered lines of FLOOD_LINE_BYTES each.
export function makeFloodFile(dir) {
  const body = Buffer.alloc(FLOOD_LINES * FLOOD_LINE_BYTES, '.');
  for (let i = 0; i < FLOOD_LINES; i += 1) {
    const end = (i + 1) * FLOOD_LINE_BYTES;
    body.write(String(i).padStart(10, '0'), end - FLOOD_LINE_BYTES);
    body[end - 1] = 0x0a;
  }
  const file = path.join(dir, 'flood.txt');
  fs.writeFileSync(file, body);
  return { file, bytes: body.length, lastLine: body.subarray(-FLOOD_LINE_BYTES, -1).toString() };
}

// `cat` of the flood file, typed into the first page, with every page at its prompt. Waits
// until each page has processed exactly what the shell wrote: the command's echo, the file
// (the terminal turns each line feed into CR LF), the end marker and the next prompt. Fails as
// soon as a page leaves the connected state. Returns the seconds each page took.
export async function flood(pages, { file, bytes, lastLine }, marker) {
  const before = [];
  for (const page of pages) {
    before.push((await waitForPrompt(page)).processed);
  }
  const command = `cat ${file}; echo ${marker}`;
  const shellBytes =
    Buffer.byteLength(command) + 2 + bytes + FLOOD_LINES + marker.length + 2 + PROMPT.length;
  const started = performance.now();
  await type(pages[0], `${command}\n`);
  return Promise.all(
    pages.map(async (page, i) => {
      const target = before[i] + shellBytes;
      const seen = await waitFor(
        page,
        `${shellBytes} bytes after the flood`,
        (s) => s.processed >= target,
        {
          ms: 5 * STEP_MS,
          failed: (s) => !joined(s),
          tail: 50,
        },
      );
      const seconds = (performance.now() - started) / 1000;
      if (
        seen.processed !== target ||
        seen.lines.at(-3) !== lastLine ||
        seen.lines.at(-2) !== marker
      ) {
        const shown = JSON.stringify({ ...seen, lines: seen.lines.slice(-3) });
        const count = seen.processed - before[i];
        throw new Error(`page ${i + 1}: processed ${count} of ${shellBytes}: ${shown}`);
      }
      return seconds;
    }),
  );
}
