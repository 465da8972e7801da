// One read of console output: copied once, then shared read-only by every viewer queue.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include <asio/buffer.hpp>

namespace zc::session {

// Room for `size` bytes, left uninitialized, in one allocation with its count where the library
// can (libc++ before 16 has no make_shared_for_overwrite).
inline std::shared_ptr<std::byte[]> sharedBytes(std::size_t size) {
#if defined(__cpp_lib_smart_ptr_for_overwrite)
  return std::make_shared_for_overwrite<std::byte[]>(size);
#else
  return std::shared_ptr<std::byte[]>(new std::byte[size]);
#endif
}

class Chunk {
 public:
  // Exactly the bytes, copied once.
  explicit Chunk(std::span<const std::byte> bytes) : size_(bytes.size()) {
    auto data = sharedBytes(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    data_ = std::move(data);
  }

  std::size_t size() const { return size_; }
  asio::const_buffer buffer() const { return {data_.get(), size_}; }
  std::span<const std::byte> bytes() const { return {data_.get(), size_}; }

 private:
  std::shared_ptr<const std::byte[]> data_;
  std::size_t size_;
};

}  // namespace zc::session
