// Framebuffer consoles.
#include "internal/session/service.h"

namespace zc::session {

asio::awaitable<std::error_code> Service::joinFramebuffer(net::StopContextPtr, std::string,
                                                          std::string, std::string, std::string,
                                                          net::ConnectionPtr) {
  co_return make_error_code(Errc::not_a_framebuffer);
}

}  // namespace zc::session
