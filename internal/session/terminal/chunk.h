// One read of console output, shared read-only by every viewer queue that holds it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include <asio/buffer.hpp>

namespace zc::session {

// What one queued chunk costs beyond the bytes of its allocation: the allocation's header, the
// shared count, and its entries in a queue and a writer's batch. A console that writes one byte
// at a time makes one chunk per byte, so the queue limits count this, not only the bytes.
inline constexpr std::size_t kChunkOverhead = 128;

class Chunk {
 public:
  // A copy of exactly the bytes.
  explicit Chunk(std::span<const std::byte> bytes)
      : Chunk(copyOf(bytes), bytes.size(), bytes.size()) {}
  // Takes over a read buffer of `capacity` bytes whose first `size` bytes were read, without a
  // copy; it costs its whole capacity.
  Chunk(std::unique_ptr<std::byte[]> buffer, std::size_t size, std::size_t capacity)
      : data_(std::move(buffer)), size_(size), cost_(capacity + kChunkOverhead) {}

  std::size_t size() const { return size_; }
  // The memory this chunk holds while it is queued.
  std::size_t cost() const { return cost_; }
  asio::const_buffer buffer() const { return {data_.get(), size_}; }
  std::span<const std::byte> bytes() const { return {data_.get(), size_}; }

 private:
  static std::unique_ptr<std::byte[]> copyOf(std::span<const std::byte> bytes) {
    std::unique_ptr<std::byte[]> copy(new std::byte[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
  }

  std::shared_ptr<const std::byte[]> data_;
  std::size_t size_;
  std::size_t cost_;
};

}  // namespace zc::session
