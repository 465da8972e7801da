/*
 * Turns a State into one self-describing byte string and back. encode gathers typed,
 * length-prefixed records with Writer and puts a header over them; decode checks that header step
 * by step, then walks the records with Reader and fills a State. The two sides agree only through
 * the order and width of their fields, so each put has to be matched by a get of the same size in
 * the same place. descriptors lists what the exec has to carry along with the bytes.
 */
#include "internal/upgrade/state.h"

#include <algorithm>
#include <concepts>
#include <optional>

namespace zc::upgrade {
namespace {

// The length 23 counts the newline but not the literal's closing null; with the 20 bytes of
// numbers after it, the header takes 43.
constexpr std::string_view kMagic{"zelkovar-console state\n", 23};
// Magic, format (4), payload length (8), payload checksum (8).
constexpr std::size_t kHeaderBytes = kMagic.size() + 4 + 8 + 8;

// These numbers are written into the state and read by another image, so an existing one must keep
// its meaning and a new record needs a new number.
enum class Record : std::uint16_t {
  listener = 1,
  control = 2,
  request = 3,
  counters = 4,
  admission = 5,
  binary = 6,
  console = 7,
  framebuffer = 8,
};

// The messages also travel: takeInheritedState passes the text to the image it goes back to as the
// reason.
class StateCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "state"; }

  std::string message(int ev) const override {
    switch (static_cast<StateErrc>(ev)) {
    case StateErrc::not_a_state:
      return "not a state";
    case StateErrc::unknown_format:
      return "unknown state format";
    case StateErrc::truncated:
      return "state truncated";
    case StateErrc::bad_checksum:
      return "state checksum mismatch";
    case StateErrc::bad_record:
      return "malformed state record";
    }
    return "unknown error";
  }
};

// FNV-1a: enough to tell a state that was cut or overwritten from the one written.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast to unsigned char, a byte above 0x7f could be sign-extended and change the
    // upper bits of the hash. The product wraps at 64 bits, as the hash expects.
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  return hash;
}

