// One read of console output: copied once, then shared read-only by every viewer queue.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include <asio/buffer.hpp>

namespace zc::session {

class Chunk {
 public:
  // One allocation holding exactly the bytes.
  explicit Chunk(std::span<const std::byte> bytes) : size_(bytes.size()) {
    auto data = std::make_shared_for_overwrite<std::byte[]>(bytes.size());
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
