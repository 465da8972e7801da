// How fast a 100 MB cat reaches xterm.js through the broker and the bridge, in one tab and in
// two tabs of the same console, and what CPU the broker, the bridge and the browser spend on
// it, and the longest a look at a page waited for its answer meanwhile. Prints figures, checks
// nothing beyond what the flood itself checks.
//
//   node test/bench.js [RUNS [TABS...]]     (ZC_BROKER=path picks the broker binary)
import fs from 'node:fs';
import {
  answers,
  flood,
  makeFloodFile,
  openConsole,
  startAll,
  stopAll,
  waitForPrompt,
} from './pages.js';

const runs = Number(process.argv[2] ?? 3);
const tabCounts = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [1, 2];
const TICKS_PER_SECOND = 100;

// CPU seconds of every process in a process group, from /proc.
function cpuSeconds(group) {
  let ticks = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // After the command's name in parentheses: state, ppid, pgrp, ... utime (14th), stime.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === group) {
      ticks += Number(fields[11]) + Number(fields[12]);
    }
  }
  return ticks / TICKS_PER_SECOND;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const HEADINGS = [
  'tabs',
  'MB/s per tab',
  'CPU %: broker',
  'bridge',
  'browser',
  'slowest answer ms',
];
const row = (cells) => cells.map((cell, i) => String(cell).padStart(HEADINGS[i].length)).join('  ');

const stack = await startAll();
try {
  const floodFile = makeFloodFile(stack.scratch);
  // Each is the leader of its process group; the browser's group holds all its processes.
  const groups = {
    broker: stack.broker.pid,
    bridge: stack.bridge.pid,
    browser: stack.browser.process().pid,
  };
  console.log(`cat of ${floodFile.bytes / 1e6} MB, ${runs} runs each, medians; CPU in % of a core`);
  console.log(row(HEADINGS));
  for (const tabs of tabCounts) {
    const pages = [];
    for (let i = 0; i < tabs; i += 1) {
      pages.push(await openConsole(stack, ['jail', 'bench', `flood-${tabs}`, stack.shellGrant]));
      await waitForPrompt(pages[i]);
    }
    const rates = [];
    const load = { broker: [], bridge: [], browser: [] };
    answers.slowestMs = 0;
    for (let run = 1; run <= runs; run += 1) {
      const before = Object.fromEntries(Object.entries(groups).map(([k, g]) => [k, cpuSeconds(g)]));
      const started = performance.now();
      const seconds = await flood(pages, floodFile, `bench-${run}-done`);
      const wall = (performance.now() - started) / 1000;
      rates.push(floodFile.bytes / 1e6 / Math.max(...seconds));
      for (const [name, group] of Object.entries(groups)) {
        load[name].push((100 * (cpuSeconds(group) - before[name])) / wall);
      }
    }
    const cpu = Object.values(load).map((values) => median(values).toFixed(0));
    console.log(row([tabs, median(rates).toFixed(1), ...cpu, answers.slowestMs.toFixed(0)]));
    await Promise.all(pages.map((page) => page.close()));
  }
} finally {
  await stopAll(stack);
}
