// How fast a 100 MB cat reaches xterm.js through the broker and the bridge, in one tab and in
// two tabs of the same console, and what CPU the broker, the bridge and the browser spend on
// it, and the longest a look at a page waited for its answer meanwhile. Prints figures, checks
// nothing beyond what the flood itself checks.
//
//   node test/bench.js [RUNS [TABS...]]     (ZC_BROKER=path picks the broker binary)
import fs from 'node:fs';
import { answers, flood, makeFloodFile, openConsole, startAll, stopAll, waitForPrompt } from './pages.js';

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

const stack = await startAll();
try {
  const floodFile = makeFloodFile(stack.scratch);
  const groups = {
    broker: stack.broker.pid,
    bridge: stack.bridge.pid,
    browser: stack.browser.process().pid,
  };
  console.log(`${runs} runs each of cat of ${floodFile.bytes / 1e6} MB; medians`);
  console.log('tabs  MB/s per tab  CPU % of a core: broker  bridge  browser  slowest answer ms');
  for (const tabs of tabCounts) {
    const pages = [];
    for (let i = 0; i < tabs; i += 1) {
      pages.push(await openConsole(stack, ['jail', 'bench', `flood-${tabs}`, stack.shellGrant]));
      await waitForPrompt(pages[i]);
    }
    const rates = [];
    answers.slowestMs = 0;
    const load = { broker: [], bridge: [], browser: [] };
    for (let run = 1; run <= runs; run += 1) {
      const cpuBefore = Object.fromEntries(Object.entries(groups).map(([k, g]) => [k, cpuSeconds(g)]));
      const started = performance.now();
      const seconds = await flood(pages, floodFile, `bench-${run}-done`);
      const wall = (performance.now() - started) / 1000;
      rates.push(floodFile.bytes / 1e6 / Math.max(...seconds));
      for (const [name, group] of Object.entries(groups)) {
        load[name].push((100 * (cpuSeconds(group) - cpuBefore[name])) / wall);
      }
    }
    const cpu = ['broker', 'bridge', 'browser'].map((name) => median(load[name]).toFixed(0).padStart(7));
    const slowest = answers.slowestMs.toFixed(0).padStart(19);
    console.log(`${String(tabs).padStart(4)}  ${median(rates).toFixed(1).padStart(11)}  ${' '.repeat(16)}${cpu.join(' ')}${slowest}`);
    await Promise.all(pages.map((page) => page.close()));
  }
} finally {
  await stopAll(stack);
}
