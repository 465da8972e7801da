/*
 * Draws a four-byte masking key with OpenSSL's RAND_bytes, whose only success value is 1.
 */
#include "internal/websocket/mask.h"

#include <openssl/rand.h>

namespace zc::websocket {

std::optional<MaskKey> randomMaskKey() {
  MaskKey key;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1) {
    return std::nullopt;
  }
  return key;
}

}  // namespace zc::websocket
