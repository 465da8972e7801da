// Telling that a socket's peer has ended its stream while bytes it sent are still unread: a wait
// for readability cannot, since the unread bytes keep the socket readable.
#pragma once

#include <asio/awaitable.hpp>

namespace zc::net {

// Completes once the peer of the stream socket `fd` has ended its stream, or the socket has
// failed; where the platform cannot tell, never. Each wait watches the socket with a descriptor
// of its own, released as it ends, and tries again later while none can be had: cancel the wait
// to stop watching.
asio::awaitable<void> waitPeerEnd(int fd);

}  // namespace zc::net
