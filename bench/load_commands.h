// The sub-commands of the load tool. Each takes its options, runs within its time bound, prints
// "# ..." progress lines and one "result key=value ..." line, and returns the exit status.
#pragma once

#include "bench/load_support.h"

namespace zc::bench {

// A console server: streams the pattern, echoes, idles, or fills a scrollback.
int runConsole(Options& opts);
// Many viewers reading one stream to its end, or over a window; aggregate throughput.
int runViewers(Options& opts);
// Viewers with reading habits (bursts, pauses, slow, dead) on one console: who gets every
// byte, who is cut off, how long the first was held up.
int runPacing(Options& opts);
// One fast viewer, and a chain of viewers that join one by one and never read: the fast one's
// rate alone and during the chain, and how many of the others were cut off.
int runChain(Options& opts);
// Many viewers that join and then hold their connections until told.
int runIdle(Options& opts);
// One viewer timing single-byte round trips through an echoing console.
int runEcho(Options& opts);
// Repeated joins, each timed until it has received a whole scrollback.
int runJoin(Options& opts);

}  // namespace zc::bench
