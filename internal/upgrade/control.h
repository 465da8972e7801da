// The control socket: when the environment names one, root or the broker's own user asks it
// for an upgrade with one line, and gets one line back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "internal/net/listener.h"
#include "internal/net/released_socket.h"
#include "internal/net/stop_context.h"

namespace zc::upgrade {

inline constexpr const char* kControlVariable = "ZELKOVAR_CONSOLE_CONTROL";
// How long a control connection has to send its line.
inline constexpr std::chrono::seconds kControlLineLimit{2};
// The only request, with the one protocol this broker speaks.
inline constexpr std::string_view kUpgradeRequest = "upgrade 1";

// The answer lines; `stage` says which step failed, where there are several.
std::string refusedLine(std::string_view stage, std::error_code why);
std::string failedLine(std::string_view stage, std::error_code why);
std::string okLine(std::uint64_t consoles, std::uint64_t viewers, std::uint64_t closed);

// Answers the control connection `fd` that an earlier image handed over with `line`, and closes
// it.
void answerHandedOver(int fd, const std::string& line);

// Takes the connection whose request passed, to be answered by the next image: from here the
// switch is under way.
using BeginSwitch = std::function<void(net::ReleasedSocket)>;

// Serves `control` until `ctx` ends. A connection from root or this process's user may send
// kUpgradeRequest within kControlLineLimit; when the binary at `binary` passes its probe, the
// connection goes to `begin`, and is not answered here. Any other line, peer or outcome is
// answered with its refusal and closed. One upgrade at a time.
asio::awaitable<void> serveControl(net::StopContextPtr ctx, net::ListenerPtr control,
                                   std::string binary, BeginSwitch begin);

}  // namespace zc::upgrade