// Integers little-endian, whatever the host; strings as a 32-bit length and the bytes.
class Writer {
 public:
  // The type of the argument sets how many bytes are written, which is why callers cast to a fixed
  // width. A std::uint16_t of 258 becomes 02 01, and a std::int32_t of -1 becomes four ff bytes.
  template <std::integral T> void put(T value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  }
  void put(std::string_view text) {
    put(static_cast<std::uint32_t>(text.size()));
    out_.append(text);
  }
  // A record: its type and length, then what `fill` writes.
  template <class Fill> void record(Record type, Fill fill) {
    // Built apart, because the length goes before the bytes. A binary record for the path "/a" has
    // a body of 6 bytes (a length of 4 bytes and 2 of text), so with its type and its own length
    // it takes 12.
    Writer body;
    fill(body);
    put(static_cast<std::uint16_t>(type));
    put(std::string_view(body.out_));
  }
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

// Takes values off the front of a view and yields nothing when too few bytes are left. It copies
// no bytes: what text() returns points into the input, which must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  template <std::integral T> std::optional<T> get() {
    if (in_.size() < sizeof(T)) {
      return std::nullopt;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // The cast keeps a byte above 0x7f from spreading ones into the higher bytes; 2c 01 read as
      // 16 bits gives 300.
      v |= std::uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
    }
    in_.remove_prefix(sizeof(T));
    return static_cast<T>(v);
  }
  std::optional<std::string_view> text() {
    const auto size = get<std::uint32_t>();
    // Checked first because substr would quietly return a shorter text when the length claims more
    // than is left.
    if (!size || in_.size() < *size) {
      return std::nullopt;
    }
    const auto out = in_.substr(0, *size);
    in_.remove_prefix(*size);
    return out;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

void putHeld(Writer& w, const net::HeldListener& held) {
  w.put(static_cast<std::int32_t>(held.socket));
  w.put(static_cast<std::int32_t>(held.lock));
}

bool getHeld(Reader& r, net::HeldListener& held) {
  const auto socket = r.get<std::int32_t>();
  const auto lock = r.get<std::int32_t>();
  if (!socket || !lock) {
    return false;
  }
  held = {*socket, *lock};
  return true;
}

// A console: key, descriptor, then a terminal's scrollback, input and agent stream or a
// framebuffer's ServerInit, then its viewers, each a descriptor, a number and (a terminal's) what
// it is owed.
void putConsole(Writer& w, const session::HeldConsole& console) {
  w.put(console.key);
  w.put(static_cast<std::int32_t>(console.fd));
  if (console.framebuffer) {
    w.put(console.serverInit);
  } else {
    w.put(console.scrollback);
    w.put(console.input);
    w.put(console.agent);
  }
  w.put(static_cast<std::uint32_t>(console.viewers.size()));
  for (const auto& viewer : console.viewers) {
    w.put(static_cast<std::int32_t>(viewer.fd));
    w.put(viewer.number);
    if (!console.framebuffer) {
      w.put(viewer.owed);
    }
  }
}

// Reads the fields in the order putConsole writes them. The record type, not a field in the body,
// tells which of the two layouts follows.
bool readConsole(Reader& r, bool framebuffer, session::HeldBroker& held) {
  // A framebuffer has neither input nor bytes owed.
  const auto terminalText = [&]() {
    // Takes no bytes from the reader for a framebuffer, matching the fields putConsole leaves out.
    return framebuffer ? std::optional<std::string_view>("") : r.text();
  };
  const auto key = r.text();
  const auto fd = r.get<std::int32_t>();
  const auto first = r.text();
  const auto input = terminalText();
  const auto agent = terminalText();
  const auto viewers = r.get<std::uint32_t>();
  // One check serves for all six reads: after a failed one the later ones may return values from
  // the wrong place, but none is used.
  if (!key || !fd || !first || !input || !agent || !viewers) {
    return false;
  }
  session::HeldConsole console;
  console.key = std::string(*key);
  console.fd = *fd;
  console.framebuffer = framebuffer;
  (framebuffer ? console.serverInit : console.scrollback) = std::string(*first);
  console.input = std::string(*input);
  console.agent = std::string(*agent);
  // The count comes from the input and nothing is reserved for it, so one that is too large just
  // fails at the first viewer that is not there.
  for (std::uint32_t i = 0; i < *viewers; ++i) {
    const auto viewerFd = r.get<std::int32_t>();
    const auto number = r.get<std::uint64_t>();
    const auto owed = terminalText();
    if (!viewerFd || !number || !owed) {
      return false;
    }
    console.viewers.push_back({*viewerFd, *number, std::string(*owed)});
  }
  // Bytes left over mean the count or the layout does not fit, so the console is refused; the
  // other record types do not check for a remainder.
  if (!r.done()) {
    return false;
  }
  held.consoles.push_back(std::move(console));
  return true;
}

// Reads one record's body into `state`; false when it is malformed. A type it does not know
// is a newer image's, and left out.
bool readRecord(Record type, Reader body, State& state) {
  // `body` covers this record alone, so bytes a case leaves unread do not shift the record after
  // it.
  switch (type) {
  case Record::listener:
  case Record::control: {
    net::HeldListener held;
    const bool ok = getHeld(body, held);
    const auto text = body.text();
    if (!ok || !text) {
      return false;
    }
    (type == Record::listener ? state.listener : state.control) = held;
    (type == Record::listener ? state.address : state.controlPath) = std::string(*text);
    return true;
  }
  case Record::request: {
    const auto fd = body.get<std::int32_t>();
    const auto closed = body.get<std::uint64_t>();
    if (!fd || !closed) {
      return false;
    }
    state.request = *fd;
    state.held.closed = *closed;
    return true;
  }
  case Record::admission: {
    const auto fd = body.get<std::int32_t>();
    const auto line = body.text();
    if (!fd || !line) {
      return false;
    }
    state.held.admissions.push_back({*fd, std::string(*line)});
    return true;
  }
  case Record::binary: {
    const auto path = body.text();
    if (!path) {
      return false;
    }
    state.binary = std::string(*path);
    return true;
  }
  case Record::console:
  case Record::framebuffer:
    return readConsole(body, type == Record::framebuffer, state.held);
  case Record::counters: {
    const auto last = body.get<std::uint64_t>();
    if (!last) {
      return false;
    }
    state.lastViewer = *last;
    return true;
  }
  }
  return true;
}

}  // namespace

const std::error_category& stateCategory() noexcept {
  // One instance for the whole process, since error categories are compared by address.
  static const StateCategory category;
  return category;
}

