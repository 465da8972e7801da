// Client-to-server masking: every frame the broker sends carries a fresh random key.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace zc::websocket {

using MaskKey = std::array<std::byte, 4>;

// A key from the system's cryptographic random source; nullopt when it has none to give.
std::optional<MaskKey> randomMaskKey();

// Masking and unmasking are the same XOR with the key, repeated.
inline void mask(std::span<std::byte> bytes, const MaskKey& key) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] ^= key[i % key.size()];
  }
}

}  // namespace zc::websocket
