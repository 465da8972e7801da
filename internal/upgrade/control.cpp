#include "internal/upgrade/control.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include <asio/this_coro.hpp>

#include "internal/base/version.h"
#include "internal/net/buffered_reader.h"
#include "internal/net/io.h"
#include "internal/net/platform.h"
#include "internal/net/task.h"
#include "internal/upgrade/probe.h"
#include "internal/upgrade/upgrade_error.h"

namespace zc::upgrade {
namespace {

// Longer than any request line this broker or a newer one would take.
constexpr std::size_t kLineBytes = 64;

struct Control {
  std::string binary;
  BeginSwitch begin;
  bool busy = false;
};

// Root, or the user this broker runs as.
std::error_code checkPeer(const net::ReleasedSocket& socket) {
  const auto user = net::platform::peerUser(socket.fd());
  if (!user) {
    return user.error();
  }
  return user.value() == 0 || user.value() == ::geteuid()
             ? std::error_code{}
             : std::error_code(UpgradeErrc::not_permitted);
}

// What `line` asks for: nothing wrong with it, or why it is refused.
std::error_code checkRequest(std::string_view line) {
  if (line == kUpgradeRequest) {
    return {};
  }
  return line.starts_with("upgrade ") ? UpgradeErrc::unknown_protocol
                                      : UpgradeErrc::unknown_request;
}

asio::awaitable<void> answer(net::Connection& conn, std::string line) {
  conn.setWriteDeadline(net::Clock::now() + kControlLineLimit);
  co_await net::writeAll(conn, asio::buffer(line));
  conn.close();
}

asio::awaitable<void> serveOne(std::shared_ptr<Control> control, net::ConnectionPtr conn) {
  const auto ex = co_await asio::this_coro::executor;
  // The peer's credentials are the socket's: it is let go of to be asked, and taken back.
  auto released = conn->release();
  if (!released) {
    conn->close();
    co_return;
  }
  const auto notPermitted = checkPeer(released.value());
  auto adopted = std::move(released).value().adopt(ex);
  if (!adopted) {
    co_return;
  }
  conn = std::move(adopted).value();
  conn->setReadDeadline(net::Clock::now() + kControlLineLimit);
  net::BufferedReader reader(conn);
  auto line = co_await reader.readLine(kLineBytes);
  conn->setReadDeadline(net::kNoDeadline);
  if (!line) {
    conn->close();
    co_return;
  }
  auto request = std::move(line).value();
  request.pop_back();
  // Another user is told nothing more than that, once its line is read so that the answer
  // reaches it: the socket's mode already keeps others out.
  std::error_code refused = notPermitted ? notPermitted : checkRequest(request);
  if (!refused && control->busy) {
    refused = UpgradeErrc::busy;
  }
  if (refused) {
    co_await answer(*conn, refusedLine({}, refused));
    co_return;
  }
  control->busy = true;
  refused = co_await probe(control->binary);
  control->busy = false;
  if (refused) {
    co_await answer(*conn, refusedLine("probe", refused));
    co_return;
  }
  auto handed = conn->release();
  if (!handed) {
    co_await answer(*conn, failedLine("switch", handed.error()));
    co_return;
  }
  control->busy = true;
  control->begin(std::move(handed).value());
}

}  // namespace

std::string refusedLine(std::string_view stage, std::error_code why) {
  return "refused " + (stage.empty() ? std::string() : std::string(stage) + ": ") + why.message() +
         '\n';
}

std::string failedLine(std::string_view stage, std::error_code why) {
  return "failed " + std::string(stage) + ": " + why.message() + '\n';
}

std::string okLine(std::uint64_t consoles, std::uint64_t viewers, std::uint64_t closed) {
  return "ok " + std::string(kVersion) + " consoles=" + std::to_string(consoles) +
         " viewers=" + std::to_string(viewers) + " closed=" + std::to_string(closed) + '\n';
}

void answerHandedOver(int fd, const std::string& line) {
  // A line this short fits the socket's empty buffer: the write does not wait.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

asio::awaitable<void> serveControl(net::StopContextPtr ctx, net::ListenerPtr control,
                                   std::string binary, BeginSwitch begin) {
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<Control>(Control{std::move(binary), std::move(begin)});
  auto watch = ctx->onEnd([control] { control->close(); });
  for (;;) {
    auto accepted = co_await control->accept();
    if (!accepted) {
      co_return;
    }
    net::spawnTask(ex, serveOne(state, std::move(accepted).value()));
  }
}

}  // namespace zc::upgrade