std::string encode(const State& state) {
  Writer payload;
  payload.record(Record::listener, [&](Writer& w) {
    putHeld(w, state.listener);
    w.put(state.address);
  });
  if (state.control.socket >= 0) {
    payload.record(Record::control, [&](Writer& w) {
      putHeld(w, state.control);
      w.put(state.controlPath);
    });
  }
  // The count of closed consoles crosses only together with a request; without one it is not
  // written.
  if (state.request >= 0) {
    payload.record(Record::request, [&](Writer& w) {
      w.put(static_cast<std::int32_t>(state.request));
      w.put(state.held.closed);
    });
  }
  payload.record(Record::counters, [&](Writer& w) { w.put(state.lastViewer); });
  payload.record(Record::binary, [&](Writer& w) { w.put(state.binary); });
  for (const auto& console : state.held.consoles) {
    payload.record(console.framebuffer ? Record::framebuffer : Record::console,
                   [&](Writer& w) { putConsole(w, console); });
  }
  for (const auto& admission : state.held.admissions) {
    payload.record(Record::admission, [&](Writer& w) {
      w.put(static_cast<std::int32_t>(admission.fd));
      w.put(admission.line);
    });
  }
  const auto body = std::move(payload).take();

  // Comes after the payload is finished, since it holds the payload's length and checksum. The
  // checksum does not cover the header itself, and the three widths must add up to the 20 bytes
  // kHeaderBytes allows for.
  Writer header;
  header.put(static_cast<std::uint32_t>(kStateFormat));
  header.put(static_cast<std::uint64_t>(body.size()));
  header.put(checksum(body));
  return std::string(kMagic) + std::move(header).take() + body;
}

Result<State> decode(std::string_view bytes) {
  // Input shorter than the magic ends here too, as not a state; truncated is for input that has
  // the magic but not the rest.
  if (!bytes.starts_with(kMagic)) {
    return StateErrc::not_a_state;
  }
  if (bytes.size() < kHeaderBytes) {
    return StateErrc::truncated;
  }
  // The size check above guarantees these 20 bytes, so the three values can be used without
  // testing them.
  Reader header(bytes.substr(kMagic.size(), kHeaderBytes - kMagic.size()));
  const auto format = header.get<std::uint32_t>();
  const auto length = header.get<std::uint64_t>();
  const auto sum = header.get<std::uint64_t>();
  // Comes before the length and checksum, so that a state in another format is reported as that
  // and not as damage.
  if (std::find(kReadableFormats.begin(), kReadableFormats.end(), *format) ==
      kReadableFormats.end()) {
    return StateErrc::unknown_format;
  }
  const auto body = bytes.substr(kHeaderBytes);
  if (body.size() != *length) {
    // With a length of 100, a body of 90 is truncated and one of 110 is a bad record.
    return body.size() < *length ? StateErrc::truncated : StateErrc::bad_record;
  }
  if (checksum(body) != *sum) {
    return StateErrc::bad_checksum;
  }
  State state;
  bool listener = false;
  Reader records(body);
  while (!records.done()) {
    const auto type = records.get<std::uint16_t>();
    const auto record = records.text();
    // The tests run left to right, so neither value is used unless it was read. A record takes at
    // least 6 bytes, so the loop comes to an end.
    if (!type || !record || !readRecord(static_cast<Record>(*type), Reader(*record), state)) {
      return StateErrc::bad_record;
    }
    listener = listener || static_cast<Record>(*type) == Record::listener;
  }
  // A state without its listener hands over nothing to serve on.
  if (!listener) {
    return StateErrc::bad_record;
  }
  return state;
}

// executeWith uses this list to choose what crosses the exec and takeInheritedState to choose what
// stays open, so a descriptor added to State has to be added here or it is closed on the way.
std::vector<int> descriptors(const State& state) {
  std::vector<int> fds;
  for (const int fd : {state.listener.socket, state.listener.lock, state.control.socket,
                       state.control.lock, state.request}) {
    // A negative number here means there is none, as with a broker that has no control socket;
    // those of consoles, viewers and admissions are listed as they are.
    if (fd >= 0) {
      fds.push_back(fd);
    }
  }
  for (const auto& console : state.held.consoles) {
    fds.push_back(console.fd);
    for (const auto& viewer : console.viewers) {
      fds.push_back(viewer.fd);
    }
  }
  for (const auto& admission : state.held.admissions) {
    fds.push_back(admission.fd);
  }
  return fds;
}

}  // namespace zc::upgrade
