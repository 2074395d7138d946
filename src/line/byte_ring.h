// A fixed ring of bytes: the queues between a connection and its system
// descriptors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace line {

// Copies n bytes, n at most 16, without a call: a FIFO load, the commonest
// copy between the serial model and the line. Two overlapping fixed-size
// copies cover every length of a size class.
[[gnu::always_inline]] inline void CopyShort(std::uint8_t* to, const std::uint8_t* from,
                                             std::size_t n) {
  if (n >= 8) {
    std::uint64_t head = 0, tail = 0;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head = 0, tail = 0;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

class ByteRing {
 public:
  // The bytes are not cleared: the ring starts again at its beginning
  // whenever it empties, so only as much of it as the largest backlog is
  // ever touched, and the rest takes no memory.
  explicit ByteRing(std::size_t capacity)
      : data_(new std::uint8_t[capacity]), capacity_(capacity) {}

  std::size_t Size() const { return size_; }
  std::size_t Room() const { return capacity_ - size_; }
  std::size_t Capacity() const { return capacity_; }
  void Clear() { head_ = size_ = 0; }

  void Push(std::uint8_t byte) {
    std::size_t at = head_ + size_;
    if (at >= capacity_) at -= capacity_;
    data_[at] = byte;
    ++size_;
  }
  // Copies in as many of the n bytes as there is room for (in at most two
  // pieces, where the ring wraps); returns how many.
  std::size_t PushBlock(const std::uint8_t* in, std::size_t n) {
    std::size_t k = std::min(n, Room());
    if (k == 0) return 0;
    std::size_t at = head_ + size_;
    if (at >= capacity_) at -= capacity_;
    if (k == 1) {  // a single byte, as a UART without a FIFO sends them
      data_[at] = *in;
      ++size_;
      return 1;
    }
    std::size_t first = std::min(k, capacity_ - at);
    if (k == first && k <= kShortCopy) {
      CopyShort(data_.get() + at, in, k);  // a FIFO load in one piece
    } else {
      std::memcpy(data_.get() + at, in, first);
      if (k > first) std::memcpy(data_.get(), in + first, k - first);  // wrapped
    }
    size_ += k;
    return k;
  }
  std::size_t Pop(std::uint8_t* out, std::size_t n) {
    std::size_t k = std::min(n, size_);
    if (k == 0) return 0;
    std::size_t first = std::min(k, capacity_ - head_);
    std::memcpy(out, data_.get() + head_, first);
    std::memcpy(out + first, data_.get(), k - first);
    Drop(k);
    return k;
  }
  // The oldest bytes that lie in one piece.
  const std::uint8_t* Front(std::size_t* n) const {
    *n = std::min(size_, capacity_ - head_);
    return data_.get() + head_;
  }
  void Drop(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

 private:
  static constexpr std::size_t kShortCopy = 16;  // what CopyShort takes
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace line
