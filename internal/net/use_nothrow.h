// The completion token for Asio calls inside coroutines: results as a tuple, never a throw.
#pragma once

#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>

// asio::as_tuple arrived in 1.24; from 1.28 the experimental one hides behind
// ASIO_NO_DEPRECATED, and later releases drop its header.
#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

namespace zc::net {

#if ASIO_VERSION >= 102400
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
#else
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
#endif

}  // namespace zc::net
