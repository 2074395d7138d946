// A fixed ring of bytes: the queues between a connection and its system
// descriptors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace line {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : data_(capacity) {}

  std::size_t Size() const { return size_; }
  std::size_t Room() const { return data_.size() - size_; }
  std::size_t Capacity() const { return data_.size(); }
  void Clear() { head_ = size_ = 0; }

  void Push(std::uint8_t byte) {
    std::size_t at = head_ + size_;
    if (at >= data_.size()) at -= data_.size();
    data_[at] = byte;
    ++size_;
  }
  // Copies in as many of the n bytes as there is room for (in at most two
  // pieces, where the ring wraps); returns how many.
  std::size_t PushBlock(const std::uint8_t* in, std::size_t n) {
    std::size_t k = std::min(n, Room());
    if (k == 0) return 0;
    std::size_t at = head_ + size_;
    if (at >= data_.size()) at -= data_.size();
    if (k == 1) {  // a single byte, as a UART without a FIFO sends them
      data_[at] = *in;
      ++size_;
      return 1;
    }
    std::size_t first = std::min(k, data_.size() - at);
    std::memcpy(data_.data() + at, in, first);
    std::memcpy(data_.data(), in + first, k - first);
    size_ += k;
    return k;
  }
  std::size_t Pop(std::uint8_t* out, std::size_t n) {
    std::size_t k = std::min(n, size_);
    if (k == 0) return 0;
    std::size_t first = std::min(k, data_.size() - head_);
    std::memcpy(out, data_.data() + head_, first);
    std::memcpy(out + first, data_.data(), k - first);
    Drop(k);
    return k;
  }
  // The oldest bytes that lie in one piece.
  const std::uint8_t* Front(std::size_t* n) const {
    *n = std::min(size_, data_.size() - head_);
    return data_.data() + head_;
  }
  void Drop(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % data_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace line
