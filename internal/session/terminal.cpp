// Terminal consoles: one console connection fanned out to every viewer, with a scrollback.
#include <array>
#include <utility>

#include "internal/session/service.h"

namespace zc::session {

namespace {
constexpr std::size_t kReadBytes = 4096;
}  // namespace

asio::awaitable<std::error_code> Service::joinTerminal(net::StopContextPtr ctx, std::string scope,
                                                       std::string kind, std::string name,
                                                       std::string grant, net::ConnectionPtr conn) {
  if (scope.empty() || name.empty() || grant.empty() || !conn || !dial_) {
    co_return make_error_code(Errc::not_a_terminal);
  }
  auto key = resourceKey(kind, scope, name);
  auto att = co_await awaitOpening(key);
  if (att && !att->terminal) {
    co_return make_error_code(Errc::not_a_terminal);
  }
  const bool opened = !att;
  if (opened) {
    GateHold opening(*this, key);
    auto dialed = co_await dial_(ctx, std::move(grant));
    if (!dialed) {
      co_return make_error_code(Errc::console_not_open);
    }
    att = std::make_shared<Attachment>(ex_, std::move(dialed).value(), true,
                                       std::vector<std::byte>{});
    byKey_.emplace(key, att);
  }
  // From the registration above (or the lookup) to the scrollback copy nothing suspends, so
  // the viewer sees every byte of output exactly once: in its copy or in its queue.
  auto viewer = std::make_shared<Viewer>(conn, true, ex_);
  const auto number = registerViewer(*att, viewer);
  auto scrollback = att->scroll.copy();
  // A task starts running at once, up to its first wait, and a console read can complete
  // without one; so the reader starts only now that its first viewer is in the table, where
  // that read's bytes, or the console's end, will reach it.
  if (opened) {
    start(&Service::readTerminal, key, att);
  }
  start(&Service::pumpTerminal, std::move(viewer), std::move(scrollback));
  start(&Service::readTerminalInput, std::move(key), number, std::move(att), std::move(conn));
  co_return std::error_code{};
}

asio::awaitable<void> Service::readTerminal(std::string key, AttachmentPtr att) {
  std::array<std::byte, kReadBytes> buf;
  for (;;) {
    // Every read goes through the event loop: reading on at once is faster alone, but lets a
    // flood crowd out the other consoles' keystrokes and outrun its own viewers.
    auto [n, ec] = co_await att->conn->Read(asio::buffer(buf));
    if (n > 0) {
      deliverTerminal(key, att, std::span(buf.data(), n));
    }
    if (ec) {
      break;
    }
  }
  dropTerminal(key, att);
}

void Service::deliverTerminal(const std::string& key, const AttachmentPtr& att,
                              std::span<const std::byte> bytes) {
  // Bytes of a reader whose attachment has been replaced belong to nobody now.
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second != att) {
    return;
  }
  const Chunk chunk(bytes);
  att->scroll.append(bytes);
  std::vector<std::pair<std::uint64_t, ViewerPtr>> behind;
  for (const auto& [number, viewer] : att->viewers) {
    if (!viewer->enqueue(chunk)) {
      behind.emplace_back(number, viewer);
    }
  }
  for (const auto& [number, viewer] : behind) {
    cutOff(key, number, viewer);
  }
}

void Service::cutOff(const std::string& key, std::uint64_t number, const ViewerPtr& viewer) {
  viewer->drop();
  detach(key, number);
  // Closing is the one signal an admin site gets that it must join again.
  viewer->conn()->Close();
}

void Service::dropTerminal(const std::string& key, const AttachmentPtr& att) {
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second != att) {
    return;
  }
  byKey_.erase(it);
  auto viewers = std::exchange(att->viewers, {});
  att->closeConn();
  for (const auto& [number, viewer] : viewers) {
    viewer->close();
  }
}

asio::awaitable<void> Service::pumpTerminal(ViewerPtr viewer, std::vector<std::byte> scrollback) {
  const auto& conn = viewer->conn();
  if (!scrollback.empty()) {
    auto [n, ec] = co_await conn->Write(asio::buffer(scrollback));
    if (ec) {
      co_return;
    }
    scrollback = {};
  }
  std::vector<asio::const_buffer> gathered;
  for (;;) {
    auto chunks = co_await viewer->take();
    if (chunks.empty()) {
      co_return;
    }
    // Everything one take returned leaves in one gathered write, in order.
    gathered.clear();
    for (const auto& chunk : chunks) {
      gathered.push_back(chunk.buffer());
    }
    auto [n, ec] = co_await conn->WriteV(gathered);
    if (ec) {
      co_return;
    }
  }
}

asio::awaitable<void> Service::readTerminalInput(std::string key, std::uint64_t number,
                                                 AttachmentPtr att, net::ConnectionPtr conn) {
  for (;;) {
    // Viewers are mostly idle: the read buffer is taken only once input is there.
    const auto in = co_await conn->ReadWhenThere(kReadBytes);
    if (in.got.n > 0 && co_await att->writeToConsole(std::span(in.bytes.get(), in.got.n))) {
      break;
    }
    if (in.got.ec) {
      break;
    }
  }
  detach(key, number);
}

}  // namespace zc::session
