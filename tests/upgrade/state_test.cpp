/*
 * Checks that a broker's state written by encode comes back whole from decode, and that damaged or
 * malformed bytes are refused with a fitting error. sample() builds one rich state that feeds both
 * the round trip and the damage cases. withHeader() puts a right header over a payload, so that
 * hand-made records get past the length and checksum tests and are judged themselves. The last
 * test covers the text by which a binary says which formats it reads. The descriptors here are
 * plain numbers; none is opened.
 */
#include "internal/upgrade/state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/upgrade/probe.h"

namespace zc::upgrade {
namespace {

// Each descriptor has a number of its own, so two fields swapped in the encoding cannot go unseen.
State sample() {
  State state;
  state.listener = {5, 6};
  // The blank in the path would break an encoding that splits on spaces.
  state.address = "/var/run/zelkovar_console/admin sock";
  state.control = {7, 8};
  state.controlPath = "/var/run/zelkovar_console/control.sock";
  state.request = 9;
  state.held.closed = 12;
  // Too large for 32 bits, so a narrower field would lose it; the viewer number 1 << 33 below does
  // the same for its field.
  state.lastViewer = 1ULL << 40;
  state.held.admissions = {{10, "terminal s n /var/run/zel"}, {11, ""}};
  // Bytes of every value, zero and line feeds included, and a console with no viewer left.
  std::string every(256, '\0');
  for (std::size_t i = 0; i < every.size(); ++i) {
    every[i] = static_cast<char>(i);
  }
  session::HeldConsole terminal;
  // The length is given because the text holds zero bytes; without it the string would stop after
  // "terminal". The 12 is 8 letters, two zeros, "s" and "n".
  terminal.key = std::string("terminal\0s\0n", 12);
  terminal.fd = 20;
  terminal.scrollback = every;
  terminal.input = "ls\n";
  terminal.agent = std::string("\0\1agent", 7);
  terminal.viewers = {{21, 3, every}, {22, 1ULL << 33, ""}};
  session::HeldConsole quiet;
  // Only the key and descriptor are set, so the round trip also covers fields left at their
  // defaults.
  quiet.key = "jail";
  quiet.fd = 23;
  session::HeldConsole frame;
  frame.key = "frame";
  frame.fd = 24;
  frame.framebuffer = true;
  frame.serverInit = every;
  frame.viewers = {{25, 4, ""}};
  state.held.consoles = {terminal, quiet, frame};
  state.binary = "/usr/local/sbin/zelkovar-console";
  return state;
}

TEST(StateTest, ReadsBackWhatWasWrittenAndNamesEveryDescriptor) {
  const auto decoded = decode(encode(sample()));
  ASSERT_TRUE(decoded) << decoded.error().message();
  const auto& state = decoded.value();
  EXPECT_EQ(state.listener.socket, 5);
  EXPECT_EQ(state.listener.lock, 6);
  EXPECT_EQ(state.address, sample().address);
  EXPECT_EQ(state.control.socket, 7);
  EXPECT_EQ(state.control.lock, 8);
  EXPECT_EQ(state.controlPath, sample().controlPath);
  EXPECT_EQ(state.request, 9);
  EXPECT_EQ(state.held.closed, 12U);
  EXPECT_EQ(state.lastViewer, 1ULL << 40);
  EXPECT_EQ(state.binary, sample().binary);
  ASSERT_EQ(state.held.admissions.size(), 2U);
  EXPECT_EQ(state.held.admissions[0].fd, 10);
  EXPECT_EQ(state.held.admissions[0].line, "terminal s n /var/run/zel");
  EXPECT_EQ(state.held.admissions[1].fd, 11);
  EXPECT_EQ(state.held.admissions[1].line, "");
  ASSERT_EQ(state.held.consoles.size(), 3U);
  const auto& console = state.held.consoles[0];
  EXPECT_EQ(console.key, std::string("terminal\0s\0n", 12));
  EXPECT_EQ(console.fd, 20);
  EXPECT_EQ(console.scrollback, sample().held.consoles[0].scrollback);
  EXPECT_EQ(console.input, "ls\n");
  EXPECT_EQ(console.agent, std::string("\0\1agent", 7));
  ASSERT_EQ(console.viewers.size(), 2U);
  EXPECT_EQ(console.viewers[0].fd, 21);
  EXPECT_EQ(console.viewers[0].number, 3U);
  EXPECT_EQ(console.viewers[0].owed, console.scrollback);
  EXPECT_EQ(console.viewers[1].number, 1ULL << 33);
  EXPECT_EQ(console.viewers[1].owed, "");
  EXPECT_FALSE(console.framebuffer);
  EXPECT_TRUE(state.held.consoles[1].viewers.empty());
  const auto& frame = state.held.consoles[2];
  EXPECT_TRUE(frame.framebuffer);
  EXPECT_EQ(frame.serverInit, console.scrollback);
  ASSERT_EQ(frame.viewers.size(), 1U);
  EXPECT_EQ(frame.viewers[0].fd, 25);
  EXPECT_EQ(frame.viewers[0].number, 4U);
  // The order is fixed: listener, control, request, then each console followed by its own viewers,
  // and the admissions last, though 10 and 11 are lower numbers.
  EXPECT_EQ(descriptors(state), (std::vector<int>{5, 6, 7, 8, 9, 20, 21, 22, 23, 24, 25, 10, 11}));

  // A TCP listener has no lock, and a start of the broker's own no control or request.
  State bare;
  // A missing descriptor is -1. It must survive the round trip as -1 and be left out of
  // descriptors(), which here leaves just the 3.
  bare.listener = {3, -1};
  bare.address = "127.0.0.1:9752";
  const auto read = decode(encode(bare));
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().control.socket, -1);
  EXPECT_EQ(read.value().request, -1);
  EXPECT_EQ(descriptors(read.value()), std::vector<int>{3});
}

TEST(StateTest, RefusesWhatWasCutChangedOrWrittenInAnotherFormat) {
  const auto good = encode(sample());
  // The header: 23 bytes of magic, then the format, the payload's length and its checksum.
  constexpr std::size_t kFormatAt = 23;
  // 23 + 4 + 8 + 8 puts the first payload byte at 43.
  constexpr std::size_t kPayloadAt = kFormatAt + 4 + 8 + 8;
  struct Case {
    const char* name;
    std::string bytes;
    StateErrc want;
  };
  // Works on a copy, so each case differs from the good bytes in a single bit.
  auto flipped = [&](std::size_t at) {
    auto bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // The header cut keeps 29 bytes: the magic, the format and two bytes of the length. The format
  // is stored low byte first, so flipping the lowest bit of its second byte changes it by 256. The
  // changed payload byte leaves the header as it was, so the checksum has to catch it. A byte too
  // many is a bad record, not a bad checksum.
  const std::vector<Case> cases = {
      {"empty", "", StateErrc::not_a_state},
      {"another file", "#!/bin/sh\n", StateErrc::not_a_state},
      {"header cut", good.substr(0, kFormatAt + 6), StateErrc::truncated},
      {"payload cut", good.substr(0, good.size() - 1), StateErrc::truncated},
      {"bytes after", good + "x", StateErrc::bad_record},
      {"a later format", flipped(kFormatAt + 1), StateErrc::unknown_format},
      {"a byte changed", flipped(kPayloadAt + 9), StateErrc::bad_checksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), make_error_code(c.want));
  }
}

// Builds a state by hand: the header over `payload`, with a right checksum.
std::string withHeader(const std::string& payload) {
  // 64-bit FNV-1a: xor the byte in, then multiply, wrapping at 64 bits. The cast matters where
  // char is signed: a byte from 0x80 up would otherwise be widened with ones and spoil the upper
  // bits.
  const auto sum = [&] {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : payload) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    return hash;
  }();
  std::string out(std::string_view("zelkovar-console state\n", 23));
  // Writes the lowest byte first: 300 in 4 bytes becomes 2C 01 00 00.
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  };
  put(kStateFormat, 4);
  put(payload.size(), 8);
  put(sum, 8);
  return out + payload;
}

