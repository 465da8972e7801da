// What one image of the broker hands the next of its consoles, viewers and admissions: their
// descriptors, let go of, and the bytes it held for them in memory, taken while no loop runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zc::session {

// A connection whose admission line was under way, or read and not yet joined to its
// console, and the line as far as it was taken: whole, with its line feed, once it was read.
struct HeldAdmission {
  int fd = -1;
  std::string line;
};

struct HeldViewer {
  int fd = -1;
  std::uint64_t number = 0;
  // Every byte of output it was still owed, oldest first.
  std::string owed;
};

// A terminal console over a plain socket, or a framebuffer and the viewers past their
// handshake.
struct HeldConsole {
  std::string key;
  int fd = -1;
  bool framebuffer = false;
  // A terminal's: its scrollback, and its viewers' input read and not yet written, oldest
  // first, each read whole; behind an agent, what its frame stream carried (else empty).
  std::string scrollback;
  std::string input;
  std::string agent;
  // A framebuffer's: the ServerInit its server gave, which answers every viewer's handshake.
  std::string serverInit;
  std::vector<HeldViewer> viewers;
};

// Everything that crosses, and what did not: consoles and viewers closed as at a restart.
struct HeldBroker {
  std::vector<HeldConsole> consoles;
  std::vector<HeldAdmission> admissions;
  std::uint64_t closed = 0;
};

}  // namespace zc::session