TEST(StateTest, SkipsARecordItDoesNotKnowAndRefusesOneThatIsMalformed) {
  const auto good = encode(sample());
  const auto payload = good.substr(23 + 4 + 8 + 8);
  // A newer image's record, of type 99 with three bytes, ahead of the rest.
  const std::string unknown("\x63\x00\x03\x00\x00\x00"
                            "abc",
                            9);
  // A record starts with a two-byte type and a four-byte length, so decode can step over the 6 + 3
  // bytes without knowing the type. The literal is split before "abc" because those letters would
  // be read as more hex digits of the last escape.
  const auto skipped = decode(withHeader(unknown + payload));
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped.value().address, sample().address);

  // A listener record too short for its descriptors; a record longer than what is left; and no
  // listener at all.
  const std::string shortListener("\x01\x00\x02\x00\x00\x00"
                                  "ab",
                                  8);
  // Announces 255 bytes of content and has none.
  const std::string overlong("\x04\x00\xff\x00\x00\x00", 6);
  // Well formed by itself: type 4, length 8 and eight bytes of content, 14 in all. What makes it
  // bad is the listener that is not there.
  const std::string countersOnly("\x04\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 14);
  for (const auto& bad : {shortListener, overlong, countersOnly}) {
    const auto decoded = decode(withHeader(bad));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), make_error_code(StateErrc::bad_record));
  }
}

TEST(ProbeTest, ABinaryIsTakenOnlyWhenItsAnswerNamesThisFormat) {
  EXPECT_EQ(probeAnswer(), "formats 2 1\n");
  struct Case {
    const char* answer;
    bool taken;
  };
  // The number must match as a whole word, so 22 is not 2, and its place in the list does not
  // matter. The leading word and the closing line feed are both required, while a second blank is
  // accepted.
  const std::vector<Case> cases = {
      {"formats 2\n", true},   {"formats 3 2\n", true},
      {"formats 2 1\n", true}, {"formats 1\n", false},
      {"formats 22\n", false}, {"formats 2", false},
      {"formats\n", false},    {"", false},
      {"2\n", false},          {"formats  2\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(readsOurFormat(c.answer), c.taken);
  }
}

}  // namespace
}  // namespace zc::upgrade
